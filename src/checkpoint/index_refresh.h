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
// The same rules give file status back where it was lost: a lost index made anew from HEAD
// (`rebuild_index_from`), and the entries a snapshot's comparison had to hash to find unchanged
// (`keep_status_of_unchanged_files`).
//
// Thread-safety: blocks on the index and the written files; pool threads only. Holds INDEX_LOCK
// (`lock_index`) from reading the index to writing it, and libgit2's write takes git's own
// `index.lock` beside the index file, so no git child and no other index write of the process
// meets a half-made index. The caller holds the lock that guards the branch (the gitdir's main lock
// for the folder, the worktree's lock for a session), so nothing moves the commit meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/snapshot_compare.h"
#include "ground/result.h"
#include "lib/hook.h"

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

// The index of `gitdir` made anew from `commit`'s tree for the work tree `worktree`, when the
// index file is missing or empty: `refresh_index_to` with every path of the tree written, so each
// file that holds the tree's content takes its status and the next snapshot hashes only the
// others (a plain read-tree left every entry without status, and every snapshot after it hashed
// the whole folder). An empty index file, which libgit2 cannot read, is removed first. Errors:
// those of `refresh_index_to`, libgit2's text of the tree's walk.
tolvane::Status rebuild_index_from(const std::filesystem::path& gitdir, const std::filesystem::path& worktree,
                                   const std::string& commit);

// Sets `tolvane_git::rebuild_index`, the git runner's repair of a lost index, to
// `rebuild_index_from` HEAD: done when this component registers its commands.
void repair_indexes_with_file_status();

// The write-back of file status after a comparison (`compare_index_to_workdir`) had to hash files
// to learn they were unchanged (an index that lost its status: a read-tree without -m, the folder
// copied or every file touched; the snapshot writes the index file only when something changed,
// so without this every later snapshot hashed those files again). Nothing is done unless the
// comparison hashed (`hashed`) more files than it reported modified: otherwise every hashed file
// may be a changed one, which the snapshot stages with its status anyway (a file left without
// status so costs at most one hash per changed file, until a snapshot with fewer changes takes it).
// Each entry of `index` that `reported` does not name (nor a folder record of it, `x/`), a file or
// link at stage 0, whose recorded status is not its file's or is racily clean (its file's time not
// older than the index file's), takes the status of its file when the file, read without following
// a link, holds the entry's blob and was unchanged while hashed (`lstat` before and after), and
// last changed before the hashing began by more than `time_step` (the file system's): an edit
// after the hashing then always moves the file's times past the status written, so the next
// snapshot reads it again. Files are looked at and hashed on up to 8 threads. Answers how many
// entries took a status; the caller writes the index file (the changes stay in memory until then).
// The caller holds INDEX_LOCK.
std::size_t keep_status_of_unchanged_files(git_index* index, const std::filesystem::path& worktree,
                                           const std::vector<WorkTreeDelta>& reported, std::size_t hashed,
                                           std::chrono::seconds time_step);

// Called with a file's path (relative to the work tree) once the write-back has taken its status,
// just before the index holds it: a test edits the file there. The default does nothing.
extern tolvane::Hook<void(const std::string& path)> status_taken;

// The index file of `index` (just written) dated back by `time_step`, the file system's: libgit2 and
// git take an entry whose file's time is not older than the index file as racily clean and read
// the file again; on a folder that keeps times to the second or two, a file changed just after the
// index was written can read as older than it, with its size unchanged, and its change would go
// unseen. Nothing for a zero step; a failure is logged (warning, naming `worktree`). libgit2 keeps
// the time of the write for `index` itself, so `refresh_index_to` on its handle reads the file again.
void date_index_back(git_index* index, const std::filesystem::path& worktree, std::chrono::seconds time_step);

}  // namespace checkpoint
