// The workspace store's shared pieces: the one lock of every `workspace.json`, the page key of a
// file shown in a window, and the canonical spelling of folders with a deadline for volumes that
// do not answer. Where each folder's private folder lies is the private-folder layout's
// (private_folders/private_folders.h).
//
// Thread-safety: every function may be called from any thread. `page_in` and `folder_of` hold the
// window map's lock only for their lookup, and never together with LOCK.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "lib/window_state.h"
#include "tasks/sync.h"

namespace workspaces {

// The largest `memory.json` (a conversation's memory cursor in the private folder: a number and
// two ids) that is read or copied; a file far larger is no cursor.
inline constexpr std::size_t MEMORY_CURSOR_MAX_BYTES = 64 * 1024;

// Held around every read-modify-write of a `workspace.json` and of the account's `storage.json`,
// and around the reads of the record store, so two writers never lose each other's change. A
// plain blocking lock: its holders take no other lock and never wait on git or the network.
extern std::mutex LOCK;

using WindowMap = tasks::Guarded<std::map<std::string, tolvane::WindowState>>;

// Where a file shown in a window is filed: the window's workspace folder and the file's page key,
// its path relative to the worktree of the window's active session, else to the workspace folder,
// else the path unchanged. So one file has one key from a session's folder and from the workspace.
struct Page {
    std::string folder;
    std::string key;
};
// Errors: "the window is gone", "the window has no workspace".
tolvane::Result<Page> page_in(WindowMap& windows, const std::string& window, std::string_view file);

// A copy of the window's workspace folder; none when the window is gone or has none.
std::optional<std::string> folder_of(WindowMap& windows, const std::string& window);

// The canonical absolute spelling of `path` (links, `.` and `..` resolved with realpath(3)); the
// path unchanged when it cannot be resolved, or when the resolved path is not UTF-8 (a lossy text
// would name a folder that does not exist). No deadline: it may block on a hung mount.
std::string opened_as(const std::string& path);

// Maps each distinct folder to its spelling from `opened_as`, probing all of them at once, each on
// a short thread of its own, for at most 300 ms after the threads are started. A folder whose
// probe did not answer in time keeps its spelling, with one warning per folder.
// Default: the real probe.
extern tolvane::Hook<std::map<std::string, std::string>(const std::vector<std::string>& folders)> opened_as_each;

// opened_as_each with another probe and deadline, for callers and tests that supply their own.
std::map<std::string, std::string> opened_as_each_by(const std::vector<std::string>& folders,
                                                     std::function<std::string(const std::string&)> probe,
                                                     std::chrono::milliseconds deadline);

}  // namespace workspaces
