// A git that fails where an integrity check needs its answer: it exits otherwise than with the
// answer (the fake git's silent exit 128 and output-only failure), runs past its time limit, or
// cannot start. The HEAD check then blocks with git's own text and repairs nothing (before, a
// failed `symbolic-ref` read as a detached HEAD, a failed `status` as uncommitted changes, a failed
// ancestry test as diverged histories), and the Save and the Pull are refused asking to try again;
// so does the operation-state check whose leftover probe failed (before, "nothing left over"); the
// anchor check leaves the fork point alone. A detached HEAD (`symbolic-ref --quiet` ends 1 with
// no word) stays a verdict.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/git.h"
#include "session_integrity/session_repo.h"
#include "sessions/folder_and_session.h"
#include "sessions/integrity/anchors.h"
#include "sessions/integrity/head_on_branch.h"
#include "sessions/integrity/operation_state.h"
#include "sessions/integrity/run.h"
#include "sessions/save.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "tolvane_git/runner.h"

namespace {
namespace failed_git_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using integrity_fixture::SESSION_BRANCH;
using integrity_fixture::SessionRepo;
using sessions::integrity::IntegrityCheck;
using sessions::integrity::IntegrityOutcome;

const std::string BRANCH_REF = std::string("refs/heads/") + SESSION_BRANCH;

// The runner's git for the test's lifetime: the fake git with `settings`, or a program that is not
// there; the time limit shortened when asked.
class MisbehavingGit {
public:
    MisbehavingGit(const fs::path& scratch, const std::optional<std::string>& settings,
                   std::optional<std::chrono::milliseconds> limit) {
        const fs::path state = scratch / "fake-git";
        fs::create_directories(state);
        if (settings) {
            testing_support::write_file(state / "config", *settings);
            runtime::store_resolved_git(runtime::Resolved{
                testing_support::tests_dir() / "fakes" / "fake-git", {}, {{"FAKE_GIT_STATE", state.string()}}});
        } else {
            runtime::store_resolved_git(runtime::Resolved{scratch / "no-such-git", {}, {}});
        }
        if (limit) tolvane_git::set_git_time_limit(*limit);
    }
    ~MisbehavingGit() {
        runtime::store_resolved_git(std::nullopt);
        tolvane_git::set_git_time_limit(std::nullopt);
    }
    MisbehavingGit(const MisbehavingGit&) = delete;
    MisbehavingGit& operator=(const MisbehavingGit&) = delete;
};

struct FailedGitCase {
    std::string name;
    std::function<void(SessionRepo&)> arrange;     // where HEAD stands
    std::optional<std::string> settings;          // the fake git's; none: a git that cannot start
    std::optional<std::chrono::milliseconds> limit;
    std::function<std::string(const SessionRepo&)> error;  // git's text in the entry
    bool past_the_first_look = false;  // the "had HEAD off its branch" line comes before the failure
};

TEST(FailedGitInTheHeadCheck, BlocksWithGitsTextAndRepairsNothing) {
    const auto on_branch = [](SessionRepo&) {};
    const auto detached_behind = [](SessionRepo& repo) { repo.git({"checkout", "-q", "--detach", "HEAD~1"}); };
    const auto detached_at_tip = [](SessionRepo& repo) { repo.git({"checkout", "-q", "--detach"}); };
    const std::vector<FailedGitCase> cases{
        // Once only: the re-attaching `symbolic-ref` after it would have gone through.
        {"symbolic-ref ends 128 without a word", on_branch,
         "FAKE_GIT_ACTION=silent-128\nFAKE_GIT_ON=symbolic-ref\nFAKE_GIT_TIMES=1\n", std::nullopt,
         [](const SessionRepo&) { return "git symbolic-ref --quiet HEAD failed: no output from git process"; }},
        {"symbolic-ref ends 1 with output", on_branch, "FAKE_GIT_ACTION=stdout-fail\nFAKE_GIT_ON=symbolic-ref\n",
         std::nullopt, [](const SessionRepo&) { return "git symbolic-ref --quiet HEAD failed: stdout-only failure"; }},
        {"symbolic-ref runs past the time limit", on_branch, "FAKE_GIT_ACTION=sleep\nFAKE_GIT_ON=symbolic-ref\n",
         1s, [](const SessionRepo&) { return "git symbolic-ref --quiet HEAD timed out"; }},
        {"no git can start", on_branch, std::nullopt, std::nullopt,
         [](const SessionRepo&) { return "Failed to run git symbolic-ref --quiet HEAD: No such file or directory"; }},
        {"status fails with HEAD detached", detached_at_tip, "FAKE_GIT_ACTION=stdout-fail\nFAKE_GIT_ON=status\n",
         std::nullopt, [](const SessionRepo&) { return "git status --porcelain failed: stdout-only failure"; }},
        {"the ancestry test fails with HEAD behind", detached_behind,
         "FAKE_GIT_ACTION=silent-128\nFAKE_GIT_ON=merge-base\n", std::nullopt,
         [](const SessionRepo& repo) {
             return "git merge-base --is-ancestor " + repo.git({"rev-parse", "HEAD"}) + " " + repo.tip() +
                    " failed: no output from git process";
         },
         true},
    };
    for (const FailedGitCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.commit_file("a.txt", "one\n", "one");
        repo.commit_file("a.txt", "two\n", "two");
        c.arrange(repo);
        const std::string head_ref = repo.head_ref();
        const std::string head = repo.git({"rev-parse", "HEAD"});
        const std::string tip = repo.tip();
        const std::string error = c.error(repo);
        testing_support::LogCapture logs(logging::Level::warn);

        auto context = sessions::integrity::make_check_context(repo.target());
        {
            MisbehavingGit git(repo.workspace().root(), c.settings, c.limit);
            sessions::integrity::head_on_branch::heal(context);
        }

        const std::string detail = "Tolvane couldn't check where 'S' is in its history: " + error;
        EXPECT_EQ(context.report.checks,
                  (std::vector<IntegrityCheck>{{"head_on_branch", IntegrityOutcome::surfaced, detail, true}}));
        EXPECT_EQ(sessions::integrity::refusal_for_save(context.report, "S"),
                  "Couldn't save session 'S': " + detail + ". Nothing was published — Save again in a moment.");
        EXPECT_EQ(sessions::integrity::refusal_for_pull(context.report, "S"),
                  "Couldn't update session 'S': " + detail + ". Nothing was changed — Update again in a moment.");
        EXPECT_TRUE(logs.contains("Couldn't check where 'S' is in its history: " + error));
        EXPECT_EQ(logs.contains("had HEAD off its branch"), c.past_the_first_look);
        EXPECT_EQ(repo.head_ref(), head_ref);
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
        EXPECT_EQ(repo.tip(), tip);
    }
}

// The anchor check's ancestry test runs past its limit: no answer, so the fork point (which is on
// the branch) is not moved; it used to be re-anchored as if it lay off the branch.
TEST(FailedGitInTheAnchorCheck, ATimedOutAncestryTestMovesNoForkPoint) {
    SessionRepo repo;
    const std::string fork = repo.workspace().main_tip();
    repo.commit_file("a.txt", "a\n", "a turn");
    testing_support::LogCapture logs(logging::Level::warn);

    auto context = sessions::integrity::make_check_context(repo.target(), fork);
    {
        MisbehavingGit git(repo.workspace().root(), "FAKE_GIT_ACTION=sleep\nFAKE_GIT_ON=merge-base\n", 1s);
        sessions::integrity::anchors::heal(context);
    }

    const std::string error = "git merge-base --is-ancestor " + fork + " " + repo.tip() + " timed out";
    EXPECT_EQ(context.report.checks,
              (std::vector<IntegrityCheck>{{"anchor_integrity", IntegrityOutcome::surfaced,
                                            "Tolvane couldn't check where 'S' branched from: " + error, false}}));
    EXPECT_EQ(context.report.fork_point, std::nullopt);
    EXPECT_TRUE(logs.contains("Couldn't check 'S's fork point: " + error));
}

// The leftover probe of the operation-state check fails: that is no answer that nothing is left
// over. Before, it read as "nothing" (noop), the stopped merge was not cleared, and the Save
// committed the conflict markers as "Session changes" (a merge commit with the stale MERGE_HEAD)
// and wrote them into the folder. Now the entry is blocking with git's text and nothing is
// repaired on the guess.
TEST(FailedGitInTheOperationStateCheck, AProbeWhoseGitFailsBlocksAndRepairsNothing) {
    struct ProbeCase {
        std::string name;
        std::string settings;
        std::optional<std::chrono::milliseconds> limit;
        std::string error;
    };
    const std::vector<ProbeCase> cases{
        {"the sequencer's path ends 128 without a word", "FAKE_GIT_ACTION=silent-128\nFAKE_GIT_ON=rev-parse\n",
         std::nullopt, "git rev-parse --git-path sequencer failed: no output from git process"},
        {"the unmerged listing fails", "FAKE_GIT_ACTION=stdout-fail\nFAKE_GIT_ON=ls-files\n", std::nullopt,
         "git ls-files -u -z failed: stdout-only failure"},
        {"the unmerged listing runs past the time limit", "FAKE_GIT_ACTION=sleep\nFAKE_GIT_ON=ls-files\n", 1s,
         "git ls-files -u -z timed out"},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.start_conflicted_merge();
        const std::string conflicted = testing_support::read_file(repo.worktree() / "a.txt");
        testing_support::LogCapture logs(logging::Level::warn);

        auto context = sessions::integrity::make_check_context(repo.target());
        {
            MisbehavingGit git(repo.workspace().root(), c.settings, c.limit);
            sessions::integrity::operation_state::heal(context);
        }

        const std::string detail = "Tolvane couldn't check whether 'S' is carrying an unfinished merge: " + c.error;
        EXPECT_EQ(context.report.checks,
                  (std::vector<IntegrityCheck>{{"operation_state", IntegrityOutcome::surfaced, detail, true}}));
        EXPECT_EQ(sessions::integrity::refusal_for_save(context.report, "S"),
                  "Couldn't save session 'S': " + detail + ". Nothing was published — Save again in a moment.");
        EXPECT_EQ(sessions::integrity::refusal_for_pull(context.report, "S"),
                  "Couldn't update session 'S': " + detail + ". Nothing was changed — Update again in a moment.");
        EXPECT_TRUE(logs.contains("Couldn't check 'S' for an unfinished merge: " + c.error));
        EXPECT_TRUE(repo.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok);
        EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), conflicted);
    }
}

