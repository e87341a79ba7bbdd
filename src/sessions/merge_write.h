// Merging a commit into a session worktree without git writing the worktree: the Pull's merge of
// the folder's state and the Save's fold-back of the published `main` into a kept session.
//
// Git's own merge writes the files in place, so a git the time limit (or a killed app) ended left
// a file cut short in the session, which the next Save would publish as the session's own edit.
// Here the merge is computed in the repository (`merge-tree --write-tree`, labels "HEAD" and the
// target as git's merge would write them), its unmergeable conflicts are settled with the session's
// version and text conflicts are answered before anything is written; a clean or settled merge is
// committed as an object, then written into the worktree file by file, each file whole
// (`write_tree_delta`), and only then do the index and HEAD move to it. Before the first file is
// written a note in the worktree's own repository folder names the head before the merge and the
// merge commit; a write that fails or stops is put back at once, and one a killed run left is put
// back by `undo_interrupted_merge_write`, which the next Pull and Save run first: the session is
// then exactly as before the merge (HEAD, index, files), and nothing the merge wrote is ever
// committed later as the session's own work.
//
// Thread-safety: callers hold the session worktree's lock; every function blocks on git children,
// the object store and the file system, so they run on pool threads.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "sessions/pull.h"
#include "tolvane_git/runner.h"

namespace sessions {

namespace session_merge {
// The session now holds the merge commit.
struct Merged {
    std::string commit;
};
// Text conflicts to resolve; nothing was written.
struct Conflicts {
    std::vector<ConflictFile> files;
};
}  // namespace session_merge
using SessionMerge = std::variant<session_merge::Merged, session_merge::Conflicts>;

// Why a merge into a session did not happen.
struct SessionMergeFailure {
    enum class Kind {
        failed,            // `error` says what failed
        would_replace,     // the worktree holds at `paths` what neither side holds; nothing written
        changed_meanwhile, // `paths` changed while the merge was written; the rest was put back
    };
    Kind kind = Kind::failed;
    std::string error;
    std::vector<std::string> paths;
    bool undone = true;  // false: the session could not be put back as it was
};

// Merges `target` (a commit id) into the session `worktree` whose HEAD is `head_before`, the
// session being "ours": conflicts of binary, link or modify/delete shape keep the session's version,
// text conflicts come back as `Conflicts` (session side "ours", `target` as the target); otherwise
// the merge commit (parents `head_before` and `target`, `message`) is written into the worktree
// and becomes HEAD. `git` is the workspace's handle. Failure texts: the runner's and libgit2's
// texts; the merge's own messages when it conflicted in a way no file shows.
tolvane::Result<SessionMerge, SessionMergeFailure> merge_into_session(const tolvane_git::ProjectGit& git,
                                                                      const std::filesystem::path& worktree,
                                                                      const std::string& target,
                                                                      const std::string& head_before,
                                                                      const std::string& message);

// Puts back what a merge write a killed run left in `worktree`: when the note names a merge that
// HEAD does not hold yet, every file that holds the merge's version gets the earlier head's again
// (files changed since are left as they are), the index follows, and the note goes. A merge that
// had moved HEAD already only loses its note. Logs at warning level what it did; never fails.
void undo_interrupted_merge_write(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                  const std::string& name);

}  // namespace sessions
