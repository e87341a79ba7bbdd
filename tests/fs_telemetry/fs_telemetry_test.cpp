// File-system telemetry: the error classes, the once-per-signature failure report and its
// properties, the reports sent every time, and the retry schedule with an injected sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fs_telemetry/fs_telemetry.h"
#include "support/analytics_recorder.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using fs_telemetry::classify_errno;

// Matching is by text found anywhere in the message and is case sensitive: `permission denied` in
// lower case falls through to `other`, as does an empty string. The order of the rows matters. The
// first two cases also contain `Permission denied`, which alone gives `EACCES`, yet they must
// answer `unreadable`, so the texts about reading a file have to be tried before the plain system
// texts.
TEST(ClassifyErrno, FirstRowFoundAnywhereWins) {
    struct Case {
        std::string error;
        std::string errno_class;
    };
    // Three different system texts share `EIO`: the input/output error and both wordings for a
    // missing device.
    const Case cases[] = {
        {"error reading file for hashing: Permission denied", "unreadable"},
        {"failed to read file into stream: Permission denied (os error 13)", "unreadable"},
        {"snapshot: open a/b: Operation not permitted (os error 1)", "EPERM"},
        {"Resource deadlock avoided (os error 35)", "EDEADLK"},
        {"write probe of /w/x: Permission denied (os error 13)", "EACCES"},
        {"stat /w/x: No such file or directory (os error 2)", "ENOENT"},
        {"read /w/x: Input/output error (os error 5)", "EIO"},
        {"Device not configured (os error 6)", "EIO"},
        {"open /w/x: No such device or address (os error 6)", "EIO"},
        {"permission denied", "other"},
        {"input/output error", "other"},
        {"disk full", "other"},
        {"", "other"},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_errno(c.error), c.errno_class) << c.error;
}

// Transient means the class is `EPERM`, `EDEADLK` or `EIO`. The test goes by class, not by a
// search of its own: the message about reading a file into a stream ends in `Input/output error`,
// but it classifies as `unreadable` first and so is not retried.
TEST(ClassifyErrno, StandardTransientTestTakesThreeClasses) {
    EXPECT_TRUE(fs_telemetry::is_transient("x: Operation not permitted"));
    EXPECT_TRUE(fs_telemetry::is_transient("x: Resource deadlock avoided"));
    EXPECT_TRUE(fs_telemetry::is_transient("x: Input/output error"));
    EXPECT_TRUE(fs_telemetry::is_transient("x: No such device or address"));
    EXPECT_FALSE(fs_telemetry::is_transient("x: Permission denied"));
    EXPECT_FALSE(fs_telemetry::is_transient("x: No such file or directory"));
    EXPECT_FALSE(fs_telemetry::is_transient("failed to read file into stream: Input/output error"));
    EXPECT_FALSE(fs_telemetry::is_transient("other"));
}

// The recorder is started before each test body, so reports made there can be read back by event
// name. `home_` is declared first, hence built before `recorder_` and destroyed after it.
class Reports : public ::testing::Test {
protected:
    void SetUp() override { recorder_.start(); }

    testing_support::TempHome home_;
    testing_support::AnalyticsRecorder recorder_;
};

// A session worktree path with no cloud folder in it, so reports made with it are expected to
// carry `cloud_kind` `none` and `is_home` false.
const char* SESSION_PATH = "/home/u/.local/share/com.tolvane.desktop/accounts/u1/data/workspaces/6cc129dd/"
                           "sessions/session-1/src/a.txt";

