// The sixth check of the integrity run, "junk_untracking": operating-system metadata files
// (`tolvane_ignore::is_junk_path`: ".DS_Store", "._*", "Thumbs.db" and the rest, anywhere in a
// path) committed into the private repository stop being tracked, first on the folder's branch
// `main`, then on the session's branch. Files on disk are never touched: each branch gets one
// commit "Untrack folder metadata" whose tree lacks those paths and whose single parent is the old
// tip, the branch moves onto it by compare-and-swap (`update-ref <ref> <new> <old>`, so a branch
// another writer moved meanwhile keeps that writer's commit; `main`, and its move back after a
// failed refresh, only once the HEADs the agent's git put on it are detached:
// `checkpoint::keep_worktrees_off_main`), and the branch's index is refreshed
// (for `main` through `checkpoint::refresh_index_to`, every entry that stays keeping its file
// status; `reset --quiet` in the session's worktree).
//
// The entry is never surfaced and never blocking:
//   something untracked   `healed` "untracked <n> from your folder, <m> from the session" (the
//                         parts that happened, the folder's first)
//   nothing untracked     `noop`, with one of two advisories when the session tracks metadata but
//                         was left alone: "the session's tracked metadata will be untracked once
//                         your folder's is" (`main` still tracks some) or "... once your folder
//                         can be checked" (`main` could not be listed)
// A session whose index holds staged changes is deferred (an info line) until a later run.
// Failures are log lines under "tolvane_desktop_lib::session_integrity::junk"; objects already
// written stay unreferenced.
//
// Thread-safety: runs on the run's pool thread. The tip is read and listed without a lock; the
// rewrite holds `tolvane_git::main_txn_lock` (for `main`) or `worktree_index_lock` (for a
// session) from before the staged-changes test until it returns. The tree rewrite is libgit2 work
// on its own handle of the repository, on the calling thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "sessions/integrity/report.h"
#include "tolvane_git/runner.h"

namespace sessions::integrity::junk {

// The metadata paths tracked at `revision` (a ref or a commit id), in git's order: `ls-tree -r
// --name-only -z <revision>` through `git.run`, split at NUL, empty pieces dropped. Errors:
// "couldn't list <revision>'s tracked files: <runner text>".
tolvane::Result<std::vector<std::string>> tracked_junk(const tolvane_git::ProjectGit& git,
                                                       const std::string& revision);

// `tracked_junk` of "refs/heads/<branch>" lists something; false on an empty list or an error.
bool session_tracks_junk(const tolvane_git::ProjectGit& git, const std::string& branch);

// A new tree object: the tree of commit `tip` without `paths` (stage 0 entries; a path the tree
// lacks is passed over), written into the repository at `gitdir` through an in-memory index. No
// index file, ref or work tree is touched. Answers the tree's id. Errors, each followed by
// libgit2's text: "Failed to open the project repository: ", (the tip's parse: libgit2's text
// alone), "Failed to read the tree to migrate: ", (the empty index: libgit2's text alone), "Failed
// to read the tree into an index: ", "Failed to untrack <path>: ", "Failed to write the migrated
// tree: ".
tolvane::Result<std::string> tree_without_paths(const std::filesystem::path& gitdir, const std::string& tip,
                                                const std::vector<std::string>& paths);

// What `migrate_tree` did: `healed` only when the branch moved onto a metadata-free commit (and
// its index was refreshed); `count` is the number of paths it stopped tracking then.
struct Migration {
    bool healed = false;
    std::size_t count = 0;
    bool operator==(const Migration&) const = default;
};

// Untracks the metadata of one branch: "main" with no worktree (its index is the git folder's own),
// or a session's branch with its worktree. Every failure leaves the branch where it was (a failed
// index refresh moves it back by compare-and-swap) and answers not healed.
Migration migrate_tree(const tolvane_git::ProjectGit& git, const std::filesystem::path& gitdir,
                       const std::string& branch, const std::optional<std::filesystem::path>& worktree);

// Called with the branch name after the metadata-free commit is written and before the branch
// moves onto it. Default: does nothing. Tests move the branch here as another writer would.
extern tolvane::Hook<void(const std::string& branch)> before_ref_move;

// Records one "junk_untracking" entry.
void untrack(CheckContext& context);

}  // namespace sessions::integrity::junk
