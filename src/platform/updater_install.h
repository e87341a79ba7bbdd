// The installed program folder that the updater's install (`platform::updater::install`, in
// updater.h) replaces, and the test seam of its swap.
//
// The folder is the setting TOLVANE_INSTALL_DIR when set and not empty (tests); else the folder
// whose `bin/tolvane` is this process's program file, as /proc/self/exe named it when
// `remember_install_dir` ran at start-up (a program outside a `bin` folder has none, and installing
// then fails with "there is no installed program folder to update").
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

#include "lib/hook.h"

namespace platform::updater {

// Reads /proc/self/exe once; later calls change nothing.
void remember_install_dir();
std::optional<std::filesystem::path> install_dir();

// Each rename of the swap (the installed folder aside, the new one into its place, and the way
// back after a failure); answers the failure, or an empty code. Default: std::filesystem::rename.
// Tests inject failures here: the process runs as root in CI, so permissions cannot make one.
extern tolvane::Hook<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
    install_rename;

}  // namespace platform::updater
