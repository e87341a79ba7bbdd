// The anchor check: a fork point off the session's branch moves to where the branch left `main`.
#include "session_integrity/anchors.h"

#include <filesystem>
#include <string>
#include <utility>

#include "logging/logging.h"

namespace session_integrity::anchors {
namespace {

constexpr std::string_view ANCHORS_LOG_TARGET = "tolvane_desktop_lib::session_integrity::anchors";

}  // namespace

void heal(CheckContext& context) {
    const std::string& name = context.target.name;
    auto tip = context.git.run({"rev-parse", "refs/heads/" + context.target.branch});
    if (!tip) {
        context.report.record(ANCHOR_INTEGRITY, IntegrityOutcome::surfaced,
                              "Tolvane can't read where '" + name + "' is in its history");
        return;
    }
    if (!context.fork_point || *context.fork_point == *tip) {
        context.report.record(ANCHOR_INTEGRITY, IntegrityOutcome::noop);
        return;
    }
    const std::string& fork_point = *context.fork_point;
    // The recorded fork point comes from a saved file: one that git would read as an option is no
    // commit id, so it is judged off the branch without asking git.
    const bool reads_as_option = fork_point.starts_with('-');
    if (!reads_as_option && context.git.run_in_worktree(std::filesystem::path(context.target.worktree),
                                                        {"merge-base", "--is-ancestor", fork_point, *tip})) {
        context.report.record(ANCHOR_INTEGRITY, IntegrityOutcome::noop);
        return;
    }
    auto fork_base = context.git.run({"merge-base", context.target.branch, "refs/heads/main"});
    if (!fork_base || fork_base->empty()) {
        context.report.record(ANCHOR_INTEGRITY, IntegrityOutcome::surfaced,
                              "Tolvane can't work out where '" + name + "' branched from");
        return;
    }
    logging::warn(ANCHORS_LOG_TARGET, "Session '" + logging::outside_value(name) +
                                          "' had a fork point that is not on its branch (\"" +
                                          logging::outside_value(fork_point) + "\"); re-anchoring at " + *fork_base);
    context.report.fork_point = std::move(*fork_base);
    context.report.record(ANCHOR_INTEGRITY, IntegrityOutcome::healed, "re-anchored the fork point");
}

}  // namespace session_integrity::anchors
