// The workspace store: the private folders of the workspaces inside an account's data. Only the
// operation start-up calls is declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/hook.h"
#include "lib/result.h"

namespace workspaces {

// The `workspaces` folder inside the data folder `data_dir`, created when missing; fails when it
// cannot be created.
// Default: fails with "the workspace store is not built yet".
extern tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::filesystem::path& data_dir)> root_in;

// Maps each folder to the canonical text of its path (links and relative parts resolved), probing
// each on a short thread of its own for at most 300 ms; a folder that cannot be resolved, or does
// not answer in time (logged), maps to itself.
// Default: the real probe.
extern tolvane::Hook<std::map<std::string, std::string>(const std::vector<std::string>& folders)> opened_as_each;

}  // namespace workspaces
