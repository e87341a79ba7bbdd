// The integrity run: the checks in their order, and the refusals of the Save and the Pull.
#include "session_integrity/run.h"

#include <array>

#include "session_integrity/anchors.h"
#include "session_integrity/baseline.h"
#include "session_integrity/head_on_branch.h"
#include "session_integrity/hidden_files.h"
#include "session_integrity/junk.h"
#include "session_integrity/operation_state.h"
#include "session_integrity/phantom_update.h"
#include "session_integrity/writability.h"

namespace session_integrity {
namespace {

// The checks every run makes, then the ones only the UI command's run makes.
constexpr std::array<CheckFn, 4> REPOSITORY_CHECKS{operation_state::heal, head_on_branch::heal, hidden_files::heal,
                                                   anchors::heal};
// Run after the repository checks, and not at all when verify_session_integrity is called with
// repository_only.
constexpr std::array<CheckFn, 4> FOLDER_CHECKS{baseline::snapshot_home, junk::untrack, phantom_update::suppress,
                                               writability::advise};

// Only the head-on-branch check can refuse a Save or a Pull; a blocking entry from another check
// is passed over. The first match in report order wins. A blocking entry without a detail gets a
// general phrase, because returning nullopt would let the action go ahead.
std::optional<std::string> first_blocking_detail(const SessionIntegrityReport& report) {
    for (const IntegrityCheck& entry : report.checks)
        if (entry.check == HEAD_ON_BRANCH && entry.blocking)
            return entry.detail ? *entry.detail : std::string("this session needs attention");
    return std::nullopt;
}

}  // namespace

SessionIntegrityReport verify_session_integrity(const SessionTarget& target,
                                                const std::optional<std::string>& fork_point,
                                                bool baseline_pending, bool repository_only) {
    CheckContext context = make_check_context(target, fork_point, baseline_pending);
    // Nothing is tested between checks, so a blocking result does not stop the ones after it. It
    // takes effect later, when refusal_for_save or refusal_for_pull reads the report.
    for (const CheckFn check : REPOSITORY_CHECKS) check(context);
    // The report is a member of the context, not a local variable, so without the move this return
    // would copy it.
    if (repository_only) return std::move(context.report);
    for (const CheckFn check : FOLDER_CHECKS) check(context);
    return std::move(context.report);
}

std::optional<std::string> refusal_for_save(const SessionIntegrityReport& report, const std::string& name) {
    const auto detail = first_blocking_detail(report);
    if (!detail) return std::nullopt;
    // The detail text decides the advice: a check that could not be carried out may pass on a
    // second try, while any other detail asks the user to deal with the changes first.
    if (head_on_branch::is_check_failure(*detail))
        return "Couldn't save session '" + name + "': " + *detail + ". Nothing was published — Save again in a moment.";
    return "Couldn't save session '" + name + "': " + *detail +
           ". Nothing was published — commit or discard the changes in the session and try again.";
}

// Makes the same choice as refusal_for_save, worded for an update. A blocking entry without a
// detail in session demo gives a text starting "Couldn't update session 'demo': this session needs
// attention".
std::optional<std::string> refusal_for_pull(const SessionIntegrityReport& report, const std::string& name) {
    const auto detail = first_blocking_detail(report);
    if (!detail) return std::nullopt;
    if (head_on_branch::is_check_failure(*detail))
        return "Couldn't update session '" + name + "': " + *detail + ". Nothing was changed — Update again in a moment.";
    return "Couldn't update session '" + name + "': " + *detail +
           ". Nothing was changed — commit or discard the changes in the session and try again.";
}

}  // namespace session_integrity
