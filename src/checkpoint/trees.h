// Tree comparisons and file lists: checkpoint creation's comparison (no renames), the lists the UI
// shows (renames found at libgit2's defaults), the raw differing entries of the History's saved
// judgement, one checkpoint's file list, and the saved base whose rename map names a session's
// path as `main` names it.
//
// Thread-safety: reads objects only and takes no lock; runs on pool threads, on the caller's handle
// (`get_checkpoint_files` opens its own). A `SavedBase` belongs to one operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "ground/result.h"
#include "libgit/libgit.h"

namespace checkpoint {

// An entry of a tree: its object and numeric git mode (040000, 100644, 100664, 100755, 120000,
// 160000). Absent entries are `std::nullopt`.
struct EntryValue {
    git_oid id{};
    std::uint32_t mode = 0;
    bool operator==(const EntryValue& other) const;
};
using MaybeEntry = std::optional<EntryValue>;

// A null tree compares as the empty tree.
tolvane::Result<std::vector<CheckpointFile>> diff_trees(git_repository* repo, const git_tree* older,
                                                        const git_tree* newer);
// Limited to `paths` taken literally (a folder takes in everything below it; empty: everything),
// renames found.
tolvane::Result<std::vector<CheckpointFile>> changed_files_at_paths(git_repository* repo, const git_tree* older,
                                                                    const git_tree* newer,
                                                                    const std::vector<std::string>& paths);
// Each differing path with the newer side's entry (absent for a deletion); type changes are their
// own deltas. Error: "A tree difference names no path", libgit2's text.
tolvane::Result<std::vector<std::pair<std::string, MaybeEntry>>> entries_that_differ(git_repository* repo,
                                                                                    const git_tree* older,
                                                                                    const git_tree* newer);
// The non-folder entry at `path`; none for a folder or a missing path.
MaybeEntry entry_at(const git_tree* tree, const std::string& path);
// As `entry_at`, except that a folder on the way that cannot be read (a store short of it, or a
// process short of descriptors) fails with libgit2's text rather than pass for a missing path.
tolvane::Result<MaybeEntry> entry_at_or_failure(const git_tree* tree, const std::string& path);

// The checkpoint's changes against its first parent; empty for the fork point itself.
tolvane::Result<std::vector<CheckpointFile>> get_checkpoint_files(const std::filesystem::path& gitdir,
                                                                  const std::string& worktree,
                                                                  const std::string& checkpoint_id,
                                                                  const std::optional<std::string>& fork_point);
// From the baseline commit's tree to `tree`, renames found.
tolvane::Result<std::vector<CheckpointFile>> diff_baseline_to_tree(git_repository* repo, const git_oid& baseline,
                                                                   const git_tree* tree);

// One saved-base commit's tree and its rename map (old path to its path in `main`), built once.
class SavedBase {
public:
    SavedBase(git_oid id, libgit::Tree tree) : id_(id), tree_(std::move(tree)) {}
    const git_oid& id() const { return id_; }
    const git_tree* tree() const { return tree_.get(); }
    // `path` itself when `main_tree` or `other` holds a non-folder entry there; else its new name
    // when `main` renamed it since this base; else itself.
    tolvane::Result<std::string> name_in_main(git_repository* repo, const git_tree* main_tree, const git_tree* other,
                                              const std::string& path);

private:
    git_oid id_;
    libgit::Tree tree_;
    std::optional<std::map<std::string, std::string>> renames_;
};
tolvane::Result<SavedBase> saved_base(git_repository* repo, const git_oid& commit);

}  // namespace checkpoint
