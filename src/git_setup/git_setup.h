// Git availability: at start-up, make sure a git program is known; when none is, install the
// managed git in the background, and have every git call wait until it is there or the install
// has failed. Distinct install failures go to the crash-report service once per run.
//
// Thread-safety: every function may be called from any thread. `wait_for_git` blocks (pool
// threads only); `start` returns at once.
#pragma once

#include "lib/hook.h"
#include "lib/result.h"

namespace git_setup {

// The texts a git call fails with when no git can be had.
inline constexpr const char* GIT_UNAVAILABLE = "Git isn't available on this computer, and Tolvane can't install it here.";
inline constexpr const char* GIT_DOWNLOAD_FAILED =
    "Tolvane couldn't download git. Check your internet connection and try again.";

// Resolves the git program and, when the machine has none, starts the managed-git install in the
// background; returns at once. Called once by the setup hook, after the windows are restored.
extern tolvane::Hook<void()> start;

// Returns at once while the start-up resolution has not run or a program is resolved; otherwise
// waits for the managed-git install and fails with GIT_UNAVAILABLE or GIT_DOWNLOAD_FAILED.
tolvane::Status wait_for_git();

}  // namespace git_setup
