// The third check of the integrity run, "hidden_files": a session's worktree must not hide files
// from itself. Git's sparse checkout switched on in the worktree, or index entries carrying the
// skip-worktree flag, leave tracked files missing from the worktree (or their edits unseen) while
// the branch still has them. The check switches sparse checkout off, checks the flagged entries
// whose paths hold nothing back out of the index, clears the flag of the entries whose files are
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
// The checkout reads its paths from a list file in the temporary folder ($TMPDIR, else /tmp),
// "tolvane-hidden-paths-<pid>-<nanoseconds>": created new (never through a link, never over an
// existing file) with mode 0600, since it names the user's files, and removed right after the
// checkout whether or not it succeeded.
//
// Thread-safety: runs on the run's pool thread. The first look takes no lock; the repair and the
// second look hold the worktree's index lock, and the flag clearing also `checkpoint::lock_index`
// until the index is written. The file and libgit2 helpers block on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "session_integrity/report.h"
#include "tolvane_git/runner.h"

namespace session_integrity::hidden_files {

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

// True when sparse checkout is on (the index is then not read) or some entry is flagged.
// Errors: `flagged_entries`'.
tolvane::Result<bool> hides_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// Nothing at all exists at the entry's path (its own metadata, links not followed, is missing).
// Any item, or any other error reading it, makes the entry not free.
bool is_free(const std::filesystem::path& worktree, const FlaggedEntry& entry);

// The entry's path holds an item of the entry's kind: a folder for a submodule (mode 160000), a
// symbolic link for a link (120000), a regular file for every other mode. An unreadable item is
// absent.
bool is_present(const std::filesystem::path& worktree, const FlaggedEntry& entry);

// ":(literal)", the path's bytes and one NUL for each entry, in the given order.
std::string path_list(const std::vector<FlaggedEntry>& entries);

// Writes the list file (see above) and answers its path. Errors: "Couldn't list the hidden
// files: <os text>"; a clock before 1970 gives that clock's own error text.
tolvane::Result<std::filesystem::path> write_path_list(std::string_view bytes);

// Writes the index's version of every free flagged entry into the worktree: `checkout
// --ignore-skip-worktree-bits --pathspec-from-file=<list file> --pathspec-file-nul`, the list file
// removed afterwards (a failed removal is a warning only). Nothing runs when no entry is free.
// Errors: `flagged_entries`', `write_path_list`'s, the checkout's runner text.
tolvane::Status write_flagged_files(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// Clears the flag of every present entry (and the entry's extended bit when no other extended
// flag is left) and writes the index, under `checkpoint::lock_index`. The first failure ends it
// before the index is written. Errors: libgit2's text.
tolvane::Status clear_flags_of_present_files(const std::filesystem::path& worktree);

// Sparse checkout off (`sparse-checkout disable`, when on), `write_flagged_files`,
// `clear_flags_of_present_files`; the first error ends it. The caller holds the worktree's lock.
tolvane::Status repair(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// Records one "hidden_files" entry.
void heal(CheckContext& context);

}  // namespace session_integrity::hidden_files
