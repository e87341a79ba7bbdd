// The Save: a session's work written back into the user's folder. `apply_save` is the
// transaction on the private repository and the folder (a fresh snapshot of the folder onto
// `main`, the session's unsaved edits committed, a tree-level merge of `main` and the session, its
// conflicts settled or handed back, the merge commit, a check that the folder holds nothing the
// write would lose, the publishing ref, the write into the folder, the written ref once the write
// is whole, the folder's index made the merge's, a compare-and-swap of `main`),
// followed by removing the session or folding `main` back into it. `save_session` is the window
// side around it: it finds the window and the session, prepares Save recording, runs the
// transaction, leaves the session or ends its chats, saves the window list and answers the UI.
//
// Failures are one text each. `apply_save`'s texts are the user's (they say what was left
// unchanged and what to do); `save_session` tags them with the origin `sessions::save_session`,
// and its own lookups and a failing leave with `sessions::save_session_inner`.
//
// Thread-safety: both block on git, the folder and locks; call them on pool threads only.
// `apply_save` takes no lock of the application state. From its integrity checks on, it holds the
// private repository's main lock and then the session worktree's lock (`main_txn_lock`, then
// `worktree_index_lock`) until it returns, and calls the checkpoint commits directly: never
// through `with_index_lock`, whose lock it already holds. `save_session` holds the window map's
// lock only to look things up and to end the session's chats, never across git work.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "sessions/context.h"
#include "sessions/integrity/report.h"
#include "sessions/pull.h"

namespace tolvane {
struct AppState;
}

namespace sessions {

// A conflict the Save settled without asking by keeping the session's side over the folder's:
// the session's deletion of a file the folder changed, or the session's version of a file that
// cannot be merged as text (binary or a link on a side) or that the folder deleted.
struct KeptSessionSide {
    enum class Kept { deletion, version };
    std::string path{};  // git's bytes
    Kept kept = Kept::version;
    bool operator==(const KeptSessionSide&) const = default;
};

// What a Save that did not fail ended with.
namespace save_outcome {
// The Save went through. `base`: the commit `main` held after the Save's folder snapshot.
// `published`: the merge commit `main` now names; absent when `main` already held the session's
// work. `kept_session_side`: the conflicts it settled by keeping the session's side, in path
// order. A fold-back into a kept session that failed after publishing still ends here (logged).
struct Saved {
    std::string base{};
    std::optional<std::string> published{};
    std::vector<KeptSessionSide> kept_session_side{};
    bool operator==(const Saved&) const = default;
};
// Text conflicts for the user; nothing was written into the folder and `main` did not move.
struct Conflicted {
    std::vector<ConflictFile> files{};
    bool operator==(const Conflicted&) const = default;
};
}  // namespace save_outcome
using SaveOutcome = std::variant<save_outcome::Saved, save_outcome::Conflicted>;

// The Save transaction of the session `target` (`target.home` is the folder it writes into), with
// the session's `baseline_pending` flag. A failed Save is the error text, which says where it
// stopped; before the publishing ref is set nothing has been written into the folder.
//
// Refusals before any lock: a pending baseline ("Couldn't save '<name>' yet: ..."), a blocking
// "head_on_branch" integrity entry (the repository-only run, no fork point). With `delete_session`
// a session holding untracked files of 10 MiB or more is refused before anything is written
// ("Couldn't save and close session '<name>': it holds files of 10 MB or more ..."), and so is one
// holding files its ignore rules keep out of every commit, which removing the worktree would
// delete ("Couldn't save and close session '<name>': it holds files its ignore rules keep out of
// every commit, which closing would delete: <up to 20 paths, an ignored folder once, then ", and N
// more">. Nothing was written — move them out of the session folder, or save without closing the
// session."; OS metadata does not count). After the
// merge commit, the folder is checked path by path before anything is written (the paths git
// would write must be safe, and every entry the write would replace or remove must be held by
// `base` or the merge commit with that content). A fold-back into a kept session that fails is
// put back by the merge write itself (`merge_into_session`) and logged at warning level; the Save
// still ends Saved.
//
// A write that stopped because files changed in the folder meanwhile answers "Couldn't save
// session '<name>': <paths> changed in your folder while the Save was writing, so Tolvane left
// them as you have them and stopped. <what the folder holds now> Your session is unchanged — "
// and then what the next Save will do with those paths, found by settling them as it will (the
// folder's present state of them against the session): "Save again to bring your edits and the
// session's work together." when it keeps none at the session's side; otherwise "the next Save
// keeps the session's deletion of <paths> and the session's version of <paths>; copy your version
// elsewhere first if you want to keep it." ("versions", "them" for more than one path), followed by
// " Save again to bring your other edits and the session's work together." when some of the paths
// are left for that. Should that trial fail, the paths the session deletes are named as deletions.
//
// A whole write whose record in the folder's index fails (its lock held by another git) leaves
// `main` at the base: "Couldn't save session '<name>': Tolvane couldn't record the write in the
// workspace's index: <error>. <what the folder holds now> Your session is unchanged — Save again
// to finish." The written ref (`checkpoint::WRITTEN_MERGE_REF`) then still names the merge, as it
// does after a Save killed once its write was whole and before `main` moved: the next commit onto
// `main` (the next Save's own snapshot among them) finishes the Save, putting the merge onto
// `main` before it records the folder's changes since (`checkpoint::finish_interrupted_save`).
tolvane::Result<SaveOutcome> apply_save(const sessions::integrity::SessionTarget& target, bool delete_session,
                                        bool baseline_pending);

// Test seam: called right after the Save's folder snapshot, with both locks held, so a test can
// change the folder behind the snapshot's back. Default: does nothing.
extern tolvane::Hook<void(const sessions::integrity::SessionTarget& target)> after_save_snapshot;

// Test seam: called once the folder holds the Save's whole merge and the written ref names it,
// before the folder's index and `main` follow, so a test can stop the Save there as a kill would.
// Default: does nothing.
extern tolvane::Hook<void(const sessions::integrity::SessionTarget& target)> after_whole_write;

// Bench seam: called at the end of every Save that went through, whatever it took, with the steps
// and their times as the "[save-timing]" line lists them. Default: does nothing.
extern tolvane::Hook<void(const std::string& steps)> on_save_steps;

// The UI's answer to `save_session`.
struct ApplySessionResult {
    // Where the window's chat now stands; none for a Conflicted Save.
    std::optional<SessionContext> context{};
    // The session was removed (the command's `deleteSession`); false for a Conflicted Save.
    bool session_deleted = false;
    // The text conflicts of a Conflicted Save; none otherwise.
    std::optional<std::vector<ConflictFile>> conflict{};
    // What a Save that went through settled by keeping the session's side over the folder's.
    std::vector<KeptSessionSide> kept_session_side{};
};

// `context` (null when absent), `session_deleted`, `conflict` (null, or the conflict list as the
// Pull's answer writes it), `kept_session_side` (an array, empty when nothing was settled so, of
// {"path": the path as text, "kept": "deletion" or "version"}), in this order.
nlohmann::ordered_json to_json(const ApplySessionResult& result);

// The Save command's body for the window `label`. Errors, tagged "[rs:sessions::save_session_inner] ":
// "Window not found", "No working directory", "Session not found" (before the Save, and again when
// a kept session is looked up after it), a failing leave; tagged "[rs:sessions::save_session] ":
// every failure of `apply_save`. A Conflicted Save changes nothing in the window.
tolvane::Result<ApplySessionResult> save_session(tolvane::AppState& app, const std::string& label,
                                                 const std::string& session_id, bool delete_session);

}  // namespace sessions
