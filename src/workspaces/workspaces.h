// The workspace store: the private folders of the workspaces inside an account's data. Only the
// operation start-up calls is declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include <filesystem>

#include "lib/hook.h"
#include "lib/result.h"

namespace workspaces {

// The `workspaces` folder inside the data folder `data_dir`, created when missing; fails when it
// cannot be created.
// Default: fails with "the workspace store is not built yet".
extern tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::filesystem::path& data_dir)> root_in;

}  // namespace workspaces
