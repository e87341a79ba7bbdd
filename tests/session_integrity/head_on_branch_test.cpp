// The HEAD check on real session worktrees: HEAD at, behind and ahead of the branch tip, on an
// unrelated branch, with uncommitted edits, and with the branch gone.
#include "sessions/integrity/head_on_branch.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session_integrity/session_repo.h"
#include "sessions/cut_short_git.h"
#include "sessions/integrity/run.h"
#include "sessions/merge_state.h"
#include "support/analytics_recorder.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace head_on_branch_test {

namespace fs = std::filesystem;
using integrity_fixture::SESSION_BRANCH;
using integrity_fixture::SessionRepo;
using sessions::integrity::IntegrityOutcome;

const std::string BRANCH_REF = std::string("refs/heads/") + SESSION_BRANCH;

// What a case expects after the check: HEAD's ref, the branch tip (by the commit's message) and
// the content of a.txt.
struct After {
    std::string head_ref;
    std::string tip_message;
    std::string file;
};

struct HeadCase {
    std::string name;
    std::function<void(SessionRepo&)> arrange;
    IntegrityOutcome outcome;
    std::optional<std::string> detail;
    bool blocking;
    After after;
    std::string log_fragment;  // empty: no repair line expected
};

std::string tip_message(const SessionRepo& repo) {
    return repo.workspace().git_dir({"log", "-1", "--format=%s", BRANCH_REF});
}

const std::string BLOCKED_PREFIX = "'S' is working outside its own history (";

TEST(HeadOnBranchCheck, PutsHeadBackOrBlocksAsTheTableSays) {
    const std::vector<HeadCase> cases = {
        {"on its branch", [](SessionRepo&) {}, IntegrityOutcome::noop, std::nullopt, false,
         {BRANCH_REF, "two", "two\n"}, ""},
        {"detached at the tip", [](SessionRepo& repo) { repo.git({"checkout", "-q", "--detach"}); },
         IntegrityOutcome::healed, "HEAD returned to session/x-abc123", false, {BRANCH_REF, "two", "two\n"},
         "(head: \"detached\", tip: "},
        {"detached behind the tip", [](SessionRepo& repo) { repo.git({"checkout", "-q", "--detach", "HEAD~1"}); },
         IntegrityOutcome::healed, "HEAD returned to session/x-abc123", false, {BRANCH_REF, "two", "two\n"},
         "(head: \"detached\", tip: "},
        {"detached ahead of the tip",
         [](SessionRepo& repo) {
             repo.git({"checkout", "-q", "--detach"});
             repo.commit_file("a.txt", "three\n", "three");
         },
         IntegrityOutcome::healed, "HEAD returned to session/x-abc123", false, {BRANCH_REF, "three", "three\n"},
         "(head: \"detached\", tip: "},
        {"on an unrelated branch",
         [](SessionRepo& repo) {
             repo.git({"checkout", "-q", "--orphan", "elsewhere"});
             repo.commit_file("a.txt", "elsewhere\n", "elsewhere");
         },
         IntegrityOutcome::surfaced,
         BLOCKED_PREFIX + "its history has diverged from the session's own); Tolvane left it alone", true,
         {"refs/heads/elsewhere", "two", "elsewhere\n"}, "(head: \"elsewhere\", tip: "},
        {"detached with an uncommitted edit",
         [](SessionRepo& repo) {
             repo.git({"checkout", "-q", "--detach", "HEAD~1"});
             testing_support::write_file(repo.worktree() / "a.txt", "edited\n");
         },
         IntegrityOutcome::surfaced,
         BLOCKED_PREFIX + "it has uncommitted changes); Tolvane left it alone", true, {"detached", "two", "edited\n"},
         ""},
        {"on another branch with only an untracked file",
         [](SessionRepo& repo) {
             repo.git({"checkout", "-q", "-b", "side"});
             testing_support::write_file(repo.worktree() / "new.txt", "new\n");
         },
         IntegrityOutcome::surfaced,
         BLOCKED_PREFIX + "it has uncommitted changes); Tolvane left it alone", true,
         {"refs/heads/side", "two", "two\n"}, ""},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.commit_file("a.txt", "one\n", "one");
        repo.commit_file("a.txt", "two\n", "two");
        c.arrange(repo);
        const std::string head_before = repo.git({"rev-parse", "HEAD"});
        testing_support::LogCapture logs(logging::Level::warn);
        testing_support::AnalyticsRecorder recorder;
        recorder.start();

        auto context = sessions::integrity::make_check_context(repo.target());
        sessions::integrity::head_on_branch::heal(context);

        ASSERT_EQ(context.report.checks.size(), 1u);
        const auto& entry = context.report.checks[0];
        EXPECT_EQ(entry.check, sessions::integrity::HEAD_ON_BRANCH);
        EXPECT_EQ(entry.outcome, c.outcome);
        EXPECT_EQ(entry.detail, c.detail);
        EXPECT_EQ(entry.blocking, c.blocking);
        EXPECT_EQ(repo.head_ref(), c.after.head_ref);
        EXPECT_EQ(tip_message(repo), c.after.tip_message);
        EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), c.after.file);
        if (c.blocking) {
            EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head_before);
        }
        if (c.log_fragment.empty()) {
            EXPECT_FALSE(logs.contains("had HEAD off its branch"));
        } else {
            EXPECT_TRUE(logs.contains("Session 'S' had HEAD off its branch " + c.log_fragment));
        }
        EXPECT_EQ(recorder.named("session_integrity").size(), c.outcome == IntegrityOutcome::noop ? 0u : 1u);
    }
}

