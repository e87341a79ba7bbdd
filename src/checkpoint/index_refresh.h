// A work tree's index made a commit's tree after the files were brought there by other means (a
// Save's write into the folder, a branch moved onto a commit whose tree differs only in what it
// tracks), without reading the whole work tree again: every entry whose mode and blob stay keeps
// the file status it has (size, times, inode), so the next snapshot reads only what changed; each
// written path gets the status of the file that stands there, once its content is checked to be
// the tree's; every other entry comes new from the tree with no file status, which the next
// snapshot reads and hashes.
//
// A written path whose entry stands for a file (or link) that no longer holds the tree's content
// (an editor saved over it right after the write, it is gone, or something else stands there)
// keeps no file status: the next snapshot reads it and records what it holds.
//
// Thread-safety: blocks on the index and the written files; pool threads only. Holds INDEX_LOCK
// (`lock_index`) from reading the index to writing it, and libgit2's write takes git's own
// `index.lock` beside the index file, so no git child and no other index write of the process
// meets a half-made index. The caller holds the lock that guards the branch (the gitdir's main lock
// for the folder, the worktree's lock for a session), so nothing moves the commit meanwhile.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"

struct git_index;
struct git_repository;

namespace checkpoint {

// The index of `repo` (whose work tree is `worktree`) made `commit`'s tree, `written` (paths
// relative to `worktree`, git's bytes) carrying the status of the files there. Errors: those of
// `revparse_tree`, libgit2's text (the index cannot be read or written: a lock file another writer
// holds, a read-only gitdir).
tolvane::Status refresh_index_to(git_repository* repo, const std::string& commit,
                                 const std::filesystem::path& worktree, const std::vector<std::string>& written);

// The same on the repository of `gitdir` opened for `worktree` (`open_repo`; its errors first).
tolvane::Status refresh_index_to(const std::filesystem::path& gitdir, const std::filesystem::path& worktree,
                                 const std::string& commit, const std::vector<std::string>& written);

// The index file of `index` (just written) dated back by `time_step`, the file system's: libgit2 and
// git take an entry whose file's time is not older than the index file as racily clean and read
// the file again; on a folder that keeps times to the second or two, a file changed just after the
// index was written can read as older than it, with its size unchanged, and its change would go
// unseen. Nothing for a zero step; a failure is logged (warning, naming `worktree`).
void date_index_back(git_index* index, const std::filesystem::path& worktree, std::chrono::seconds time_step);

}  // namespace checkpoint
