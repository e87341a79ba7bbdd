// The workspace store: the private folders of the workspaces inside an account's data. Only the
// operations start-up calls are declared so far, as hooks with an honest default, and the lock
// that serialises every read-modify-write of a `workspace.json` and of `storage.json`.
//
// Thread-safety: the hooks may be called and set from any thread. LOCK is held from the read of a
// file to the end of its write, only on pool threads or in short synchronous commands.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/hook.h"
#include "lib/result.h"

namespace workspaces {

// Held around every read-modify-write of a `workspace.json` and of the account's `storage.json`,
// so two writers never lose each other's change. Reads take no lock: files are replaced whole.
extern std::mutex LOCK;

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
