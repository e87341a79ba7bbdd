// Checkpoint commits: the whole work tree snapshotted and committed with libgit2 onto the branch
// its HEAD names (a session branch, or `main` for the user's folder) when it differs from HEAD's
// tree, with a "\n\nFiles: N" trailer; and the "Drafts" commit no ref points to. Onto `main` of
// the folder, a Save stopped once its write into the folder was whole goes first
// (`finish_interrupted_save_before_checkpoint`, which takes SNAPSHOT_MAIN_LOCK for it). A session
// worktree's changes go only onto the session's own branch or a detached HEAD (`onto_own_history`):
// with HEAD on another branch, `main` among them, the commit fails with
// "'<name>' is working outside its own history (it has uncommitted changes); Tolvane left it alone".
//
// Thread-safety: both block and run on pool threads under the git runner's lock of the work tree;
// the snapshot inside takes INDEX_LOCK while it writes the index. A concurrent mover of the branch
// (a git outside the app: the agent's own `git commit`) is caught by libgit2's parent test: the
// commit fails and the ref keeps the other commit; a checkpoint then walks the work tree again and
// goes on top of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "ground/result.h"
#include "libgit/libgit.h"

namespace checkpoint {

// What the text of a branch moved under a commit says after its ref and work tree.
inline constexpr std::string_view BRANCH_MOVED = "moved while Tolvane was recording its changes";

// "The branch '<ref without refs/heads/>' of <worktree> moved while Tolvane was recording its
// changes (another git committed onto it meanwhile). Nothing was recorded and no file was
// changed — try again once that git is done."
std::string branch_moved(const std::string& ref, const std::string& worktree);

// No checkpoint when the work tree is not a folder (or vanished), nothing changed, or the snapshot
// ran over DEFAULT_SNAPSHOT_BUDGET (`over_budget`). A branch another git moves while the work tree
// is walked has the walk made again after it and the checkpoint put on top of its commit; three
// walks at most, then the error is `branch_moved`'s. `modified_files` stand in for the file list
// when HEAD is unborn or the trees cannot be compared. A session index the agent's git split or
// made sparse is made whole first; when it cannot be (a live git of the agent's holds its lock),
// nothing is committed and the error is `make_index_whole`'s (whole_index.h), which names that git.
tolvane::Result<CreateCheckpointResult> create_checkpoint(const std::string& worktree, const std::filesystem::path& gitdir,
                                                          const std::vector<std::string>& modified_files,
                                                          const std::string& message);

// The commit step of a checkpoint on an open handle: `tree` committed onto the ref HEAD names, with
// `parent` (HEAD's commit, read before the walk; null when HEAD is unborn) as its only parent and
// the files trailer; none when the tree equals the parent's. A ref that no longer names `parent`
// fails with `branch_moved`'s text; other failures with libgit2's text.
tolvane::Result<std::optional<Checkpoint>> commit_tree(git_repository* repo, const git_commit* parent,
                                                       const git_oid& tree,
                                                       const std::vector<std::string>& modified_files,
                                                       const std::string& message);

// The work tree's whole present state committed onto the ref HEAD names as `message`, like a
// checkpoint but without a budget: an operation that is about to overwrite or delete files calls it
// first, so that everything it could change can be had back. None when the work tree equals HEAD's
// tree. A session index the agent's git split or made sparse is made whole first, and one that
// cannot be (a live git of the agent's holds its lock) fails with `make_index_whole`'s text before
// anything is read or committed. Errors: that text, libgit2's text (also when HEAD names no
// commit), the snapshot's text.
tolvane::Result<std::optional<Checkpoint>> commit_present_state(git_repository* repo, const std::string& message);

// HEAD's id when the work tree equals HEAD's tree; otherwise a new commit "Drafts" whose parent is
// HEAD and that no ref names; none over budget. An index that cannot be made whole fails as
// `create_checkpoint`'s does.
tolvane::Result<std::optional<git_oid>> draft_commit(const std::string& worktree, const std::filesystem::path& gitdir);

}  // namespace checkpoint
