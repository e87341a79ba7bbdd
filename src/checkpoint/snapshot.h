// The present content of a work tree as a git tree: the repository's index brought up to date
// with the work tree (a whole walk, a list of paths, or the paths that differ), written to disk,
// and its tree objects written. The whole walk adds what libgit2's add-all lacks: a budget with
// cancellation, progress, a per-file size limit, retries around unreadable files, nested
// repositories as plain files, kept skip-worktree entries, and cloud placeholders read in first.
//
// Thread-safety: every function blocks and runs on pool threads, with the git runner's lock of the
// work tree held by the caller. The index work runs under INDEX_LOCK (`lock_index`), released on
// every way out; the cancellation flag is read with atomic loads; the progress callback is called
// on the snapshot's thread (the pre-load's reporter may call it from its own).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "libgit/libgit.h"

namespace checkpoint {

// A regular file of this size or more never enters a snapshot.
inline constexpr std::uint64_t MAX_SNAPSHOT_FILE_BYTES = 10'485'760;
// Folders this many levels below the work tree's top are more than libgit2 walks into ("directory
// nesting too deep"): like files of MAX_SNAPSHOT_FILE_BYTES, they never enter a snapshot, and a
// warning names them.
inline constexpr std::size_t TOO_DEEP_FOLDER = 100;
// In a failure text: the work tree disappeared while it was walked.
inline constexpr std::string_view PATH_VANISHED = "tolvane:snapshot:path-vanished";
inline constexpr const char* FOLDER_TOO_LARGE = "Folder too large to snapshot";

struct SnapshotBudget {
    std::optional<std::uint64_t> max_entries;
    std::optional<std::chrono::milliseconds> max_elapsed;
};
inline const SnapshotBudget DEFAULT_SNAPSHOT_BUDGET{50'000, std::chrono::seconds(5)};
inline const SnapshotBudget UNLIMITED_SNAPSHOT_BUDGET{};

// `cold` walks everything; `paths` restages only `paths` (work-tree-relative, `/`-separated);
// `reconcile` restages what differs between index and work tree.
struct SnapshotScope {
    enum class Kind { cold, paths, reconcile };
    Kind kind = Kind::cold;
    std::vector<std::string> paths;
};

using CancelFlag = std::atomic<bool>;
// Entries handled so far and, when known, the total.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

struct SnapshotOutcome {
    enum class Kind { tree, over_budget, cancelled };
    Kind kind = Kind::tree;
    git_oid tree{};  // for `tree`
};

// Errors: "Bare repository not supported", libgit2's text, a text holding PATH_VANISHED.
tolvane::Result<SnapshotOutcome> snapshot_tree_with(git_repository* repo, const SnapshotBudget& budget,
                                                    const SnapshotScope& scope, const CancelFlag& cancel,
                                                    const Progress& progress);
// Cold, DEFAULT_SNAPSHOT_BUDGET, never cancelled, no progress.
tolvane::Result<SnapshotOutcome> snapshot_tree(git_repository* repo);
// `snapshot_tree` as a tree: none when the work tree vanished, FOLDER_TOO_LARGE over budget.
tolvane::Result<std::optional<libgit::Tree>> worktree_snapshot(git_repository* repo);

tolvane::Result<SnapshotOutcome> snapshot_cold(git_repository* repo, const SnapshotBudget& budget,
                                               const CancelFlag& cancel, const Progress& progress);

// Work-tree-relative folders (not the root) holding a `.git` folder or a `.git` file starting
// "gitdir:", in walk order; their insides are not walked.
std::vector<std::string> find_nested_git_prefixes(const std::filesystem::path& worktree, const CancelFlag& cancel);

// Hides every folder TOO_DEEP_FOLDER levels down from libgit2's walks on this handle (an in-memory
// ignore rule, so libgit2 neither stages nor lists what is inside) and answers the ones present,
// ignored or not (work-tree-relative). For a restore, whose look at ignored files would otherwise
// walk into them: it lists them whole instead when any is present. Errors: "Bare repository not
// supported", libgit2's text.
tolvane::Result<std::vector<std::string>> leave_out_too_deep_folders(git_repository* repo);

// An index entry copied out of an index (its path owned).
struct HeldEntry {
    git_index_entry entry{};
    std::string path;
    // The entry with `path` pointing at the owned text (valid while this object lives).
    git_index_entry view() const;
};
// Puts back the hidden entries that the index lost, unless a file or folder now occupies their
// path or a folder above it. Error: libgit2's text.
tolvane::Status keep_hidden_entries(git_index* index, const std::vector<HeldEntry>& entries);

// Logs a libgit2 failure of a snapshot step and answers its text (the vanished marker form for a
// path of the work tree not found, which is not reported to the file-system telemetry).
std::string log_snapshot_git_err(std::string_view operation, const std::filesystem::path& worktree,
                                 const libgit::Error& error);

// Called for every path a cold walk offers for staging, before it is judged. Tests set it (for
// example to throw); the default does nothing.
extern tolvane::Hook<void(std::string_view path)> on_walk_path;
// Called as libgit2's comparison of the index with the work tree comes to each path, after its
// walk read the file's status and before the file is read to hash it. Tests set it (it must not
// throw); the default does nothing.
extern tolvane::Hook<void(std::string_view path)> on_compare_path;

// Called when the comparison, having looked at every file's status itself, hands libgit2 only the
// paths that may differ (none: nothing differs), before libgit2 compares them. Tests set it; the
// default does nothing.
extern tolvane::Hook<void(const std::vector<std::string>& paths)> on_narrowed_compare;

}  // namespace checkpoint
