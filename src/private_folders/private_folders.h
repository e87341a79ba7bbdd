// The private-folder layout: where the private folder of every folder the user opens lies in the
// account data (named by the workspace key of the folder's text), its `sessions` folder and its
// private repository, and the tests that tell a session worktree's path. Everything that files
// something for a workspace (the store, the git runner, the checkpoints, the transcripts) finds
// its place here.
//
// Thread-safety: every function may be called from any thread. Folders are made on demand; making
// one that exists, or that another thread makes at the same moment, is no error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "lib/hook.h"

namespace private_folders {

// The names of the write stages' spare folders in a repository folder, for every component that
// writes into a work tree (`checkpoint/staging_journals.h` tells which stage is which and sweeps
// what a killed one left).
inline constexpr const char* SAVE_STAGING = "save-staging";
inline constexpr const char* MERGE_STAGING = "merge-staging";
inline constexpr const char* RESTORE_STAGING = "restore-staging";

// The `workspaces` folder inside the account data folder `data_dir`, created with its parents.
// Errors: "create <log path>: <os text>".
extern tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::filesystem::path& data_dir)> root_in;

// The current account's workspace root; fails with `accounts::data_dir`'s text ("no account has
// signed in") or root_in's.
tolvane::Result<std::filesystem::path> root();

// The private folder of `folder` in `root`, named by the workspace key of the text exactly as
// given, created with its parents. Two spellings of one folder get two private folders: callers
// that want one per real folder pass the spelling from `workspaces::opened_as`.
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

}  // namespace private_folders
