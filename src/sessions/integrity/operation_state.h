// The first check of the integrity run, "operation_state": what an interrupted merge, cherry-pick
// or Pull left in the session's worktree (merge state, a replay sequencer, unmerged index entries,
// stash entries a Pull made of the session's unsaved work and never restored). It clears and
// restores them with the Pull's own recovery steps, under the worktree's index lock, and records
// one entry: `noop` (nothing left over and no pre-pull stash), `healed` with the state it found
// ("merge: <bool>, sequencer: <bool>, unmerged: <n>, stranded stashes: <n|unknown>"), or
// `surfaced` with one of:
//   "Tolvane couldn't check whether '<name>' has unsaved work set aside"       (stash list unreadable)
//   "'<name>' is still carrying an unfinished merge Tolvane couldn't clear"
//   "Tolvane cleared what '<name>' was stuck on but couldn't confirm its unsaved work was restored"
//   "'<name>' has unsaved work set aside in <n> stash entr(y|ies) Tolvane couldn't restore — it will
//    come back on the next Update"
// A probe whose git failed (timed out, could not start, ended otherwise than with its answer), before
// or after the repair, is no answer: nothing is repaired on it, and the entry is blocking, with
//   "Tolvane couldn't check whether '<name>' is carrying an unfinished merge: <git's error>"
// (logged at warning level), on which the Save and the Pull stop.
//
// Thread-safety: runs on the run's pool thread; takes the worktree's lock only to repair.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "sessions/integrity/report.h"
#include "tolvane_git/runner.h"

namespace sessions::integrity::operation_state {

// How many stash subjects of the worktree contain "tolvane: pre-pull drafts"; none when the
// stash cannot be listed.
std::optional<std::size_t> stranded_stash_count(const tolvane_git::ProjectGit& git,
                                                const std::filesystem::path& worktree);

// The blocking detail of a probe whose git failed.
std::string probe_failed_text(const std::string& name, const std::string& error);

// Records one "operation_state" entry.
void heal(CheckContext& context);

}  // namespace sessions::integrity::operation_state
