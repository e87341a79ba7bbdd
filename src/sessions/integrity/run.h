// The integrity run: the eight checks against one session, in a fixed order, each recording one
// entry of the report; and the two refusals the Save and the Pull take from a report.
//
// Run order: "operation_state", "head_on_branch", "hidden_files", "anchor_integrity", then (not when
// `repository_only`) "baseline_pending", "junk_untracking", "phantom_update", "home_writability".
// The run never fails and never stops early: a check that meets a failure records it and the next
// one runs. No lock is held from one check to the next; each repair takes its own locks. Before
// the first check, what a killed write into the session left half written (the note of an
// unfinished merge write) is put back under the worktree's lock (`undo_interrupted_merge_write`),
// so that no check judges a half-written worktree.
//
// The Save and the Pull run it with `repository_only` (no fork point, no pending flag) before
// they take their own locks, and stop only on a blocking "head_on_branch" entry or a blocking
// "operation_state" entry (its probe's git failed), through `refusal_for_save` / `refusal_for_pull`.
//
// Thread-safety: blocks on git and on the folder snapshot; call it on a pool thread. Several runs
// on one session may overlap; the locks of the repairs serialise them.
#pragma once

#include <optional>
#include <string>

#include "sessions/integrity/report.h"

namespace sessions::integrity {

SessionIntegrityReport verify_session_integrity(const SessionTarget& target,
                                                const std::optional<std::string>& fork_point,
                                                bool baseline_pending, bool repository_only);

// The first blocking "head_on_branch" or "operation_state" entry as the Save's refusal: "Couldn't
// save session '<name>': <detail>. Nothing was published — commit or discard the changes in the
// session and try again."; none when there is no such entry. An entry without detail stands as
// "this session needs attention". An entry that says the check's git failed (every blocking
// "operation_state" entry does) ends instead with ". Nothing was published — Save again in a moment."
std::optional<std::string> refusal_for_save(const SessionIntegrityReport& report, const std::string& name);

// The same for the Pull: "Couldn't update session '<name>': <detail>. Nothing was changed — commit
// or discard the changes in the session and try again.", or for a failed git ". Nothing was
// changed — Update again in a moment."
std::optional<std::string> refusal_for_pull(const SessionIntegrityReport& report, const std::string& name);

}  // namespace sessions::integrity
