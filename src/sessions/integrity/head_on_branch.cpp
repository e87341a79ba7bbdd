// The HEAD check: HEAD back on the session's branch where no commit is lost, else a blocking entry.
#include "sessions/integrity/head_on_branch.h"

#include <optional>
#include <utility>

#include "checkpoint/own_branch.h"
#include "logging/logging.h"
#include "sessions/merge_write.h"
#include "tolvane_git/locks.h"

namespace sessions::integrity::head_on_branch {
namespace {

constexpr std::string_view HEAD_CHECK_LOG_TARGET = "tolvane_desktop_lib::session_integrity::head_on_branch";

using checkpoint::REASON_DIVERGED;
using checkpoint::REASON_NOT_MOVED;
using checkpoint::REASON_UNCOMMITTED;

// The checkpoint refuses a HEAD off the branch with the same text.
std::string blocking_text(const std::string& name, std::string_view reason) {
    return checkpoint::outside_own_history(name, reason);
}

// What HEAD names: the full ref, or none when it is detached (`symbolic-ref --quiet` exits 1 and
// prints nothing) or names nothing; any other end of git (another exit code, output with the exit
// 1, a time-out, a git that cannot start) is the error, which is no verdict. The ref is compared
// whole: a short name can stand for a tag or another ref of the same name, and git shortens a
// branch beside such a namesake to "heads/<branch>".
tolvane::Result<std::optional<std::string>> current_ref(const CheckContext& context) {
    const tolvane_git::Args args{"symbolic-ref", "--quiet", "HEAD"};
    auto ran = context.git.report_in_worktree(context.target.worktree, args);
    if (!ran) return tolvane::fail(std::move(ran).error());
    if (ran->success) {
        const std::size_t end = ran->out.find_last_not_of(" \t\r\n");
        if (end == std::string::npos) return std::optional<std::string>{};
        return std::optional<std::string>{ran->out.substr(0, end + 1)};
    }
    if (ran->code == 1 && ran->out.empty() && ran->err.empty()) return std::optional<std::string>{};
    return tolvane::fail(tolvane_git::failure_text(args, *ran));
}

// A git that failed where the check needed its answer: blocking, with git's text, and nothing
// repaired on a guess.
void record_check_failed(CheckContext& context, const std::string& error) {
    const std::string& name = context.target.name;
    logging::warn(HEAD_CHECK_LOG_TARGET, "Couldn't check where '" + logging::outside_value(name) +
                                             "' is in its history: " + logging::outside_value(error));
    context.report.record_blocking(HEAD_ON_BRANCH, check_failed_text(name, error));
}

// How the log names what HEAD is on: a branch by its name, any other ref in full.
std::string shown_ref(const std::string& ref) {
    constexpr std::string_view heads = "refs/heads/";
    return logging::outside_value(ref.starts_with(heads) ? std::string_view(ref).substr(heads.size()) : ref);
}

// What putting HEAD back did: nothing to record yet (success), the repair's error, a verdict that
// the histories forbid it, or a failed git that answered neither way.
struct Repair {
    bool diverged = false;
    tolvane::Status result{};
    std::optional<std::string> check_failed{};
};

// HEAD behind the tip in a clean worktree: the tip's files written as the Pull writes its merge,
// each whole beside its place and renamed over it (git's checkout writes them in place, and one
// the time limit ended left a file cut short for the next "Session changes" commit to take as the
// session's work), the index made the tip's tree, then HEAD attached by the full ref (a branch
// name from a saved record never stands where git reads options). Until HEAD is back, the note of
// an unfinished write names HEAD and the tip: a run killed meanwhile is put back by the next
// integrity run, checkpoint, Save or Pull, so the tip's files never stand beside the older HEAD
// as changes of the session's own. A file neither commit holds (an ignored one where the tip has
// a file) stops it before anything is written.
tolvane::Status bring_forward(const CheckContext& context, const std::string& head, const std::string& tip,
                              const std::string& branch_ref) {
    const std::filesystem::path worktree(context.target.worktree);
    auto written = sessions::write_commit_into_session(context.git, worktree, head, tip,
                                                       [&] { return point_head_at(context.git, worktree, branch_ref); });
    if (written) return {};
    const sessions::SessionMergeFailure& failure = written.error();
    std::string error;
    switch (failure.kind) {
        case sessions::SessionMergeFailure::Kind::would_replace:
            error = "moving it would replace files in the session that Tolvane has no copy of: " +
                    sessions::merge_listed_paths(failure.paths);
            break;
        case sessions::SessionMergeFailure::Kind::changed_meanwhile:
            error = sessions::merge_listed_paths(failure.paths) +
                    " changed in the session while Tolvane was moving it, so Tolvane put its files back";
            break;
        case sessions::SessionMergeFailure::Kind::failed:
            error = failure.error;
            break;
    }
    if (!failure.undone) error += " (and couldn't put its files back yet; the next check puts them back)";
    return tolvane::fail(error);
}

Repair put_head_back(const CheckContext& context, const std::string& head, const std::string& tip,
                     const std::string& branch_ref) {
    const std::filesystem::path worktree(context.target.worktree);
    if (head == tip) return {false, point_head_at(context.git, worktree, branch_ref), std::nullopt};
    auto behind = is_ancestor(context.git, worktree, head, tip);
    if (!behind) return {false, {}, std::move(behind).error()};
    if (*behind) return {false, bring_forward(context, head, tip, branch_ref), std::nullopt};
    auto ahead = is_ancestor(context.git, worktree, tip, head);
    if (!ahead) return {false, {}, std::move(ahead).error()};
    if (*ahead) {
        auto moved = context.git.run({"update-ref", branch_ref, head, tip});
        if (!moved) return {false, tolvane::fail(std::move(moved).error()), std::nullopt};
        return {false, point_head_at(context.git, worktree, branch_ref), std::nullopt};
    }
    return {true, {}, std::nullopt};
}

// Steps from reading HEAD to the recorded entry, under the worktree's lock.
void repair_locked(CheckContext& context, const std::optional<std::string>& on_ref) {
    const std::string& name = context.target.name;
    const std::filesystem::path worktree(context.target.worktree);
    const std::string branch_ref = "refs/heads/" + context.target.branch;
    auto head = context.git.run_in_worktree(worktree, {"rev-parse", "HEAD"});
    if (!head) {
        logging::warn(HEAD_CHECK_LOG_TARGET, "Couldn't read '" + logging::outside_value(name) +
                                                 "'s HEAD: " + logging::outside_value(head.error()));
        context.report.record(HEAD_ON_BRANCH, IntegrityOutcome::surfaced,
                              "Tolvane can't tell where '" + name + "' is in its history");
        return;
    }
    auto tip = context.git.run({"rev-parse", branch_ref});
    if (!tip) {
        logging::warn(HEAD_CHECK_LOG_TARGET, "Couldn't read '" + logging::outside_value(name) +
                                                 "'s branch tip: " + logging::outside_value(tip.error()));
        context.report.record(HEAD_ON_BRANCH, IntegrityOutcome::surfaced,
                              "Tolvane can't find '" + name + "'s own branch");
        return;
    }
    auto status = context.git.run_in_worktree(worktree, {"status", "--porcelain"});
    if (!status) return record_check_failed(context, status.error());
    if (!status->empty()) {
        context.report.record_blocking(HEAD_ON_BRANCH, blocking_text(name, REASON_UNCOMMITTED));
        return;
    }
    logging::warn(HEAD_CHECK_LOG_TARGET, "Session '" + logging::outside_value(name) +
                                             "' had HEAD off its branch (head: \"" +
                                             (on_ref ? shown_ref(*on_ref) : std::string("detached")) +
                                             "\", tip: " + logging::outside_value(*tip) + "); repairing");
    const Repair repair = put_head_back(context, *head, *tip, branch_ref);
    if (repair.check_failed) {
        record_check_failed(context, *repair.check_failed);
    } else if (repair.diverged) {
        context.report.record_blocking(HEAD_ON_BRANCH, blocking_text(name, REASON_DIVERGED));
    } else if (!repair.result) {
        logging::error(HEAD_CHECK_LOG_TARGET, "Couldn't put '" + logging::outside_value(name) +
                                                  "' back on its branch: " +
                                                  logging::outside_value(repair.result.error()));
        context.report.record_blocking(HEAD_ON_BRANCH, blocking_text(name, REASON_NOT_MOVED));
    } else {
        context.report.record(HEAD_ON_BRANCH, IntegrityOutcome::healed, "HEAD returned to " + context.target.branch);
    }
}

}  // namespace

tolvane::Status point_head_at(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                              const std::string& ref) {
    auto pointed = git.run_in_worktree(worktree, {"symbolic-ref", "HEAD", ref});
    if (!pointed) return tolvane::fail(std::move(pointed).error());
    return {};
}

tolvane::Result<bool> is_ancestor(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                  const std::string& a, const std::string& b) {
    const tolvane_git::Args args{"merge-base", "--is-ancestor", a, b};
    auto ran = git.report_in_worktree(worktree, args);
    if (!ran) return tolvane::fail(std::move(ran).error());
    if (ran->success) return true;
    if (ran->code == 1 && ran->err.empty()) return false;
    return tolvane::fail(tolvane_git::failure_text(args, *ran));
}

std::string check_failed_text(const std::string& name, const std::string& error) {
    return "Tolvane couldn't check where '" + name + "' is in its history: " + error;
}

bool is_check_failure(const std::string& detail) { return detail.starts_with("Tolvane couldn't check where '"); }

void heal(CheckContext& context) {
    auto on_ref = current_ref(context);
    if (!on_ref) return record_check_failed(context, on_ref.error());
    if (*on_ref && **on_ref == "refs/heads/" + context.target.branch) {
        context.report.record(HEAD_ON_BRANCH, IntegrityOutcome::noop);
        return;
    }
    tolvane_git::PathLockGuard guard(tolvane_git::worktree_index_lock(context.target.worktree));
    repair_locked(context, *on_ref);
}

}  // namespace sessions::integrity::head_on_branch
