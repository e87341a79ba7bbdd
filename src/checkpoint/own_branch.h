// Where a checkpoint of a session worktree may go: onto the session's own branch, or, with HEAD
// detached, onto HEAD itself. The agent's own git can put HEAD on another branch (`git checkout
// main` works, as the private repository is bare and git sees no worktree on `main`): committed
// there, a turn would land in another history, onto `main` as if it were the user's folder. Such a
// checkpoint commits nothing; the HEAD check of the session's next Save or Pull puts HEAD back or
// stops them.
//
// Thread-safety: blocks (libgit2 reads); pool threads only. The window map's lock is held for the
// session lookup only.
#pragma once

#include <string>
#include <string_view>

#include "ground/result.h"

struct git_repository;

namespace checkpoint {

// The reasons given after "'<name>' is working outside its own history (".
inline constexpr std::string_view REASON_UNCOMMITTED = "it has uncommitted changes";
inline constexpr std::string_view REASON_DIVERGED = "its history has diverged from the session's own";
inline constexpr std::string_view REASON_NOT_MOVED = "Tolvane couldn't move it back";

// "'<name>' is working outside its own history (<reason>); Tolvane left it alone".
std::string outside_own_history(const std::string& name, std::string_view reason);

// Before a commit of the work tree's changes onto `ref` (what `checkpoint_ref` answers for `repo`):
// fine for a handle that is no session worktree, for a detached HEAD ("HEAD") and for the session's
// own branch, as the window holding the session records it (with no window holding it, or a record
// naming no branch, any branch under "refs/heads/session/"). Otherwise fails with `outside_own_history` of the session's name
// (its folder's name with no window holding it) and REASON_UNCOMMITTED: the commit was to record
// changes HEAD does not hold.
tolvane::Status onto_own_history(git_repository* repo, const std::string& ref);

}  // namespace checkpoint