// HEAD is judged by the full ref it names: a tag that shares the branch's name neither makes HEAD
// on the branch look off it (which would block the Save of a session with edits) nor, with git's
// ambiguity warnings switched off in the repository, makes HEAD on that tag look on the branch.
TEST(HeadOnBranchCheck, JudgesHeadByTheFullRefItNames) {
    struct NameCase {
        std::string name;
        std::function<void(SessionRepo&)> arrange;
        IntegrityOutcome outcome;
        std::optional<std::string> detail;
        std::string file;
        std::string log_fragment;  // empty: no repair line expected
    };
    const std::vector<NameCase> cases = {
        {"on its branch beside a tag of the same name, with an edit",
         [](SessionRepo& repo) {
             repo.git({"tag", SESSION_BRANCH});
             testing_support::write_file(repo.worktree() / "a.txt", "edited\n");
         },
         IntegrityOutcome::noop, std::nullopt, "edited\n", ""},
        {"on a tag of the branch's name, ambiguity warnings off",
         [](SessionRepo& repo) {
             repo.git({"config", "core.warnAmbiguousRefs", "false"});
             repo.git({"tag", SESSION_BRANCH});
             repo.git({"symbolic-ref", "HEAD", std::string("refs/tags/") + SESSION_BRANCH});
         },
         IntegrityOutcome::healed, "HEAD returned to session/x-abc123", "one\n",
         "(head: \"refs/tags/session/x-abc123\", tip: "},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.commit_file("a.txt", "one\n", "one");
        c.arrange(repo);
        testing_support::LogCapture logs(logging::Level::warn);

        auto context = sessions::integrity::make_check_context(repo.target());
        sessions::integrity::head_on_branch::heal(context);

        ASSERT_EQ(context.report.checks.size(), 1u);
        EXPECT_EQ(context.report.checks[0].outcome, c.outcome);
        EXPECT_EQ(context.report.checks[0].detail, c.detail);
        EXPECT_FALSE(context.report.checks[0].blocking);
        EXPECT_FALSE(sessions::integrity::refusal_for_save(context.report, "S").has_value());
        EXPECT_EQ(repo.head_ref(), BRANCH_REF);
        EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), c.file);
        if (c.log_fragment.empty()) {
            EXPECT_FALSE(logs.contains("had HEAD off its branch"));
        } else {
            EXPECT_TRUE(logs.contains("Session 'S' had HEAD off its branch " + c.log_fragment));
        }
    }
}

TEST(HeadOnBranchCheck, AMissingBranchIsSurfacedWithoutBlocking) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    repo.git({"checkout", "-q", "--detach"});
    repo.workspace().git_dir({"update-ref", "-d", BRANCH_REF});
    testing_support::LogCapture logs(logging::Level::warn);

    auto context = sessions::integrity::make_check_context(repo.target());
    sessions::integrity::head_on_branch::heal(context);

    ASSERT_EQ(context.report.checks.size(), 1u);
    EXPECT_EQ(context.report.checks[0].outcome, IntegrityOutcome::surfaced);
    EXPECT_EQ(context.report.checks[0].detail, std::optional<std::string>("Tolvane can't find 'S's own branch"));
    EXPECT_FALSE(context.report.checks[0].blocking);
    EXPECT_TRUE(logs.contains("Couldn't read 'S's branch tip: "));
    EXPECT_FALSE(sessions::integrity::refusal_for_save(context.report, "S").has_value());
}

// A branch name read from a saved record reaches git only inside a full ref: "-f" is not taken
// for checkout's option, which would leave HEAD detached while the check said it was back.
TEST(HeadOnBranchCheck, ABranchNamedLikeAnOptionIsCheckedOutByItsTip) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    repo.commit_file("a.txt", "two\n", "two");
    repo.workspace().git_dir({"update-ref", "refs/heads/-f", repo.git({"rev-parse", "HEAD"})});
    repo.git({"checkout", "-q", "--detach", "HEAD~1"});
    sessions::integrity::SessionTarget target = repo.target();
    target.branch = "-f";

    auto context = sessions::integrity::make_check_context(target);
    sessions::integrity::head_on_branch::heal(context);

    ASSERT_EQ(context.report.checks.size(), 1u);
    EXPECT_EQ(context.report.checks[0].outcome, IntegrityOutcome::healed);
    EXPECT_EQ(repo.head_ref(), "refs/heads/-f");
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "two\n");
}

