// The HEAD check on real session worktrees: HEAD at, behind and ahead of the branch tip, on an
// unrelated branch, with uncommitted edits, and with the branch gone.
#include "session_integrity/head_on_branch.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session_integrity/run.h"
#include "session_integrity/session_repo.h"
#include "support/analytics_recorder.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace head_on_branch_test {

using integrity_fixture::SESSION_BRANCH;
using integrity_fixture::SessionRepo;
using session_integrity::IntegrityOutcome;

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

        auto context = session_integrity::make_check_context(repo.target());
        session_integrity::head_on_branch::heal(context);

        ASSERT_EQ(context.report.checks.size(), 1u);
        const auto& entry = context.report.checks[0];
        EXPECT_EQ(entry.check, session_integrity::HEAD_ON_BRANCH);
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

        auto context = session_integrity::make_check_context(repo.target());
        session_integrity::head_on_branch::heal(context);

        ASSERT_EQ(context.report.checks.size(), 1u);
        EXPECT_EQ(context.report.checks[0].outcome, c.outcome);
        EXPECT_EQ(context.report.checks[0].detail, c.detail);
        EXPECT_FALSE(context.report.checks[0].blocking);
        EXPECT_FALSE(session_integrity::refusal_for_save(context.report, "S").has_value());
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

    auto context = session_integrity::make_check_context(repo.target());
    session_integrity::head_on_branch::heal(context);

    ASSERT_EQ(context.report.checks.size(), 1u);
    EXPECT_EQ(context.report.checks[0].outcome, IntegrityOutcome::surfaced);
    EXPECT_EQ(context.report.checks[0].detail, std::optional<std::string>("Tolvane can't find 'S's own branch"));
    EXPECT_FALSE(context.report.checks[0].blocking);
    EXPECT_TRUE(logs.contains("Couldn't read 'S's branch tip: "));
    EXPECT_FALSE(session_integrity::refusal_for_save(context.report, "S").has_value());
}

// A branch name read from a saved record reaches git only inside a full ref: "-f" is not taken
// for checkout's option, which would leave HEAD detached while the check said it was back.
TEST(HeadOnBranchCheck, ABranchNamedLikeAnOptionIsCheckedOutByItsTip) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    repo.commit_file("a.txt", "two\n", "two");
    repo.workspace().git_dir({"update-ref", "refs/heads/-f", repo.git({"rev-parse", "HEAD"})});
    repo.git({"checkout", "-q", "--detach", "HEAD~1"});
    session_integrity::SessionTarget target = repo.target();
    target.branch = "-f";

    auto context = session_integrity::make_check_context(target);
    session_integrity::head_on_branch::heal(context);

    ASSERT_EQ(context.report.checks.size(), 1u);
    EXPECT_EQ(context.report.checks[0].outcome, IntegrityOutcome::healed);
    EXPECT_EQ(repo.head_ref(), "refs/heads/-f");
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "two\n");
}

}  // namespace head_on_branch_test
}  // namespace
