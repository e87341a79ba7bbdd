// Files a session ignores that a merge into the session would replace. Git's merge takes an ignored
// file for expendable: where the merged side brings a file (or a folder) to a path at which the
// session's worktree holds an ignored file, git overwrites or deletes it without a word, and no
// object anywhere holds what it held (an agent's notes in an ignored `scratch.md` the user's folder
// tracks, a build folder where the folder now has a file). The Pull and a Save that keeps the
// session refuse before such a merge and name the files instead.
//
// What the merge would write is read from the commits, never from a merge in the worktree: the
// paths the merged tree adds to the session's head (`diff --name-status --no-renames`); at each, an
// entry already standing there, or a file, link or other non-folder standing where the path needs
// a folder, is in the way; of these, `ls-files --others --ignored --exclude-standard` keeps the
// ignored ones (untracked files that are not ignored, git's merge refuses to replace by itself).
// Paths are git's bytes; only the refusal's text shows them as the user reads them.
//
// Thread-safety: every function may be called from any thread and takes no lock; each blocks on
// git, so callers run them on pool threads holding the worktree's lock
// (`tolvane_git::worktree_index_lock`), with the session's unsaved edits committed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ground/result.h"
#include "tolvane_git/runner.h"

namespace sessions {

// The ignored files of `worktree` that bringing it from the commit `from` to the tree of `to` (a
// commit or a tree) would replace, work-tree-relative, sorted, each once (files inside an ignored
// folder listed one by one). Errors: the runner's texts, unchanged.
tolvane::Result<std::vector<std::string>> ignored_files_a_merge_replaces(const tolvane_git::ProjectGit& git,
                                                                         const std::filesystem::path& worktree,
                                                                         const std::string& from,
                                                                         const std::string& to);

// Before the Pull's merge of `target` into the session at `head`. Refusal: "Couldn't update session
// '<name>': the folder's files would replace files the session ignores: <paths>. Nothing was
// changed — move them or add them to the session first." (the first 20 paths, then ", and <n>
// more"). Errors: "Couldn't pull folder changes into '<name>': <git>" when the merge or the
// listing cannot be computed.
tolvane::Status refuse_pull_over_ignored_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                               const std::string& name, const std::string& head,
                                               const std::string& target);

// Before a Save that keeps the session publishes anything: the fold-back merge of `published` (the
// commit `main` will name, which holds `session_head`) into the session. Refusal: "Couldn't save
// session '<name>': the folder's files would replace files the session ignores: <paths>. Nothing
// was written — move them or add them to the session first." Errors: "Couldn't save session
// '<name>': <git>".
tolvane::Status refuse_fold_back_over_ignored_files(const tolvane_git::ProjectGit& git,
                                                    const std::filesystem::path& worktree, const std::string& name,
                                                    const std::string& session_head, const std::string& published);

}  // namespace sessions
