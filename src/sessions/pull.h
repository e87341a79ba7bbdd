// The Pull (an "Update" in the user's words): bringing the folder's newer state, `refs/heads/main`
// of the private repository, into a session, and the restore of unsaved edits an earlier Update
// left in a stash. Both are hooks (the integrity checks call them; tests put doubles in them) whose
// defaults are the real operations, `pull_session` and `restore_stranded_pull_stash`.
//
// Thread-safety: the hooks may be called and set from any thread. Both block on git, so they are
// called on pool threads. `pull_session` takes the worktree's lock itself;
// `restore_stranded_pull_stash` expects its caller to hold it.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "sessions/integrity/report.h"
#include "tolvane_git/runner.h"

namespace sessions {

// One conflicted text file as the UI receives it.
struct ConflictFile {
    std::string path{};          // relative to the worktree
    std::string conflicted{};    // the content as the merge left it, markers included
    std::string session_side{};  // "ours" (the session merged into) or "theirs" (merged in)
    std::string target{};        // the commit id of `main` the merge used
    bool operator==(const ConflictFile&) const = default;
};

// The result of a Pull that did not fail.
namespace pull_outcome {
// The session now holds the target: merged now, or it already contained it.
struct Pulled {
    bool operator==(const Pulled&) const = default;
};
// The folder moved past the revision the user reviewed; nothing was done.
struct HomeMoved {
    bool operator==(const HomeMoved&) const = default;
};
// Text conflicts the user must resolve; the merge was undone.
struct Conflicts {
    std::vector<ConflictFile> files{};
    bool operator==(const Conflicts&) const = default;
};
}  // namespace pull_outcome
using PullOutcome = std::variant<pull_outcome::Pulled, pull_outcome::HomeMoved, pull_outcome::Conflicts>;

// The marker in the subject of a stash entry that a Pull made of the session's unsaved edits.
inline constexpr std::string_view PRE_PULL_STASH_MARKER = "tolvane: pre-pull drafts";

// The message of the Pull's merge commit, whether git writes it or the Pull commits after settling.
inline constexpr std::string_view PULL_MERGE_MESSAGE = "Updated from Published Workspace";

// Restores the newest stranded pre-pull stash entry of `worktree` into a clean worktree, or leaves
// the entries in place and logs why; the caller holds the worktree's lock. Never fails and never
// drops an entry: every problem is logged. Submits "session_stranded_pull_stash" {entries,
// recovered, worktree_clean} whenever a marker entry was found.
// A pop that fails (an ignored file standing where the entry holds an untracked one, say) is
// followed by HEAD's version of every tracked path the worktree or the index no longer hold as
// HEAD does, written whole without a git child (`put_heads_version_back`; a git the time limit
// ended there would leave a file cut short), then "reset --quiet" for the index, and the removal
// of what the failed pop left: only the entry's
// untracked and changed paths (listed before the pop) that did not exist before it, that are files or links,
// have no link among their parents and pass the folder path rule; each through the removal
// beneath the worktree. A path that cannot be removed is left, with the warning "Left '<path>'
// behind after '<name>'s failed stash pop; the next recovery attempt will skip: <error>".
void restore_stranded_pull_stash(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                 const std::string& name);

// The hook the integrity checks and the Pull call. Default: `restore_stranded_pull_stash`.
extern tolvane::Hook<void(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                          const std::string& name)>
    recover_stranded_pull_stash;

// The Pull of the session `target`, with the revision the user reviewed when there is one: the
// repository-only integrity run (refused by a blocking "head_on_branch" entry), then under the
// worktree's lock: the folder's target (`refs/heads/main`), `HomeMoved` when the reviewed revision
// is another, the stale-merge cleanup, what an interrupted merge write left put back
// (`undo_interrupted_merge_write`), the stranded stash, `Pulled` when the session already holds
// the target, the commit of unsaved edits ("updating"), and the merge ("Updated from Published
// Workspace") through `merge_into_session`: computed in the repository, unmergeable conflicts
// settled with the session's version (session "ours"), text conflicts answered with nothing
// written, a clean or settled merge written into the worktree file by file and then committed to
// HEAD; a failed write leaves the session as it was.
// Errors (each whole; the integrity refusal, `resolve_home_target`'s and
// `commit_uncommitted_edits`' texts pass unchanged):
//   "Couldn't update session '<name>': <detail>. Nothing was changed — commit or discard the
//    changes in the session and try again."
//   "Failed to read the HEAD of '<name>' before updating"
//   "Couldn't pull folder changes into '<name>': <the error>" (git's, the object store's, a write's
//    "Failed to write <path> on Update: <system text>", or the merge's "the merge has a conflict
//    Tolvane can't show you in <paths> — …" of `merge_into_session`, or its "the session renamed
//    <old> to <new>, and you deleted it in your folder; git can't bring the two together. Nothing
//    was changed — …" for a file renamed on one side and deleted on the other, `unshown_conflict`)
//   "Couldn't pull folder changes into '<name>': the update would replace files in the session that
//    Tolvane has no copy of: <paths>. Nothing was changed — move them aside, or add them to the
//    session, and try again."
//   "Couldn't pull folder changes into '<name>': <paths> changed in the session while the update
//    was writing, so Tolvane put the update back and kept that change (those changes). Update
//    again to bring in the folder's changes."
//   "Couldn't pull folder changes into '<name>': a program has <paths> open for writing in the
//    session, so Tolvane left it as it is and put the update back. Close it there and Update again
//    to bring in the folder's changes." ("them as they are", "Close them") when every path the write
//    stopped at was left because a program holds it open for writing (an agent's tool appending to
//    its log: replaced, its next lines would go into a file no folder lists)
//   "Couldn't pull folder changes into '<name>', and couldn't undo the attempt: <error>. Your
//    work is safe — close and reopen the session, then try again."
//   the conflict collection's "Failed to read conflicted file <path>"
tolvane::Result<PullOutcome> pull_session(const sessions::integrity::SessionTarget& target,
                                          const std::optional<std::string>& reviewed_target);

// The hook the integrity checks and the Pull command call. Default: `pull_session`.
extern tolvane::Hook<tolvane::Result<PullOutcome>(const sessions::integrity::SessionTarget& target,
                                                  const std::optional<std::string>& reviewed_target)>
    apply_pull;

// `PullResult`, the Pull command's answer, keys in this order: "conflict" (the `Conflicts` list
// through the one serializer of conflict lists, else null) and "home_moved" (true only for
// `HomeMoved`).
nlohmann::ordered_json pull_result_json(const PullOutcome& outcome);

}  // namespace sessions