// HEAD behind its tip comes forward without git writing the worktree: git's checkout, ended
// mid-write by the time limit on a slow disk, left a file cut short beside the older HEAD. Here the
// tip's files are all whole, the index is the tip's, and the commit before a Save finds nothing
// of the session's own to record.
TEST(HeadOnBranchCheck, AHeadBehindItsTipComesForwardWithEveryFileWhole) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    repo.commit_file("a.txt", "two, longer than one\n", "two");
    repo.commit_file("new/b.txt", "b\n", "b");
    repo.git({"checkout", "-q", "--detach", "HEAD~2"});
    {
        const session_fixture::CutShortGit slow_disk(repo.workspace().root(), "checkout --quiet", "a.txt", "tw");
        auto context = sessions::integrity::make_check_context(repo.target());
        sessions::integrity::head_on_branch::heal(context);
        ASSERT_EQ(context.report.checks.size(), 1u);
        EXPECT_EQ(context.report.checks[0].outcome, IntegrityOutcome::healed);
        EXPECT_FALSE(context.report.checks[0].blocking);
    }
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "two, longer than one\n");
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "new" / "b.txt"), "b\n");
    EXPECT_EQ(repo.head_ref(), BRANCH_REF);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");

    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    ASSERT_TRUE(sessions::commit_uncommitted_edits(git, repo.worktree(), "S", "saving").ok());
    EXPECT_EQ(tip_message(repo), "b");
}

// An ignored file where the tip has a file of its own: git's checkout wrote the tip's over it, and
// the user's file was gone. The move stops before anything is written, names the file in the log,
// and blocks; the file, HEAD and the worktree stay as they were.
TEST(HeadOnBranchCheck, AFileNoCommitHoldsStopsTheMoveForward) {
    SessionRepo repo;
    repo.commit_file(".gitignore", ".env\n", "ignore");
    const std::string behind = repo.git({"rev-parse", "HEAD"});
    testing_support::write_file(repo.worktree() / ".env", "the branch's settings\n");
    repo.git({"add", "-f", ".env"});
    repo.git({"commit", "-q", "-m", "env"});
    repo.git({"checkout", "-q", "--detach", behind});
    testing_support::write_file(repo.worktree() / ".env", "my own secret\n");
    ASSERT_EQ(repo.git({"status", "--porcelain"}), "");
    testing_support::LogCapture logs(logging::Level::warn);

    auto context = sessions::integrity::make_check_context(repo.target());
    sessions::integrity::head_on_branch::heal(context);

    ASSERT_EQ(context.report.checks.size(), 1u);
    EXPECT_EQ(context.report.checks[0].detail,
              BLOCKED_PREFIX + "Tolvane couldn't move it back); Tolvane left it alone");
    EXPECT_TRUE(context.report.checks[0].blocking);
    EXPECT_EQ(testing_support::read_file(repo.worktree() / ".env"), "my own secret\n");
    EXPECT_EQ(repo.head_ref(), "detached");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), behind);
    EXPECT_TRUE(logs.contains("Couldn't put 'S' back on its branch: moving it would replace files in the session "
                              "that Tolvane has no copy of: .env"));
}

// A run killed while it moved HEAD forward left some of the tip's files (each whole) beside the
// older HEAD and its note. The next integrity run puts them back before any check judges the
// worktree (else the HEAD check would read them as uncommitted changes and stop the Save), and
// the HEAD check then moves HEAD forward again.
TEST(HeadOnBranchCheck, AMoveForwardAKillLeftIsPutBackAndDoneAgainByTheNextRun) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    repo.commit_file("b.txt", "b one\n", "b one");
    const std::string behind = repo.git({"rev-parse", "HEAD"});
    repo.commit_file("a.txt", "two\n", "two");
    repo.commit_file("b.txt", "b two\n", "b two");
    const std::string tip = repo.tip();
    repo.git({"checkout", "-q", "--detach", behind});
    testing_support::write_file(fs::path(repo.git({"rev-parse", "--git-dir"})) / "tolvane-merge-write",
                                behind + "\n" + tip + "\n");
    testing_support::write_file(repo.worktree() / "a.txt", "two\n");
    ASSERT_NE(repo.git({"status", "--porcelain"}), "");

    const auto report = sessions::integrity::verify_session_integrity(repo.target(), std::nullopt, false, true);

    ASSERT_GE(report.checks.size(), 2u);
    EXPECT_EQ(report.checks[1].check, sessions::integrity::HEAD_ON_BRANCH);
    EXPECT_EQ(report.checks[1].outcome, IntegrityOutcome::healed);
    EXPECT_FALSE(sessions::integrity::refusal_for_save(report, "S").has_value());
    EXPECT_EQ(repo.head_ref(), BRANCH_REF);
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "two\n");
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "b.txt"), "b two\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(fs::path(repo.git({"rev-parse", "--git-dir"})) / "tolvane-merge-write"));
}

}  // namespace head_on_branch_test
}  // namespace
