// The workspace store's paths: where the private folder of every folder the user opens lies in the
// account data (named by the workspace key of the folder's text), the tests that tell a session
// worktree's path, the page key of a file shown in a window, and the canonical spelling of folders
// with a deadline for volumes that do not answer. Also the one lock of every `workspace.json`.
//
// Thread-safety: every function may be called from any thread. Folders are made on demand; making
// one that exists, or that another thread makes at the same moment, is no error. `page_in` and
// `folder_of` hold the window map's lock only for their lookup, and never together with LOCK.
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

// The `workspaces` folder inside the account data folder `data_dir`, created with its parents.
// Errors: "create <log path>: <os text>".
extern tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::filesystem::path& data_dir)> root_in;

// The current account's workspace root; fails with `accounts::data_dir`'s text ("no account has
// signed in") or root_in's.
tolvane::Result<std::filesystem::path> root();

// The private folder of `folder` in `root`, named by the workspace key of the text exactly as
// given, created with its parents. Two spellings of one folder get two private folders: callers
// that want one per real folder pass the spelling from `opened_as`.
tolvane::Result<std::filesystem::path> workspace_dir_in(const std::filesystem::path& root, std::string_view folder);
tolvane::Result<std::filesystem::path> workspace_dir(std::string_view folder);
// The `sessions` folder of the private folder, created.
tolvane::Result<std::filesystem::path> sessions_dir(std::string_view folder);

// The private repository of `folder` (`git` in its private folder; not created here). When the
// private folder cannot be found the failure is logged and returned: an answer of a relative `git`
// would make callers run git in the working folder's own `git`.
tolvane::Result<std::filesystem::path> gitdir(std::string_view folder);

// Whether the path lies in a session worktree, of this layout (`workspaces/<key>/sessions/session-*`)
// or the older one (`worktrees/<key>/session-*`), anywhere in the path; keys of 8 hexadecimal
// digits in either case. Looks only at the parts (the root, `.` and `..` are dropped), never at
// the disk.
bool is_session_path(const std::filesystem::path& path);

// The workspace key of a path `<root>/<key>/sessions/...`, spelled as in the path; none when the
// path is not below `root` in that form.
std::optional<std::string> key_of_session_path(const std::filesystem::path& path, const std::filesystem::path& root);

// `path` relative to `base`, its parts joined by `/`; none for an empty base, a path not below
// the base (part by part: /a/b is not in front of /a/bc), the base itself, or a remainder with a
// `..`. A trailing `/` and inner `.` parts make no difference.
std::optional<std::string> inside(std::string_view base, std::string_view path);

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
