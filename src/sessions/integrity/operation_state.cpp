// The operation-state check: leftovers of an interrupted merge or Pull, cleared and restored.
#include "sessions/integrity/operation_state.h"

#include <string>
#include <utility>

#include "logging/logging.h"
#include "sessions/merge_state.h"
#include "sessions/pull.h"
#include "tolvane_git/locks.h"

namespace sessions::integrity::operation_state {
namespace {

// Looks for leftovers of an interrupted merge or Pull in a session's worktree and repairs them.
// `heal` reads the merge state and counts the set-aside stashes without a lock, and leaves early
// when there is nothing to do or no answer. Otherwise it takes the worktree's lock, clears the
// merge state, restores the stashes and reads both again. The second reading chooses the entry;
// the first survives only as the text of a `healed` one.
constexpr std::string_view OPERATION_STATE_LOG_TARGET = "tolvane_desktop_lib::session_integrity::operation_state";

std::string true_false(bool value) { return value ? "true" : "false"; }

// An unlisted stash reads as "unknown", never as 0. A merge head with two unmerged paths and one
// stash gives "merge: true, sequencer: false, unmerged: 2, stranded stashes: 1".
std::string described(const sessions::LeftoverOperationState& state, const std::optional<std::size_t>& stashes) {
    return "merge: " + true_false(state.merge_head) + ", sequencer: " + true_false(state.sequencer) +
           ", unmerged: " + std::to_string(state.unmerged.size()) +
           ", stranded stashes: " + (stashes ? std::to_string(*stashes) : std::string("unknown"));
}

// The entry after the repair, the first case that applies.
void record_after_repair(CheckContext& context, const sessions::LeftoverOperationState& left,
                         const std::optional<std::size_t>& stashes, const std::string& before) {
    const std::string& name = context.target.name;
    // The order of the cases matters: a merge state that is still there outranks whatever the
    // stashes say, and the empty count has to be ruled out before `*stashes` is read.
    if (!left.clean()) {
        context.report.record(OPERATION_STATE, IntegrityOutcome::surfaced,
                              "'" + name + "' is still carrying an unfinished merge Tolvane couldn't clear");
    } else if (!stashes) {
        context.report.record(OPERATION_STATE, IntegrityOutcome::surfaced,
                              "Tolvane cleared what '" + name +
                                  "' was stuck on but couldn't confirm its unsaved work was restored");
    } else if (*stashes > 0) {
        context.report.record(OPERATION_STATE, IntegrityOutcome::surfaced,
                              "'" + name + "' has unsaved work set aside in " + std::to_string(*stashes) +
                                  " stash entr" + (*stashes == 1 ? "y" : "ies") +
                                  " Tolvane couldn't restore — it will come back on the next Update");
    } else {
        // Reached only with a clean state and a known count of zero; `before` tells what was
        // found, not what is left.
        context.report.record(OPERATION_STATE, IntegrityOutcome::healed, before);
    }
}

// A leftover probe whose git failed: no answer either way, so no repair on a guess (a merge state
// taken for none was committed with its conflict markers by the Save's "Session changes" and
// written into the folder) and a blocking entry with git's text, on which the Save and the Pull
// stop and ask to try again.
void record_probe_failed(CheckContext& context, const std::string& error) {
    const std::string& name = context.target.name;
    logging::warn(OPERATION_STATE_LOG_TARGET, "Couldn't check '" + logging::outside_value(name) +
                                                  "' for an unfinished merge: " + logging::outside_value(error));
    context.report.record_blocking(OPERATION_STATE, probe_failed_text(name, error));
}

}  // namespace

std::string probe_failed_text(const std::string& name, const std::string& error) {
    return "Tolvane couldn't check whether '" + name + "' is carrying an unfinished merge: " + error;
}

std::optional<std::size_t> stranded_stash_count(const tolvane_git::ProjectGit& git,
                                                const std::filesystem::path& worktree) {
    auto subjects = sessions::stash_subjects(git, worktree);
    // No answer must stay apart from zero, because `heal` takes zero with a clean state as nothing
    // to do.
    if (!subjects) return std::nullopt;
    std::size_t count = 0;
    // The marker may stand anywhere in the subject, and a subject counts once however often it
    // holds it.
    for (const std::string& subject : *subjects)
        if (subject.find(sessions::PRE_PULL_STASH_MARKER) != std::string::npos) ++count;
    return count;
}

void heal(CheckContext& context) {
    const std::filesystem::path worktree(context.target.worktree);
    const std::string& name = context.target.name;
    const auto read = sessions::read_leftover_operation_state(context.git, worktree);
    if (!read) return record_probe_failed(context, read.error());
    const sessions::LeftoverOperationState& found = *read;
    const auto stashes = stranded_stash_count(context.git, worktree);
    // A clean state ends here unless stashes are waiting: with a count of 2 it falls through to
    // the repair. An unclean state goes on to the repair even when the count is unknown.
    if (found.clean()) {
        if (!stashes) {
            logging::warn(OPERATION_STATE_LOG_TARGET,
                          "Couldn't read '" + logging::outside_value(name) + "'s stash entries; reporting unknown");
            context.report.record(OPERATION_STATE, IntegrityOutcome::surfaced,
                                  "Tolvane couldn't check whether '" + name + "' has unsaved work set aside");
            return;
        }
        if (*stashes == 0) {
            context.report.record(OPERATION_STATE, IntegrityOutcome::noop);
            return;
        }
    }
    const std::string before = described(found, stashes);
    // Held until the function returns, so the second reading and the entry describe the worktree
    // before another holder of this lock can change it.
    tolvane_git::PathLockGuard guard(tolvane_git::worktree_index_lock(worktree));
    // The merge state goes first: git refuses to apply a stash while the index has unmerged
    // entries.
    sessions::clear_stale_merge_state(context.git, worktree, name);
    sessions::recover_stranded_pull_stash(context.git, worktree, name);
    // Success is judged by reading the state and the stashes afresh, not by what the two repair
    // calls answer.
    const auto left = sessions::read_leftover_operation_state(context.git, worktree);
    if (!left) return record_probe_failed(context, left.error());
    const auto stashes_left = stranded_stash_count(context.git, worktree);
    record_after_repair(context, *left, stashes_left, before);
}

}  // namespace sessions::integrity::operation_state
