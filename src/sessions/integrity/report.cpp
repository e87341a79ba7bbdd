// The integrity report: entries, its JSON and the analytics event of every entry that is not noop.
#include "sessions/integrity/report.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "analytics/analytics.h"

namespace sessions::integrity {

// Builds the context a run hands to its checks, collects their entries and turns the finished
// report into JSON. Entries are appended in the order they are recorded, and the JSON keeps that
// order. The outcome names here serve both the analytics event and the JSON, so changing one
// changes both.
std::string_view outcome_name(IntegrityOutcome outcome) {
    switch (outcome) {
        case IntegrityOutcome::noop: return "noop";
        case IntegrityOutcome::healed: return "healed";
        case IntegrityOutcome::surfaced: return "surfaced";
    }
    return "noop";
}

void SessionIntegrityReport::record(std::string_view check, IntegrityOutcome outcome,
                                    std::optional<std::string> detail) {
    // Only ever set, so a later `noop` or `surfaced` entry doesn't take it back.
    if (outcome == IntegrityOutcome::healed) healed = true;
    if (outcome != IntegrityOutcome::noop) {
        // The detail stays out of the event, as it can carry session names and git's error text.
        nlohmann::json properties{{"check", std::string(check)}, {"outcome", std::string(outcome_name(outcome))}};
        analytics::submit(analytics::command::Capture{"session_integrity", std::move(properties)});
    }
    // `check` is kept as a view, so its text must outlive the report; the name constants do.
    checks.push_back(IntegrityCheck{check, outcome, std::move(detail), false});
}

void SessionIntegrityReport::record_blocking(std::string_view check, std::optional<std::string> detail) {
    record(check, IntegrityOutcome::surfaced, std::move(detail));
    // `record` has just appended the entry, so `back()` is that one. The event is already
    // submitted by then and says only "surfaced".
    checks.back().blocking = true;
}

nlohmann::ordered_json to_json(const SessionIntegrityReport& report) {
    // Made an array explicitly, so a report without entries gives `[]` and not `null`.
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const IntegrityCheck& entry : report.checks) {
        nlohmann::ordered_json one;
        one["check"] = std::string(entry.check);
        one["outcome"] = std::string(outcome_name(entry.outcome));
        one["detail"] = entry.detail ? nlohmann::ordered_json(*entry.detail) : nlohmann::ordered_json(nullptr);
        one["blocking"] = entry.blocking;
        entries.push_back(std::move(one));
    }
    nlohmann::ordered_json out;
    out["checks"] = std::move(entries);
    out["healed"] = report.healed;
    out["fork_point"] = report.fork_point ? nlohmann::ordered_json(*report.fork_point) : nlohmann::ordered_json(nullptr);
    out["baseline_cleared"] = report.baseline_cleared;
    return out;
}

CheckContext make_check_context(SessionTarget target, std::optional<std::string> fork_point, bool baseline_pending) {
    CheckContext context;
    // The handle copies from `target` and so must be made before the next line moves `target`
    // away.
    context.git = tolvane_git::ProjectGit{target.gitdir, std::filesystem::path(target.home)};
    context.target = std::move(target);
    context.fork_point = std::move(fork_point);
    context.baseline_pending = baseline_pending;
    return context;
}

}  // namespace sessions::integrity