// Through the Save: a merge an agent left stopped on a conflict, and the probe's listing fails once.
// The Save stops asking to try again, the folder untouched; the next Save clears the merge and
// publishes the session's own version, no conflict marker and no commit of the other branch.
TEST(FailedGitInTheOperationStateCheck, TheSaveStopsRatherThanPublishAStoppedMergesMarkers) {
    session_fixture::FolderAndSession scene(session_fixture::Files{{"a.txt", "base\n"}, {"b.txt", "b\n"}});
    scene.fork();
    testing_support::write_file(scene.worktree / "a.txt", "ours\n");
    scene.turn();
    scene.session_git({"checkout", "-q", "-b", "other", "HEAD~1"});
    testing_support::write_file(scene.worktree / "a.txt", "theirs\n");
    const std::string theirs = scene.ws.commit_all(scene.worktree, "theirs");
    scene.session_git({"checkout", "-q", SESSION_BRANCH});
    ASSERT_FALSE(checkpoint_fixture::git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "merge", "-q",
                                          "other"},
                                         scene.worktree)
                     .ok);
    ASSERT_NE(testing_support::read_file(scene.worktree / "a.txt").find("<<<<<<<"), std::string::npos);
    {
        MisbehavingGit git(scene.ws.root(), "FAKE_GIT_ACTION=silent-128\nFAKE_GIT_ON=ls-files\nFAKE_GIT_TIMES=1\n",
                           std::nullopt);
        auto refused = sessions::apply_save(scene.target(), false, false);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(),
                  "Couldn't save session 'Fix': Tolvane couldn't check whether 'Fix' is carrying an unfinished merge: "
                  "git ls-files -u -z failed: no output from git process. Nothing was published — Save again in a "
                  "moment.");
    }
    EXPECT_EQ(testing_support::read_file(scene.ws.folder() / "a.txt"), "base\n");

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(testing_support::read_file(scene.ws.folder() / "a.txt"), "ours\n");
    EXPECT_FALSE(checkpoint_fixture::git({"merge-base", "--is-ancestor", theirs, "refs/heads/main"}, scene.worktree).ok);
}

}  // namespace failed_git_test
}  // namespace