TEST_F(Reports, OneEventPerFailureSignature) {
    // Same operation, class, label, home flag and outcome: one event, whatever the path and text.
    fs_telemetry::report_workspace_fs_outcome("save", "/home/u/Dropbox/w/a.txt",
                                              "write a.txt: Input/output error (os error 5)", "failed");
    // Path and wording differ from the first call, but both reduce to save, `EIO`, dropbox, home
    // and failed, so this call must add no event.
    fs_telemetry::report_workspace_fs_outcome("save", "/home/u/Dropbox/other/b.txt",
                                              "rename b.txt: Input/output error", "failed");
    auto events = recorder_.named("workspace_fs_error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].properties["operation"], "save");
    EXPECT_EQ(events[0].properties["errno_class"], "EIO");
    EXPECT_EQ(events[0].properties["cloud_kind"], "dropbox");
    EXPECT_EQ(events[0].properties["is_home"], true);
    EXPECT_EQ(events[0].properties["outcome"], "failed");
    // Neither the path nor the error text leaves.
    EXPECT_EQ(events[0].properties.dump().find("a.txt"), std::string::npos);

    // Another outcome, or the same failure in a session worktree, is another signature.
    fs_telemetry::report_workspace_fs_outcome("save", "/home/u/Dropbox/w/a.txt", "Input/output error",
                                              "readonly_dir");
    fs_telemetry::report_workspace_fs_outcome("save", "/home/u/Dropbox/workspaces/6cc129dd/sessions/session-2",
                                              "Input/output error", "failed");
    // `events` still holds the earlier result, so it is read again: one event from before plus the
    // two new signatures makes three.
    events = recorder_.named("workspace_fs_error");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].properties["outcome"], "readonly_dir");
    EXPECT_EQ(events[2].properties["is_home"], false);

    fs_telemetry::report_workspace_fs_outcome("snapshot", SESSION_PATH, "Permission denied", "failed");
    events = recorder_.named("workspace_fs_error");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].properties["cloud_kind"], "none");
    EXPECT_EQ(events[3].properties["is_home"], false);
    EXPECT_EQ(events[3].properties["errno_class"], "EACCES");
}

// Each report is made twice with identical arguments and must arrive twice. This is the opposite
// of the failure report, where a repeated signature is dropped.
TEST_F(Reports, RecoveryAndPrewarmAreSentEveryTime) {
    const char* drive = "/Users/a/Library/CloudStorage/GoogleDrive-a@b.c/My Drive/w";
    for (int i = 0; i < 2; ++i) {
        fs_telemetry::report_workspace_fs_recovered("create_session", drive, 2, "Operation not permitted");
        fs_telemetry::report_snapshot_prewarm(drive, 12, 340, 16);
    }
    auto recovered = recorder_.named("workspace_fs_recovered");
    ASSERT_EQ(recovered.size(), 2u);
    EXPECT_EQ(recovered[0].properties["operation"], "create_session");
    EXPECT_EQ(recovered[0].properties["errno_class"], "EPERM");
    EXPECT_EQ(recovered[0].properties["cloud_kind"], "google_drive");
    EXPECT_EQ(recovered[0].properties["is_home"], true);
    EXPECT_EQ(recovered[0].properties["attempts"], 2);
    // The JSON library compares numbers by value across signed and unsigned types, so the equality
    // check above would pass for either; the stored type needs its own check.
    EXPECT_TRUE(recovered[0].properties["attempts"].is_number_unsigned());

    auto prewarm = recorder_.named("snapshot_prewarm");
    ASSERT_EQ(prewarm.size(), 2u);
    EXPECT_EQ(prewarm[0].properties["cloud_kind"], "google_drive");
    EXPECT_EQ(prewarm[0].properties["file_count"], 12);
    EXPECT_EQ(prewarm[0].properties["duration_ms"], 340);
    EXPECT_EQ(prewarm[0].properties["threads"], 16);
    // A prewarm event has no `operation` key at all, rather than an empty or null one.
    EXPECT_EQ(prewarm[0].properties.find("operation"), prewarm[0].properties.end());
}

// An operation that fails with the given texts in turn, then succeeds with 42.
struct Scripted {
    std::vector<std::string> failures;
    int calls = 0;
    tolvane::Result<int> operator()() {
        // The call is counted before its result is chosen, and the old count picks the failure.
        // With one scripted failure, call 0 fails with it and call 1 returns 42.
        const int at = calls++;
        if (at < static_cast<int>(failures.size())) return tolvane::fail(failures[at]);
        return 42;
    }
};

// What one run leaves behind: the retry outcome, the pauses asked for in order, and how often the
// operation was really called, which lets a test check `attempts` against an independent count.
struct RetryRun {
    fs_telemetry::RetryOutcome<tolvane::Result<int>> outcome;
    std::vector<std::chrono::milliseconds> sleeps;
    int calls;
};

// Runs the scripted operation under the real transient test, but with a sleep that only records
// the pause, so the tests take no real time.
RetryRun run_retry(std::uint32_t limit, std::vector<std::string> failures) {
    Scripted op{std::move(failures)};
    std::vector<std::chrono::milliseconds> sleeps;
    // The lambda holds `op` by reference. Were `op` itself passed by value, the calls would be
    // counted in a copy and `op.calls` would stay 0 here.
    auto outcome = fs_telemetry::retry_transient(
        limit, [&op] { return op(); }, fs_telemetry::is_transient,
        [&sleeps](std::chrono::milliseconds pause) { sleeps.push_back(pause); });
    return RetryRun{std::move(outcome), std::move(sleeps), op.calls};
}

