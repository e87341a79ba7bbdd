// Installed tools: whether an install's stamp still runs the program from the tool's own install
// folder, whether an install is stranded (left behind by an earlier folder layout, or pointing
// elsewhere) and needs a reinstall, and removing an install.
//
// Thread-safety: every function may be called from any thread and blocks on file work, so
// asynchronous callers run them on blocking tasks. The checks take no lock: one made while an
// install of the same tool runs may see the old or the new stamp. `remove` holds the install
// registry's exclusive hold on the id, so no install of it runs while it deletes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "ground/result.h"

namespace installs {
class InstallRegistry;
}

namespace runtime {

// True when `program`, resolved (links followed), is a regular file lying inside `install_dir`,
// resolved, and not the folder itself. False when either cannot be resolved.
bool program_inside(const std::filesystem::path& program, const std::filesystem::path& install_dir);

// True when the stamp at `stamp` reads, its program (links resolved) is a regular file inside
// `install_dir` (links resolved), and, for a "tolvane-launch" launcher, the launcher is exactly
// what an install writes today for the paths on its exec line, names `node` first when `node` is
// given and it names a Node program at all, and runs a script inside `install_dir`. False on any
// failure to read or resolve.
bool stamp_runs_from(const std::filesystem::path& stamp, const std::filesystem::path& install_dir,
                     const std::optional<std::filesystem::path>& node);

// Whether the tool's install needs a repair: its stamp does not run from its install folder, or
// there is no stamp but the earlier layout's runtime folder still holds "<tool>.json". False for a
// harness unavailable on the platform target, and when a folder or the launchers' Node program
// cannot be worked out. Never fails.
bool stranded(std::string_view tool);
// The same for a given platform target triple (the build's own is bindings::build_target()).
bool stranded(std::string_view tool, std::string_view target);

// Deletes the tool's stamp, then its install folder with everything in it, holding the install
// registry's exclusive hold on the id throughout, so no install of it can start meanwhile;
// succeeds when neither exists. Errors, in the order checked: "not a folder name: <tool>" (not
// one plain folder name, or any '/': nothing is looked at); "<tool> is installing right now — try
// again once it finishes." (an install runs or another removal holds the id: nothing deleted);
// install_dir's text; "remove <tool> stamp: <os text>" (the folder is then left); "remove <tool>
// install: <os text>". Without a registered registry (unit tests that build no app) it takes no
// hold.
tolvane::Status remove(std::string_view tool);
// The same with a given registry (none: no hold).
tolvane::Status remove(std::string_view tool, installs::InstallRegistry* registry);

}  // namespace runtime
