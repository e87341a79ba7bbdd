// The HEAD check: HEAD back on the session's branch where no commit is lost, else a blocking entry.
#include "session_integrity/head_on_branch.h"

#include <optional>
#include <utility>

#include "logging/logging.h"
#include "tolvane_git/locks.h"

namespace session_integrity::head_on_branch {
namespace {

// Makes sure a session worktree's HEAD names the session's branch, and puts it back when that
// drops no commit. A match is recorded as a noop without locking; otherwise the worktree's lock is
// taken, and HEAD, the branch tip and the status are read before anything is changed. An
// unreadable HEAD or tip is surfaced, while uncommitted changes, diverged histories and a failed
// repair become blocking entries.
constexpr std::string_view HEAD_CHECK_LOG_TARGET = "tolvane_desktop_lib::session_integrity::head_on_branch";

constexpr std::string_view REASON_UNCOMMITTED = "it has uncommitted changes";
constexpr std::string_view REASON_DIVERGED = "its history has diverged from the session's own";
constexpr std::string_view REASON_NOT_MOVED = "Tolvane couldn't move it back";

std::string blocking_text(const std::string& name, std::string_view reason) {
    return "'" + name + "' is working outside its own history (" + std::string(reason) + "); Tolvane left it alone";
}

// The branch HEAD is on; none when detached (the command fails) or it prints nothing.
std::optional<std::string> current_branch(const CheckContext& context) {
    // `--short` gives the name without `refs/heads/`, the form `heal` compares with the target's
    // branch.
    auto branch = context.git.run_in_worktree(context.target.worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (!branch || branch->empty()) return std::nullopt;
    return std::move(*branch);
}

// What putting HEAD back did: nothing to record yet (success), the repair's error, or a verdict
// that the histories forbid it.
struct Repair {
    // Must be tested before `result`, which still reads as success when the histories diverged.
    bool diverged = false;
    tolvane::Status result{};
};

// Decides by ancestry. With commits A-B-C, HEAD at B and the tip at C means a checkout; HEAD at C
// and the tip at B moves the branch up to C. If HEAD is at D, forked from A, neither contains the
// other and nothing is touched.
Repair put_head_back(const CheckContext& context, const std::string& head, const std::string& tip,
                     const std::string& branch_ref) {
    const std::filesystem::path worktree(context.target.worktree);
    // Same commit on both sides, so the index and files already fit and only HEAD's name changes.
    if (head == tip) return {false, point_head_at(context.git, worktree, branch_ref)};
    if (is_ancestor(context.git, worktree, head, tip)) {
        // The files have to move forward to the tip too; repointing HEAD alone would make the
        // older files look like uncommitted changes.
        auto checked_out = context.git.run_in_worktree(worktree, {"checkout", context.target.branch});
        if (!checked_out) return {false, tolvane::fail(std::move(checked_out).error())};
        return {};
    }
    if (is_ancestor(context.git, worktree, tip, head)) {
        // Passing `tip` as the expected old value makes git refuse if the branch has moved since
        // it was read. The branch takes the commits before HEAD is repointed, so if that second
        // step fails, a later run finds both equal.
        auto moved = context.git.run({"update-ref", branch_ref, head, tip});
        if (!moved) return {false, tolvane::fail(std::move(moved).error())};
        return {false, point_head_at(context.git, worktree, branch_ref)};
    }
    return {true, {}};
}

// Steps from reading HEAD to the recorded entry, under the worktree's lock.
void repair_locked(CheckContext& context, const std::optional<std::string>& on_branch) {
    const std::string& name = context.target.name;
    const std::filesystem::path worktree(context.target.worktree);
    const std::string branch_ref = "refs/heads/" + context.target.branch;
    auto head = context.git.run_in_worktree(worktree, {"rev-parse", "HEAD"});
    if (!head) {
        logging::warn(HEAD_CHECK_LOG_TARGET, "Couldn't read '" + name + "'s HEAD: " + head.error());
        context.report.record(HEAD_ON_BRANCH, IntegrityOutcome::surfaced,
                              "Tolvane can't tell where '" + name + "' is in its history");
        return;
    }
    auto tip = context.git.run({"rev-parse", branch_ref});
    if (!tip) {
        logging::warn(HEAD_CHECK_LOG_TARGET, "Couldn't read '" + name + "'s branch tip: " + tip.error());
        context.report.record(HEAD_ON_BRANCH, IntegrityOutcome::surfaced,
                              "Tolvane can't find '" + name + "'s own branch");
        return;
    }
    auto status = context.git.run_in_worktree(worktree, {"status", "--porcelain"});
    // A status that fails counts as uncommitted changes, so the repair goes ahead only on a
    // worktree known to be unchanged.
    if (!status || !status->empty()) {
        context.report.record_blocking(HEAD_ON_BRANCH, blocking_text(name, REASON_UNCOMMITTED));
        return;
    }
    logging::warn(HEAD_CHECK_LOG_TARGET, "Session '" + name + "' had HEAD off its branch (head: \"" +
                                             (on_branch ? logging::outside_value(*on_branch) : std::string("detached")) +
                                             "\", tip: " + *tip + "); repairing");
    const Repair repair = put_head_back(context, *head, *tip, branch_ref);
    if (repair.diverged) {
        context.report.record_blocking(HEAD_ON_BRANCH, blocking_text(name, REASON_DIVERGED));
    } else if (!repair.result) {
        logging::error(HEAD_CHECK_LOG_TARGET,
                       "Couldn't put '" + name + "' back on its branch: " + repair.result.error());
        context.report.record_blocking(HEAD_ON_BRANCH, blocking_text(name, REASON_NOT_MOVED));
    } else {
        context.report.record(HEAD_ON_BRANCH, IntegrityOutcome::healed, "HEAD returned to " + context.target.branch);
    }
}

}  // namespace

// Rewrites HEAD alone, not the index or files, so callers first make sure `ref` stands at the
// commit already checked out.
tolvane::Status point_head_at(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                              const std::string& ref) {
    auto pointed = git.run_in_worktree(worktree, {"symbolic-ref", "HEAD", ref});
    if (!pointed) return tolvane::fail(std::move(pointed).error());
    return {};
}

// A git error also gives false; if both directions fail, the result is the diverged verdict, which
// moves nothing.
bool is_ancestor(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree, const std::string& a,
                 const std::string& b) {
    return git.run_in_worktree(worktree, {"merge-base", "--is-ancestor", a, b}).ok();
}

void heal(CheckContext& context) {
    const auto on_branch = current_branch(context);
    if (on_branch && *on_branch == context.target.branch) {
        context.report.record(HEAD_ON_BRANCH, IntegrityOutcome::noop);
        return;
    }
    tolvane_git::PathLockGuard guard(tolvane_git::worktree_index_lock(context.target.worktree));
    repair_locked(context, on_branch);
}

}  // namespace session_integrity::head_on_branch
