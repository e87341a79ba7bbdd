// Harness installs as the UI sees them: where a harness's program is and which version is
// installed, which managed installs are stranded and need a reinstall, and removing a managed
// install. The install files belong to the agent runtime (runtime/); this only reads them through
// its operations and asks it to remove them.
//
// Thread-safety: every function may be called from any thread and takes no lock; all but
// `to_json` block on file reads or deletions. Stamps are read without a lock, so a status taken
// while an install runs may show the old or the new stamp.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace sidecar {

// The answer of `harness_install_status`.
struct HarnessInstall {
    std::string tool;      // the id asked for, unchanged
    std::string delivery;  // "managed" or "in-process"
    std::optional<std::string> managed_version;
    std::optional<std::string> managed_path;
    // The program the core would run: `managed_path` for a managed harness, "" for the in-process
    // one (nothing to run, always available).
    std::optional<std::string> active_path;
    std::optional<std::string> unavailable_on;  // the label of the platform it is unavailable on
};

// Keys `tool`, `delivery`, `managedVersion`, `managedPath`, `activePath`, `unavailableOn` in that
// order, every key present (null where a value is absent).
nlohmann::ordered_json to_json(const HarnessInstall& install);

// The install status under the build's platform target. "unknown harness: <id>" for an id not in
// the harness table; the in-process harness reads no file.
tolvane::Result<HarnessInstall> harness_install_status_blocking(const std::string& tool);
// The same under a given platform target triple.
tolvane::Result<HarnessInstall> harness_install_status_blocking(const std::string& tool, std::string_view target);

// The version of the managed install the core drives: the stamp's version when the harness has a
// program to run; none for the in-process harness, an unknown id or a missing program.
std::optional<std::string> driven_harness_version(const std::string& tool);

// The ids of `tools`, in the given order and with duplicates kept, that are managed harnesses whose
// install is stranded; unknown ids and the in-process harness are dropped.
std::vector<std::string> stranded_harnesses(const std::vector<std::string>& tools);

// Removes a managed harness's stamp and install folder. "unknown harness: <id>"; "<id>: only
// managed runtimes can be removed"; else runtime::remove's texts. Never installed: success.
tolvane::Status remove_harness(const std::string& tool);

// Commands `harness_install_status`, `stranded_harnesses` (asynchronous) and `remove_harness`
// (synchronous).
void register_harness_status_commands(tolvane::Commands& commands);

}  // namespace sidecar
