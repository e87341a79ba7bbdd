// The integrity run: the checks in their order, and the refusals of the Save and the Pull.
#include "sessions/integrity/run.h"

#include <array>

#include "sessions/integrity/anchors.h"
#include "sessions/integrity/baseline.h"
#include "sessions/integrity/head_on_branch.h"
#include "sessions/integrity/hidden_files.h"
#include "sessions/integrity/junk.h"
#include "sessions/integrity/operation_state.h"
#include "sessions/integrity/phantom_update.h"
#include "sessions/integrity/writability.h"
#include "sessions/merge_write.h"
#include "tolvane_git/locks.h"

namespace sessions::integrity {
namespace {

// The checks every run makes, then the ones only the UI command's run makes.
constexpr std::array<CheckFn, 4> REPOSITORY_CHECKS{operation_state::heal, head_on_branch::heal, hidden_files::heal,
                                                   anchors::heal};
constexpr std::array<CheckFn, 4> FOLDER_CHECKS{baseline::snapshot_home, junk::untrack, phantom_update::suppress,
                                               writability::advise};

// The first blocking entry: the HEAD check's, or the operation-state check's whose git failed.
struct Blocking {
    std::string detail;
    bool check_failed = false;  // a git failed: trying again in a moment may do
};
std::optional<Blocking> first_blocking(const SessionIntegrityReport& report) {
    for (const IntegrityCheck& entry : report.checks) {
        if (!entry.blocking || (entry.check != HEAD_ON_BRANCH && entry.check != OPERATION_STATE)) continue;
        std::string detail = entry.detail ? *entry.detail : std::string("this session needs attention");
        const bool check_failed = entry.check == OPERATION_STATE || head_on_branch::is_check_failure(detail);
        return Blocking{std::move(detail), check_failed};
    }
    return std::nullopt;
}

// What a killed write into the session left (its note stands: a Pull's merge, a resolution, the
// HEAD check's own move forward) goes back before any check judges the worktree: the HEAD check
// would read a moved HEAD's files beside the older HEAD as uncommitted changes and stop the Save.
// One small read when nothing was left; the worktree's lock only when a note stands.
void put_back_unfinished_write(const CheckContext& context) {
    const std::filesystem::path worktree(context.target.worktree);
    if (!sessions::merge_write_noted(worktree)) return;
    tolvane_git::PathLockGuard guard(tolvane_git::worktree_index_lock(worktree));
    // A put-back that fails keeps its note and is logged; the Save and the Pull try it again
    // under their own lock and stop there before they commit anything.
    (void)sessions::undo_interrupted_merge_write(context.git, worktree, context.target.name);
}

}  // namespace

SessionIntegrityReport verify_session_integrity(const SessionTarget& target,
                                                const std::optional<std::string>& fork_point,
                                                bool baseline_pending, bool repository_only) {
    CheckContext context = make_check_context(target, fork_point, baseline_pending);
    put_back_unfinished_write(context);
    for (const CheckFn check : REPOSITORY_CHECKS) check(context);
    if (repository_only) return std::move(context.report);
    for (const CheckFn check : FOLDER_CHECKS) check(context);
    return std::move(context.report);
}

std::optional<std::string> refusal_for_save(const SessionIntegrityReport& report, const std::string& name) {
    const auto blocking = first_blocking(report);
    if (!blocking) return std::nullopt;
    if (blocking->check_failed)
        return "Couldn't save session '" + name + "': " + blocking->detail +
               ". Nothing was published — Save again in a moment.";
    return "Couldn't save session '" + name + "': " + blocking->detail +
           ". Nothing was published — commit or discard the changes in the session and try again.";
}

std::optional<std::string> refusal_for_pull(const SessionIntegrityReport& report, const std::string& name) {
    const auto blocking = first_blocking(report);
    if (!blocking) return std::nullopt;
    if (blocking->check_failed)
        return "Couldn't update session '" + name + "': " + blocking->detail +
               ". Nothing was changed — Update again in a moment.";
    return "Couldn't update session '" + name + "': " + blocking->detail +
           ". Nothing was changed — commit or discard the changes in the session and try again.";
}

}  // namespace sessions::integrity
