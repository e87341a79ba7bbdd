// The anchor check: a fork point off the session's branch moves to where the branch left `main`.
#include "sessions/integrity/anchors.h"

#include <filesystem>
#include <string>
#include <utility>

#include "logging/logging.h"

namespace sessions::integrity::anchors {
namespace {

constexpr std::string_view ANCHORS_LOG_TARGET = "tolvane_desktop_lib::session_integrity::anchors";

// Whether the fork point lies on the branch's history. git's exit answers (a fork point it cannot
// read as a commit is not on it); a git that timed out, could not start or was killed answered
// nothing, and no re-anchoring may rest on that.
tolvane::Result<bool> fork_point_on_branch(const CheckContext& context, const std::string& fork_point,
                                           const std::string& tip) {
    const tolvane_git::Args args{"merge-base", "--is-ancestor", fork_point, tip};
    auto ran = context.git.report_in_worktree(std::filesystem::path(context.target.worktree), args);
    if (!ran) return tolvane::fail(std::move(ran).error());
    if (ran->code < 0) return tolvane::fail(tolvane_git::failure_text(args, *ran));
    return ran->success;
}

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
    if (!reads_as_option) {
        auto on_branch = fork_point_on_branch(context, fork_point, *tip);
        if (!on_branch) {
            logging::warn(ANCHORS_LOG_TARGET, "Couldn't check '" + logging::outside_value(name) +
                                                  "'s fork point: " + logging::outside_value(on_branch.error()));
            context.report.record(ANCHOR_INTEGRITY, IntegrityOutcome::surfaced,
                                  "Tolvane couldn't check where '" + name + "' branched from: " + on_branch.error());
            return;
        }
        if (*on_branch) {
            context.report.record(ANCHOR_INTEGRITY, IntegrityOutcome::noop);
            return;
        }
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

}  // namespace sessions::integrity::anchors
