// Taking back what one checkpoint did to one file: the present state committed as "Before
// discard" when it differs from the branch's last checkpoint, the file put back as the checkpoint's
// first parent had it (or removed when the parent had no file there, a folder in its place
// included), then recorded as a new checkpoint
// "Reverted <name>".
//
// Thread-safety: blocks; pool threads only, under the git runner's lock of the work tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "checkpoint/checkpoint.h"
#include "ground/result.h"
#include "lib/hook.h"

namespace checkpoint {

// The new checkpoint, or none when nothing differed from the branch's last checkpoint. Refusals that
// change nothing, besides those of a path that leads out of the work tree or names a link:
// "Invalid file path: <path>" (absolute, or a ".." or ".git" component in any letter case),
// "<path> is not a file this checkpoint changed", "Can't discard <path> — it is a folder now, not a
// file Tolvane snapshotted. Nothing was changed." (a folder stands where the file was), "Can't
// discard <path> — <folder> is a file now, not the folder that held it. Nothing was changed." (a
// file stands where a folder on the file's way was), "Can't discard <path> — it lies outside the
// session's sparse checkout. Nothing was changed — add its folder to the sparse checkout and try
// again." (the agent's git made a sparse checkout that leaves the file out, its index entry
// flagged skip-worktree: each checkpoint keeps such a file as the index holds it), "Can't
// discard <path>: its current content is too large to keep a copy of (10 MB or more). Nothing was
// changed.", "Can't discard <path>: its current content can't be read to keep a copy of it
// (<reason>). Nothing was changed." (the file the look found, still there, can't be opened; one
// moved, renamed or replaced right after the look is looked at again and judged by what stands there
// then), "Can't discard <path> — it kept being moved or replaced while Tolvane looked at it. Nothing
// was changed — try again once it stays put." (so, at three looks in a row), and, after the present state was recorded, "Couldn't discard <path>: it changed while
// Tolvane was saving the current state, so Tolvane left it as it is. Nothing was changed." (the
// file no longer holds what the recording took in, as when an agent wrote it meanwhile: that edit
// is in no commit, so it is neither written over nor removed; the step that writes or removes the
// file takes it out of its place and looks at it there, so an edit right up to that step is met
// too; on a folder that folds case, a file the folder lists under another spelling since, renamed
// in case only, is met the same way right before that step; so is a folder of the file renamed away
// since the last check, which that step finds by reaching the folder from the top again: the file
// stays in the folder's new place; where that folder is removed before the file goes back, emptied
// by the file's absence: "Couldn't discard <path>: its folder was removed while Tolvane had the
// file out of its place, so Tolvane couldn't put it back. It is kept as it was in the last
// checkpoint." (said only of a file found as the last checkpoint holds it, the "Before discard"
// recording or the one it matched)), "Couldn't discard <path>: a program has
// it open for writing, so Tolvane left it as it is. Nothing was changed — close it there and try
// again." (the same step finds a descriptor anywhere holding the file for writing, an agent's
// server appending to its log: its next lines would go into a file no folder lists; where the
// file system can't tell, the discard goes on). Where the file cannot be read for that look: "Failed to write <path>: <reason>", the file
// as it was. A session worktree whose HEAD the agent's own git put on another branch: "Couldn't
// discard <path>: Tolvane couldn't save the current state first: '<name>' is working outside its
// own history (it has uncommitted changes); Tolvane left it alone. Nothing was changed.", before
// anything is recorded or written. A split or sparse index the agent's git wrote is made whole
// before it is read; where a live git of the agent's holds its lock: "Couldn't discard <path>:
// Tolvane couldn't save the current state first: " and `make_index_whole`'s text (whole_index.h),
// naming the lock and that git, then ". Nothing was changed.", before anything is recorded or
// written.
tolvane::Result<std::optional<Checkpoint>> discard_file(const std::filesystem::path& gitdir, const std::string& worktree,
                                                        const std::string& checkpoint_id, const std::string& file_path);

// Called with the work-tree-relative path right before the discard opens the file's folder to
// write the file back or remove it, after its last check of that folder. Tests swap the folder here, as another
// process could; the default does nothing.
extern tolvane::Hook<void(const std::string& path)> on_discard_write;

// Called with the work-tree-relative path each time a look at what stands at the file's path (before
// the present state is recorded, and again before the write) finds a file, before the discard opens
// it to see that it can be read. Tests move the file or its folder here, as the user could; the
// default does nothing.
extern tolvane::Hook<void(const std::string& path)> on_discard_look;

}  // namespace checkpoint
