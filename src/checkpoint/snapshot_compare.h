// The reconcile's comparison of the index with the work tree: libgit2's index-to-work-tree diff
// with untracked folders entered and ignored entries included (an ignored folder one entry, a
// folder libgit2 takes for a repository of its own one entry with a trailing slash), answered as
// our own records in the diff's order. libgit2 looks at every file on one thread, so a large tree
// is compared in parts, each on its own thread with a repository handle of its own, and the parts'
// records merged: the answer is the one comparison's, record for record. An index that distrusts
// file modes (GIT_INDEX_CAPABILITY_NO_FILEMODE) makes a change of mode alone no change.
//
// Thread-safety: runs on the caller's thread and joins every thread it starts before it returns.
// `repo` is used on the caller's thread only. `index` is read by every part at once and written by
// none: a comparison takes its own copy of the entry list (a reader count and a reference taken
// atomically) and reads the file time the index was read at, so the caller sorts the entries
// first and changes nothing until the parts are joined. A part's handle gets an index of its own
// in memory holding only what libgit2 reads through a handle (attribute files, submodule links):
// reading the file once per part would more than double the comparison's work, the index's
// checksum and parse costing about what comparing its files does. The caller holds the index lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

// libgit2's handles, declared here so its header stays out of this one.
struct git_repository;
struct git_index;

namespace checkpoint {

// One difference between the index and the work tree.
struct WorkTreeDelta {
    std::uint32_t status = 0;  // a `git_delta_t` (0: GIT_DELTA_UNMODIFIED)
    // The work tree's path, or the index's when the work tree lacks it (`/`-separated bytes).
    std::string path;
    std::uint32_t index_mode = 0;     // 0 when the index lacks the path
    std::uint32_t worktree_mode = 0;  // 0 when the work tree lacks it

    bool operator==(const WorkTreeDelta&) const = default;
};

// How the failure of a comparison starts whose libgit2 walk passed over a folder that holds files
// (libgit2 takes a folder it cannot open for one that is not there; a folder it could not open for
// want of a descriptor and opens now). Its `path` is the folder's, ending in `/`; its text ends in
// the system's for a want of descriptors.
inline constexpr std::string_view UNLISTED_FOLDER = "the comparison could not list the folder ";

// The libgit2 failure behind a comparison's error text.
struct CompareFailure {
    int code = -1;
    int klass = 0;
    std::string message;
    // The path the comparison had come to (the one it was reading, for a failure to read a file);
    // empty when it came to none.
    std::string path;
};

// When a comparison runs in parts. Below `min_entries` index entries, one comparison on the
// caller's handle; above it, up to `max_parts` parts (0: the hardware threads, at most 8) of at
// least `entries_per_part` index entries each. Tests lower both to force parts on small folders.
struct CompareSplit {
    std::size_t min_entries = 1000;
    std::size_t entries_per_part = 500;
    std::size_t max_parts = 0;
    // Whether a look of our own at every file's status first settles the files libgit2 would find
    // unchanged, so that libgit2 compares only the others (the answer is the same either way).
    bool narrow = true;
};

// `ignore_rules`: the in-memory rules the caller added to `repo` (`git_ignore_add_rule`), added to
// every part's handle too. A tree that cannot be split (its top level unreadable or holding a name
// libgit2 would read as a pattern, a case-insensitive index, a libgit2 built without threads) is
// compared in one piece, and so is one whose part failed
// (a handle that would not open, no thread to be had). `hashed`, when given, is set to how many
// files libgit2 read and hashed because an entry's file status did not tell it the file was
// unchanged (a healthy index after an unchanged folder: none). Errors: libgit2's text, and its
// code, class and message in `failed` when given.
tolvane::Result<std::vector<WorkTreeDelta>> compare_index_to_workdir(git_repository* repo, git_index* index,
                                                                     const std::vector<std::string>& ignore_rules,
                                                                     const CompareSplit& split = {},
                                                                     CompareFailure* failed = nullptr,
                                                                     std::size_t* hashed = nullptr);

// The handle's index read afresh from its file (as a handle's first use reads it), the file's
// identity taken around the read and kept beside the index. libgit2 takes a file whose time is not
// older than the index file's was when read for one that may have changed; the look that narrows
// the comparison needs that time, which only such a read tells: for an index read otherwise, or
// once the file on disk is no longer the one read (written, touched, replaced), libgit2 compares
// the whole tree. `*out` holds a reference of its own; libgit2's code (0 on success).
int read_index_stamped(git_index** out, git_repository* repo);

// One comparison on `repo` and `index`, never in parts: what the parts must add up to. The files
// it hashed are added to `hashed` when given.
tolvane::Result<std::vector<WorkTreeDelta>> compare_in_one_piece(git_repository* repo, git_index* index,
                                                                 CompareFailure* failed = nullptr,
                                                                 std::size_t* hashed = nullptr);

}  // namespace checkpoint
