// A workspace's project gitdir, made ready before git work needs it: created (bare, with an empty
// "Initial commit" on `main` and an index) when missing, its index rebuilt when an early start
// left none, and the managed ignore block kept in its `info/exclude`.
//
// Thread-safety: the health tests read files only and take no lock; set-up and repair run under
// AppState's `repo_init_lock`, one at a time for the whole application, and test the health again
// under it, so two callers that both find a gitdir missing create it once. `ensure_initialized`
// blocks on git: pool threads only.
#pragma once

#include <filesystem>
#include <string_view>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane_git {

// How a gitdir that has a commit but lost its index gets one again, for `folder` as its work tree
// (the caller holds `repo_init_lock`). The default runs "read-tree HEAD", whose entries carry no
// file status, so the next snapshot hashes every file; the checkpoint component, which owns the
// index's writes, sets a body that gives each file holding HEAD's content its status. Errors: the
// body's text (the caller puts "Failed to repair index: " before it).
extern tolvane::Hook<tolvane::Status(const std::filesystem::path& gitdir, const std::filesystem::path& folder)>
    rebuild_index;

// The project gitdir of `folder` (from `private_folders::gitdir`), made healthy. Errors: the gitdir's
// lookup error, or the set-up error of `init_or_repair_inner`.
tolvane::Result<std::filesystem::path> ensure_initialized(const std::filesystem::path& folder);

// The same for a gitdir the caller found earlier: a job made while one account was current keeps
// that account's repository even when another one is current by the time it runs. Errors: the
// set-up error of `init_or_repair_inner`.
tolvane::Status ensure_initialized_at(const std::filesystem::path& gitdir, const std::filesystem::path& folder);

// Whether `HEAD` resolves, through loose refs and `packed-refs` (at most five steps), to a full
// commit id. Reads files only; never runs git.
bool has_initial_commit(const std::filesystem::path& gitdir);

// Whether `index` exists and is not empty.
bool has_index(const std::filesystem::path& gitdir);

// True when the gitdir has an initial commit and an index; then the ignore block and the
// attributes of `private_folders::keep_files_as_they_are` have been written again too.
bool healthy_and_seeded(const std::filesystem::path& gitdir);

// Writes the managed ignore block; a failure is logged as a warning, never passed on: a gitdir is
// used all the same.
void seed_tolvane_excludes(const std::filesystem::path& gitdir);

// The set-up step (the caller holds `repo_init_lock`): nothing for a healthy gitdir; a new index
// from HEAD (`rebuild_index`) for one with a commit but no index; otherwise a new bare repository with
// `main`, reflogs on, `core.autocrlf` false, an empty "Initial commit" and its index. Errors: "Failed to create gitdir:
// ...", "Failed to remove stale index.lock at ...", the runner's text of `init`, "Failed to create
// initial commit: ...", "Failed to repair index: ...". Nothing done before a failure is undone.
tolvane::Status init_or_repair_inner(const std::filesystem::path& gitdir, const std::filesystem::path& folder);

}  // namespace tolvane_git
