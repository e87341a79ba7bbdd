// Agent runtime: the install stamps that say where a managed program lives and how to run it, and
// the sidecar runtime (the Node modules the sidecar script loads) unpacked from the resources.
//
// A stamp is the JSON file beside an install folder (`<install folder>.json`); a program without a
// readable stamp counts as not installed, whatever its folder holds. The readers never fail and
// log nothing: a missing, unreadable or malformed stamp reads as "not installed".
//
// Thread-safety: every function may be called from any thread; the readers take no lock (a stamp
// is written only by the one install of its program) and block on file reads, so asynchronous
// callers run them on blocking tasks. The hook may be called and set from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/hook.h"
#include "lib/result.h"

namespace runtime {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// One stamp's content. `args` may be absent in the file (read as empty); `env` may not.
struct Stamp {
    std::string version;
    std::string program;
    std::vector<std::string> args;
    EnvPairs env;
};

// How to run an installed program: its path, the arguments placed before the caller's own, and
// the variables set in the child's environment.
struct Resolved {
    std::filesystem::path program;
    std::vector<std::string> args;
    EnvPairs env;
};

// The tool's stamp: its install folder (machine::install_dir) with the extension set to "json"
// (an existing extension is replaced). Fails with install_dir's text.
tolvane::Result<std::filesystem::path> stamp_path(std::string_view tool);

// A stamp's text read strictly: a repeated key, a missing `version`, `program` or `env`, a value
// of the wrong type or trailing text make it unreadable (none). Unknown keys are ignored.
std::optional<Stamp> parse_stamp(std::string_view text);

// The run recipe of an installed tool: only when its stamp reads and names a program that is a
// regular file (links followed).
std::optional<Resolved> managed(std::string_view tool);

// The stamp's `version`, even when the program it names is gone.
std::optional<std::string> installed_version(std::string_view tool);

// Makes sure the sidecar runtime shipped as `sidecar-runtime.tar.gz` is unpacked into the `sidecar`
// folder of the machine tools folder, and answers that folder.
// Default, until the installer is built: fails with "bundled sidecar-runtime.tar.gz missing: " and
// the reason when the resource is absent, and with a text saying the installer is not built when it
// is present, so the sidecar runs its bare script from the resource folder.
extern tolvane::Hook<tolvane::Result<std::filesystem::path>()> ensure_sidecar_runtime;

}  // namespace runtime
