// A session's index made one libgit2 can read. The agent's own git may write it with an extension
// git marks required and libgit2 refuses ("unsupported mandatory extension"): 'link', a split
// index (`core.splitIndex=true`, in a user's global configuration too), whose entries partly stand
// in a shared file beside it, and 'sdir', a sparse index (a cone-mode sparse checkout with
// `index.sparse=true`), in which one entry stands for a whole folder outside the cone. Every
// libgit2 reader of the session's index (checkpoint, change status, drafts, diffs, restore,
// discard) would fail on it. So the handle of a session worktree (`open_repo`) has its index made
// whole first, with the app's own git, which reads both forms and writes neither
// (`core.splitIndex=false` and `index.sparse=false` are among its fixed options). `open_repo` only
// logs when it cannot; the turn's checkpoint, the Drafts commit, the Save's and the Pull's staging,
// the discard's and the restore's first look and their record of the present state
// (`commit_present_state`), and each refresh of a session's index after an update call this again
// just before they read the index, and refuse with its text; a snapshot that still finds the index
// split (the agent's git wrote it again right after) makes it whole once more, a few times at most:
// `update-index --no-split-index` rewrites it keeping every entry, its cached file status and its
// flags (a skip-worktree flag among them), so nothing has to be read or hashed again. Only when
// git cannot read it either (a split index whose shared file is gone) is it set aside as
// "index.unreadable" and made anew from HEAD (`reset -q`, which keeps a sparse checkout's files
// flagged as it has them, the worktree untouched); never when git stopped at the index's lock. A
// lock a live git holds leaves the index alone; one a killed git left is swept
// (`tolvane_git::sweep_lock_if_orphaned`) and the rewrite run again; one let go meanwhile has the
// rewrite run again on the index that git wrote (its staged files kept), or nothing done when that
// git wrote it whole: four runs at most, then the index is left to the gits that keep taking it.
//
// Thread-safety: blocks (a read of the index file; a git child when there is something to do);
// pool threads only. Takes no lock: its callers hold the git runner's lock of the worktree, as
// every reader and writer of a session's index does, and the git child takes git's own index lock.
#pragma once

#include <string>
#include <string_view>

#include "ground/result.h"
#include "lib/hook.h"

struct git_repository;

namespace checkpoint {

// Whether the bytes of an index file hold an extension git marks required (its signature's first
// letter is no capital), the entries walked in versions 2, 3 and 4. False for bytes this reading
// cannot walk through (libgit2 then says what is wrong with them).
bool holds_required_extension(std::string_view bytes);

// For the handle of a session worktree whose index file holds such an extension: the index made
// whole as above; nothing for any other handle or index. Errors: "The index of <worktree> is being
// written by another git: " and the lock named with the live process that may own it
// (`tolvane_git::held_text`); "The index of <worktree> is being written by another git (<lock>
// stands); try again once it is done: <git's failure>" when no such process is known (other gits
// kept taking it); and, when the index could not be made anew, git's failure or the system's text
// of setting it aside.
tolvane::Status make_index_whole(git_repository* repo);

// Whether the index file of a session worktree's handle holds such an extension now; false for
// any other handle, or an index that cannot be read.
bool index_holds_required_extension(git_repository* repo);

// How many times a reader that finds the index split again right after it was made whole (the
// agent's git writes it at any moment) makes it whole once more before it refuses with
// `index_split_again_text`.
inline constexpr int MOST_WHOLE_AGAIN = 3;
// "The index of <worktree> is split again by another git each time Tolvane makes it whole; try
// again once that git is done."
std::string index_split_again_text(git_repository* repo);

// Called after each run of the app's git that makes an index whole, before its answer is judged.
// Tests let another git's lock of the index go here; the default does nothing.
extern tolvane::Hook<void()> on_whole_index_run;

}  // namespace checkpoint
