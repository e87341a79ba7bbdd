// The merge state of a session worktree, and what an interrupted operation left in it: whether a
// merge is half done, which paths still have unmerged index entries, whether a replay sequencer
// was left behind, which stash entries the worktree carries, and the cleanup of such leftovers.
// Also the paths that differ between two commits of the private repository, HEAD and the unmerged
// entries of a worktree, the verified undo of a merge, and the commit of a session's unsaved edits
// before a merge ("Session changes: <name>"), staged as a checkpoint's snapshot stages the worktree.
//
// Every operation runs `git` through the runner (`ProjectGit::run_in_worktree` with the session's
// worktree unless said otherwise; the staging of the unsaved edits is libgit2's, as the
// checkpoints'), whose successful output is trimmed and whose failure is one text. The yes/no and
// list answers never fail: a failed git run reads as the safe answer (not in progress, no entries)
// and its text is dropped.
//
// Thread-safety: every function may be called from any thread; each blocks on its git children,
// so callers run them on pool threads. None takes a lock of the worktree (the callers hold its
// `tolvane_git::worktree_index_lock` around them); the staging of `commit_uncommitted_edits` takes
// the process-wide checkpoint index lock while it writes the index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "tolvane_git/runner.h"

namespace sessions {

// One record of git's unmerged listing ("<mode> <oid> <stage>\t<path>").
struct UnmergedEntry {
    std::string mode{};  // octal digits as git wrote them
    std::string oid{};   // the stage's blob id, as written
    std::string path{};  // everything after the first tab, unchanged
    std::uint8_t stage = 0;
    bool operator==(const UnmergedEntry&) const = default;
};

// Reads one record: mode, id and stage separated by runs of white space before the first tab (at
// least three pieces; more are ignored), the stage a decimal 0..255 with at most one leading "+",
// the path everything after the first tab. None for anything else.
std::optional<UnmergedEntry> parse_unmerged_record(std::string_view record);

// What an interrupted operation left in a worktree.
struct LeftoverOperationState {
    std::vector<std::string> unmerged{};  // each unmerged path once, in listing order
    bool sequencer = false;               // the worktree's sequencer folder exists
    bool merge_head = false;              // a merge is in progress
    bool clean() const { return unmerged.empty() && !sequencer && !merge_head; }
    bool operator==(const LeftoverOperationState&) const = default;
};

// `rev-parse HEAD`: the commit id, or none when the run fails or prints nothing.
std::optional<std::string> current_head(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// `rev-parse -q --verify MERGE_HEAD` succeeds and prints something.
bool merge_is_in_progress(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// The sequencer test (`rev-parse --git-path sequencer`, then whether anything exists there; a
// relative answer is taken from the worktree), the merge test and `ls-files -u -z` (records read
// with `parse_unmerged_record`, so every path comes whole and unquoted), in that order.
LeftoverOperationState probe_leftover_operation_state(const tolvane_git::ProjectGit& git,
                                                      const std::filesystem::path& worktree);

// The same three reads for a caller that must not take a failed git for an answer: the first one
// that ended otherwise (a time-out, a git that cannot start, the merge test ending other than 1
// without a word) is the error, the runner's text.
tolvane::Result<LeftoverOperationState> read_leftover_operation_state(const tolvane_git::ProjectGit& git,
                                                                      const std::filesystem::path& worktree);

// The paths with unmerged index entries (`diff --name-only --diff-filter=U -z`), each once, in
// git's order, whole and unquoted; empty when there are none or git fails.
std::vector<std::string> unmerged_paths(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// `ls-files -u -z`, every record `parse_unmerged_record` reads, in order; empty when git fails.
std::vector<UnmergedEntry> unmerged_entries(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree);

// No merge in progress, HEAD is `expected_head`, `ls-files -u` succeeds listing nothing, and the
// worktree holds HEAD's version of every tracked file (`status --porcelain=v1 -z
// --untracked-files=no` succeeds listing nothing): a merge git was stopped in leaves no merge state
// but its files.
bool merge_is_unwound(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                      const std::string& expected_head);

// Undoes a merge and checks it: "merge --abort"; when that did not unwind it, "merge --quit" and
// "reset --hard <head_before>" (results ignored). True when `merge_is_unwound` afterwards. Nothing
// of the application merges in a session with git any more (`merge_write.h`); this is for a merge
// another program started there.
bool abort_merge_verified(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                          const std::string& head_before);

// The size from which an untracked file is never committed automatically: 10,485,760 bytes.
inline constexpr std::uint64_t OVERSIZED_UNTRACKED_BYTES = 10'485'760;

// The untracked paths ("?? " records) of `status_output` (the raw output of "status",
// "--porcelain=v1", "-z", "--untracked-files=all") that are regular files of 10,485,760 bytes or
// more below `worktree`, examined without following a link, in listing order. A link, a folder
// or an entry that cannot be examined is not oversized.
std::vector<std::string> oversized_untracked(const std::filesystem::path& worktree, std::string_view status_output);

// Commits the worktree's unsaved edits before a merge, under the session's `name`; `phase` is the
// word for what follows ("saving" for a Save, "updating" for a Pull or a resolution). Nothing runs
// past the status when the only changes are oversized untracked files and the index holds no
// submodule link at a nested repository (`checkpoint::links_a_nested_repository`); otherwise the index is
// staged exactly as a checkpoint's snapshot stages it (libgit2, under the checkpoint index lock:
// no file of 10 MiB or more, no unreadable file, a nested repository's files as plain files and
// never as a gitlink), except that a path HEAD holds which still stands as a file of 10 MiB or
// more keeps HEAD's entry (never recorded as deleted; its content stays in the worktree), and
// when that differs from HEAD, "commit -m" "Session changes: <name>". A
// failing commit that leaves "status --porcelain" empty is success.
// Errors: "Couldn't check session '<name>' for unsaved changes before <phase>: <git>", "Failed to
// stage session changes: <snapshot's text>", "Failed to record session changes before <phase>: <git>".
tolvane::Status commit_uncommitted_edits(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                         const std::string& name, const std::string& phase);

// The look `commit_uncommitted_edits` starts with: the worktree's "status --porcelain=v1 -z
// --untracked-files=all", git's output or its failure text.
tolvane::Result<std::string> unsaved_edits_status(const tolvane_git::ProjectGit& git,
                                                  const std::filesystem::path& worktree);

// `commit_uncommitted_edits` with that look already taken (`status`, as `unsaved_edits_status`
// answered it), so a caller can run it beside other work; the same texts.
tolvane::Status commit_uncommitted_edits(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                         const std::string& name, const std::string& phase,
                                         const tolvane::Result<std::string>& status);

// `stash list --format=%gs`: the subjects, newest first, one per output line; an empty list when
// there are none. Errors: the runner's text, unchanged.
tolvane::Result<std::vector<std::string>> stash_subjects(const tolvane_git::ProjectGit& git,
                                                         const std::filesystem::path& worktree);

// Writes HEAD's version back at each of `paths` (relative, git's bytes) of the worktree with no
// git child, so no time limit can cut a file short: each is written whole beside its place and
// renamed over it (`write_tree_delta`, staged in `merge-staging` of the worktree's own repository
// folder), after checking that what stands there is what stood a moment before. The index is not
// touched. Answers each path left as it was, with why (HEAD holds no file there, it is a FIFO or
// such, it changed meanwhile, the write's error).
std::vector<std::pair<std::string, std::string>> put_heads_version_back(const tolvane_git::ProjectGit& git,
                                                                        const std::filesystem::path& worktree,
                                                                        const std::vector<std::string>& paths);

// Exactly 40 or 64 characters, each a hexadecimal digit of either case: a whole object id, which
// names one object and nothing else (no ref or abbreviation can make it read as another later).
bool is_object_id(std::string_view text);

// What the two commits of a delta hold at one of its paths, as the diff names them: git's mode on
// each side (0100644, 0100755, 0120000, 0160000; 0 where that side holds nothing there, or a
// folder) and the object id in hexadecimal.
struct DeltaEnds {
    std::uint32_t from_mode = 0;
    std::uint32_t to_mode = 0;
    std::string from_id{};
    std::string to_id{};
    bool operator==(const DeltaEnds&) const = default;
};

// The paths that differ between two commits.
struct TreeDelta {
    std::vector<std::string> changed{};  // every status but "D", in git's order
    std::vector<std::string> deleted{};  // status "D", in git's order
    // Only from `tree_delta_entries`, and only when both commits were named by their full ids: the
    // two ids the delta was made between, and what each holds at every path the diff named once,
    // so that a reader of those two commits can take the entries from here instead of reading
    // their trees. Empty otherwise.
    std::string from{};
    std::string to{};
    std::map<std::string, DeltaEnds, std::less<>> ends{};
    // All of `changed`, then all of `deleted`; views into this record.
    std::vector<std::string_view> paths() const;
    bool operator==(const TreeDelta&) const = default;
};

// `diff --name-status --no-renames -z <from> <to>` through `git.run` (the handle's repository),
// read as (status, path) pairs of the NUL-separated pieces (empty pieces dropped; a status
// without a path ends the reading). Errors: the runner's text, unchanged.
tolvane::Result<TreeDelta> tree_delta_paths(const tolvane_git::ProjectGit& git, const std::string& from,
                                            const std::string& to);

// The same paths from `diff --raw --no-abbrev --no-renames -z <from> <to>`, which names each
// path's two modes and ids beside its status: when `from` and `to` are full object ids, `from`,
// `to` and `ends` of the delta are filled too. Errors: the runner's text, unchanged.
tolvane::Result<TreeDelta> tree_delta_entries(const tolvane_git::ProjectGit& git, const std::string& from,
                                              const std::string& to);

// Clears what an interrupted merge, cherry-pick or replay left in the worktree, logging what it
// does under the session's `name`: returns at once (no log, no event) on a clean probe; otherwise
// quits the cherry-pick and the merge, puts HEAD's version back over every unmerged path
// (`put_heads_version_back`, each file whole; a path HEAD lacks keeps its conflict markers, with
// the warning "Left the conflict markers in '<path>' — could not restore it from HEAD: <why>")
// and then resets the index, checks the state again and submits "session_stale_merge_state_cleared"
// {merge_head, sequencer, unmerged_files, cleared}. Never fails; the caller goes on either way.
void clear_stale_merge_state(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                             const std::string& name);

}  // namespace sessions