// The limit counts attempts, not retries: four attempts have three pauses between them and none
// after the last. The final error is the result, and the one before it is kept as
// `previous_error`.
TEST(RetryTransient, PassingErrorsAreRetriedWithGrowingPauses) {
    auto run = run_retry(4, {"EIO 1: Input/output error", "EIO 2: Input/output error",
                             "EIO 3: Input/output error", "EIO 4: Input/output error"});
    EXPECT_EQ(run.calls, 4);
    EXPECT_EQ(run.outcome.attempts, 4u);
    ASSERT_FALSE(run.outcome.result.ok());
    EXPECT_EQ(run.outcome.result.error(), "EIO 4: Input/output error");
    EXPECT_EQ(run.outcome.previous_error, "EIO 3: Input/output error");
    EXPECT_EQ(run.sleeps, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms}));
}

// An error that is not transient ends the run without a pause, even with three attempts still
// allowed. With no earlier failure, `previous_error` is empty.
TEST(RetryTransient, LastingErrorStopsAtOnce) {
    auto run = run_retry(4, {"stat: No such file or directory"});
    EXPECT_EQ(run.calls, 1);
    EXPECT_EQ(run.outcome.attempts, 1u);
    ASSERT_FALSE(run.outcome.result.ok());
    EXPECT_EQ(run.outcome.previous_error, std::nullopt);
    EXPECT_TRUE(run.sleeps.empty());

    // A lasting error after a passing one ends the run with the passing one as the previous.
    run = run_retry(4, {"Resource deadlock avoided", "Permission denied"});
    EXPECT_EQ(run.outcome.attempts, 2u);
    EXPECT_EQ(run.outcome.result.error(), "Permission denied");
    EXPECT_EQ(run.outcome.previous_error, "Resource deadlock avoided");
}

// On success `previous_error` still holds the failure that was overcome, so a caller can tell a
// recovery from a first-time success, which needs one attempt.
TEST(RetryTransient, SuccessAfterAFailureCarriesThatFailure) {
    auto run = run_retry(4, {"Operation not permitted"});
    ASSERT_TRUE(run.outcome.result.ok());
    EXPECT_EQ(*run.outcome.result, 42);
    EXPECT_EQ(run.outcome.attempts, 2u);
    EXPECT_EQ(run.outcome.previous_error, "Operation not permitted");
    EXPECT_EQ(run.sleeps, (std::vector<std::chrono::milliseconds>{250ms}));
}

// A limit of 0 acts like 1: the operation still runs once. Its error is transient by text and the
// predicate would answer true, so only the limit can be what stops the run; a pause would fail the
// test through the injected sleep.
TEST(RetryTransient, OneOrNoAttemptAllowedMeansNoRetry) {
    for (std::uint32_t limit : {0u, 1u}) {
        bool asked = false;
        int calls = 0;
        auto outcome = fs_telemetry::retry_transient(
            limit,
            [&calls]() -> tolvane::Result<int> {
                ++calls;
                return tolvane::fail("Input/output error");
            },
            [&asked](std::string_view) { return asked = true; },
            [](std::chrono::milliseconds) { ADD_FAILURE() << "slept"; });
        EXPECT_EQ(calls, 1) << limit;
        EXPECT_EQ(outcome.attempts, 1u);
        EXPECT_FALSE(asked) << "the test is asked only when another attempt remains";
    }
}

// The argument is the number of the attempt that just failed. The pause is 250 ms doubled for each
// further attempt and capped: attempt 4 reaches 2000 ms exactly, and attempt 9 stays there instead
// of growing to 64,000 ms.
TEST(RetryTransient, PausesDoubleUpToTwoSeconds) {
    EXPECT_EQ(fs_telemetry::backoff_after(1), 250ms);
    EXPECT_EQ(fs_telemetry::backoff_after(2), 500ms);
    EXPECT_EQ(fs_telemetry::backoff_after(3), 1000ms);
    EXPECT_EQ(fs_telemetry::backoff_after(4), 2000ms);
    EXPECT_EQ(fs_telemetry::backoff_after(9), 2000ms);
    // Seven failing attempts give six pauses, the last three of them at the cap.
    auto run = run_retry(7, std::vector<std::string>(7, "Input/output error"));
    EXPECT_EQ(run.sleeps, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms}));
}

}  // namespace
