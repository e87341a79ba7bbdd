// One file's line diff as the UI renders it: a longest-common-subsequence diff with three lines of
// context, long unchanged stretches folded into "⋯", and one notice line for binary files and
// files too large to diff (over 1,048,576 bytes, or more than 2,000 changed lines on a side).
//
// Thread-safety: reads objects only; runs on pool threads; `get_file_diff` and
// `get_revs_file_diff` open their own handle.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "ground/result.h"
#include "libgit/libgit.h"

namespace checkpoint {

// A missing tree, path or blob is empty text; so is one that cannot be read, unless for want of
// descriptors, which fails with the system's text.
tolvane::Result<std::vector<DiffLine>> diff_paths_between_trees(git_repository* repo, const git_tree* older,
                                                                const std::string& older_path, const git_tree* newer,
                                                                const std::string& newer_path);
// { "header", "File too large to diff" }.
std::vector<DiffLine> too_large_to_diff();
// The line diff of two texts (the part after the blob limits). Exposed for tests and benchmarks.
std::vector<DiffLine> diff_texts(std::string_view older, std::string_view newer);

// The file in one checkpoint against the checkpoint's first parent.
tolvane::Result<std::vector<DiffLine>> get_file_diff(const std::filesystem::path& gitdir, const std::string& worktree,
                                                     const std::string& checkpoint_id, const std::string& file_path);
// The file between two revisions, the older first.
tolvane::Result<std::vector<DiffLine>> get_revs_file_diff(const std::filesystem::path& gitdir, const std::string& worktree,
                                                          const std::string& older_rev, const std::string& newer_rev,
                                                          const std::string& file_path);

}  // namespace checkpoint
