// The third check of the integrity run, "hidden_files": a session's worktree must not hide files
// from itself. Git's sparse checkout switched on in the worktree, or index entries carrying the
// skip-worktree flag, leave tracked files missing from the worktree (or their edits unseen) while
// the branch still has them. The check switches sparse checkout off, writes the flagged entries
// whose paths hold nothing back from the index, clears the flag of the entries whose files are
// there, and looks again:
//   nothing hidden                       `noop`, no lock, no log line
//   repaired, nothing hidden any more    `healed` "Showed the files '<name>' hid"
//   the index cannot be read             `surfaced` "Tolvane couldn't check whether '<name>' hides
//                                        files from its folder" (and a warning)
//   a repair step failed, or files are   `surfaced` "Tolvane couldn't bring back the files hidden
//   still hidden after it                in '<name>'" (and a warning naming the step's error and
//                                        the second look)
// A flagged entry whose path holds an item of another kind (a folder where a file belongs) is
// neither written nor cleared: it stays flagged and the check surfaces. Never blocking.
//
// No git child writes the worktree: git's `sparse-checkout disable` and `checkout` write files in
// place, and one the time limit ended left a file cut short there, which the flag clearing then
// took as the session's own edit for the next "Session changes" commit. Sparse checkout is
// switched off in the settings alone, as `sparse-checkout disable` leaves them, and each hidden
// file is written whole beside its place from its index entry's blob and renamed over it (the
// Pull's `write_tree_delta`, staged in the worktree's "merge-staging"). A kill at any step leaves
// only whole files that are the index's version of a still-flagged entry, which the next run
// takes as present.
//
// Thread-safety: runs on the run's pool thread. The first look takes no lock; the repair and the
// second look hold the worktree's index lock, and the flag clearing also `checkpoint::lock_index`
// until the index is written. The file and libgit2 helpers block on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ground/result.h"
#include "sessions/integrity/report.h"
#include "tolvane_git/runner.h"

namespace sessions::integrity::hidden_files {

// An index entry that carries the skip-worktree flag: its path (the index's bytes) and its mode.
struct FlaggedEntry {
    std::string path{};
    std::uint32_t mode = 0;
    bool operator==(const FlaggedEntry&) const = default;
};

// `config --bool core.sparseCheckout` in the worktree prints exactly "true"; false otherwise,
// failures included.
bool sparse_checkout_on(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// The worktree's index entries with the skip-worktree flag (`checkpoint::is_hidden`), in index
// order; an entry only marked assume-unchanged is not one. Errors: libgit2's text.
tolvane::Result<std::vector<FlaggedEntry>> flagged_entries(const std::filesystem::path& worktree);

// True when sparse checkout is on (the index is then not read) or some entry is flagged. The index
// file is read plainly first (`sessions::index_file::read`), which answers "none flagged" where it
// vouches for the file; libgit2 reads it (`flagged_entries`) only where it does not, or where an
// entry is flagged. Errors: `flagged_entries`'.
tolvane::Result<bool> hides_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// Nothing at all exists at the entry's path (its own metadata, links not followed, is missing).
// Any item, or any other error reading it, makes the entry not free.
bool is_free(const std::filesystem::path& worktree, const FlaggedEntry& entry);

// The entry's path holds an item of the entry's kind: a folder for a submodule (mode 160000), a
// symbolic link for a link (120000), a regular file for every other mode. An unreadable item is
// absent.
bool is_present(const std::filesystem::path& worktree, const FlaggedEntry& entry);

// Writes the index's version of every free flagged entry (stage 0) into the worktree with no git
// child: each whole beside its place, renamed over it (`write_tree_delta` with the entries as a
// tree of their own, staged in "merge-staging" of the worktree's own folder), its folders made;
// what stands at such a path by then and is not that version is left, and stops the step. Nothing
// is written when no entry is free. Errors: libgit2's text, "showing them would replace files in
// the session that Tolvane has no copy of: <paths>", "<paths> changed in the session while Tolvane
// was showing them", the write's own text.
tolvane::Status write_flagged_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// Clears the flag of every present entry (and the entry's extended bit when no other extended
// flag is left) and writes the index, under `checkpoint::lock_index`. The first failure ends it
// before the index is written. Errors: libgit2's text.
tolvane::Status clear_flags_of_present_files(const std::filesystem::path& worktree);

// Sparse checkout off as `sparse-checkout disable` leaves the settings, without its rewrite of the
// worktree: `core.sparseCheckout`, `core.sparseCheckoutCone` and `index.sparse` false in the
// worktree's own settings (`config --worktree`), the repository's per-worktree settings switched
// on first where they are off, as git does it (the main work tree's `core.bare` and
// `core.worktree` moved into its own settings file). Errors: git's.
tolvane::Status turn_sparse_checkout_off(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// Sparse checkout off (`turn_sparse_checkout_off`, when on), `write_flagged_files`,
// `clear_flags_of_present_files`; the first error ends it. The caller holds the worktree's lock.
tolvane::Status repair(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// Records one "hidden_files" entry.
void heal(CheckContext& context);

}  // namespace sessions::integrity::hidden_files
