// A git that turns slow from one call on, as a disk that turned slow would: a wrapper script around
// /usr/bin/git that counts its calls (and logs each one's arguments) and lets call `slow_call` and
// every later one run only a tenth of the time for `slow_wait` (stopped 45 ms, run 5 ms), then at
// full speed until it ends. Such a git runs in the background with its standard input kept, so a
// git time limit shorter than the wait ends one that has much to do before, during or after its
// work (a git writing files is cut in the middle of one).
//
// Thread-safety: writes files; one writer per folder.
#pragma once

#include <chrono>
#include <filesystem>

namespace testing_support {

// Writes the wrapper as `folder`/git (making the folder) with its call count in `folder`/calls
// (starting at 0) and its log in `folder`/calls.log; answers the wrapper's path. Throws when it
// cannot write them.
std::filesystem::path write_slow_git(const std::filesystem::path& folder, int slow_call,
                                     std::chrono::milliseconds slow_wait);

}  // namespace testing_support
