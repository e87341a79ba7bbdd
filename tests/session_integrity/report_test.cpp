// The report's entries, flags, JSON and analytics events, and the refusals the Save and the Pull
// take from it.
#include "sessions/integrity/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sessions/integrity/run.h"
#include "support/analytics_recorder.h"

namespace {
namespace report_test {

using sessions::integrity::IntegrityOutcome;
using sessions::integrity::SessionIntegrityReport;

// One entry to record: with `blocking` through record_blocking, else through record.
struct Recorded {
    // A view that does not own its characters, so the name it points at must outlive the table;
    // the rows below take theirs from the constants in sessions::integrity.
    std::string_view check;
    // Not passed on when `blocking` is true, because record_blocking takes no outcome.
    IntegrityOutcome outcome;
    std::optional<std::string> detail;
    bool blocking = false;
};

// One table row: the entries to record and what the report and the analytics must then show.
// `blocking` is read by the index of `recorded`, so it needs one value per entry, while `events`
// lists only the entries expected to send one, in recording order.
struct RecordCase {
    std::string name;
    std::vector<Recorded> recorded;
    bool healed;
    std::vector<bool> blocking;                     // per entry
    std::vector<std::pair<std::string, std::string>> events;  // (check, outcome) per event
};

// Replays the entries in order through the two public ways of recording, so the report's entries
// can be compared with the input index by index.
void record_all(SessionIntegrityReport& report, const std::vector<Recorded>& recorded) {
    for (const Recorded& one : recorded) {
        if (one.blocking)
            report.record_blocking(one.check, one.detail);
        else
            report.record(one.check, one.outcome, one.detail);
    }
}

TEST(IntegrityReport, RecordSetsHealedBlockingAndEventsAsTheTableSays) {
    using sessions::integrity::ANCHOR_INTEGRITY;
    using sessions::integrity::CHECK_NAMES;
    using sessions::integrity::HEAD_ON_BRANCH;
    using sessions::integrity::OPERATION_STATE;
    // Covers names 0 to 6 and leaves the eighth open, so that a case can finish the full set with
    // either a noop or a healed entry.
    std::vector<Recorded> seven_noops;
    for (std::size_t i = 0; i < 7; ++i) seven_noops.push_back({CHECK_NAMES[i], IntegrityOutcome::noop, std::nullopt});
    std::vector<Recorded> one_healed = seven_noops;
    one_healed.push_back({CHECK_NAMES[7], IntegrityOutcome::healed, "fixed"});

    const std::vector<RecordCase> cases = {
        {"eight noops", [&] {
             // Works on a copy, so the shared seven entries stay as they are for whatever else is
             // built from them.
             auto all = seven_noops;
             all.push_back({CHECK_NAMES[7], IntegrityOutcome::noop, std::nullopt});
             return all;
         }(),
         false, std::vector<bool>(8, false), {}},
        {"one healed among seven noops", one_healed, true, std::vector<bool>(8, false),
         {{"home_writability", "healed"}}},
        {"surfaced alone leaves healed false",
         {{OPERATION_STATE, IntegrityOutcome::surfaced, "x"}, {ANCHOR_INTEGRITY, IntegrityOutcome::surfaced, "y"}},
         false, {false, false}, {{"operation_state", "surfaced"}, {"anchor_integrity", "surfaced"}}},
        {"record_blocking marks only its entry and reports surfaced",
         {{HEAD_ON_BRANCH, IntegrityOutcome::surfaced, "not blocking"},
          {HEAD_ON_BRANCH, IntegrityOutcome::surfaced, "blocking", true}},
         false, {false, true}, {{"head_on_branch", "surfaced"}, {"head_on_branch", "surfaced"}}},
    };
    // Each pass makes its own recorder and report, since the exact counts below must hold for one
    // case alone.
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::AnalyticsRecorder recorder;
        // Has to come before record_all: the events are expected from the recording itself, not
        // from a later step.
        recorder.start();
        SessionIntegrityReport report;
        record_all(report, c.recorded);
        EXPECT_EQ(report.healed, c.healed);
        // Stops the test on a wrong count, because the loop below indexes both lists with the same
        // `i`.
        ASSERT_EQ(report.checks.size(), c.recorded.size());
        for (std::size_t i = 0; i < c.recorded.size(); ++i) {
            EXPECT_EQ(report.checks[i].check, c.recorded[i].check);
            // A blocking entry must read surfaced whatever the row says, as record_blocking sets
            // the outcome itself.
            EXPECT_EQ(report.checks[i].outcome,
                      c.recorded[i].blocking ? IntegrityOutcome::surfaced : c.recorded[i].outcome);
            EXPECT_EQ(report.checks[i].detail, c.recorded[i].detail);
            EXPECT_EQ(report.checks[i].blocking, c.blocking[i]);
        }
        const auto events = recorder.named("session_integrity");
        // Noops must send nothing: eight noops expect 0 events, and one healed among seven noops
        // expects 1 event from 8 entries.
        ASSERT_EQ(events.size(), c.events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].properties["check"], c.events[i].first);
            EXPECT_EQ(events[i].properties["outcome"], c.events[i].second);
        }
        // Counts the events of every name, so one sent under a name other than session_integrity
        // fails here even though the loop above cannot see it.
        EXPECT_EQ(recorder.events().size(), c.events.size());
        // Recording entries, even a healed one, must leave these two fields alone; they are set
        // separately, as the JSON test does by hand.
        EXPECT_FALSE(report.fork_point);
        EXPECT_FALSE(report.baseline_cleared);
    }
}

// Compares the dumped text and not parsed values, so the key order counts too. The expected order
// is not alphabetical, which a plain nlohmann::json object would give, so to_json has to keep
// insertion order.
TEST(IntegrityReport, JsonKeepsEveryKeyInOrderWithNullForWhatIsAbsent) {
    SessionIntegrityReport report;
    // The detail is left out here and must still appear in the JSON as null, not as a missing key.
    report.record(sessions::integrity::OPERATION_STATE, IntegrityOutcome::noop);
    report.record_blocking(sessions::integrity::HEAD_ON_BRANCH, "'S' is stuck");
    EXPECT_EQ(sessions::integrity::to_json(report).dump(),
              R"({"checks":[{"check":"operation_state","outcome":"noop","detail":null,"blocking":false},)"
              R"({"check":"head_on_branch","outcome":"surfaced","detail":"'S' is stuck","blocking":true}],)"
              R"("healed":false,"fork_point":null,"baseline_cleared":false})");

    // The opposite case, with the optional fields filled. `healed` is not assigned here: it
    // becomes true through the healed entry.
    SessionIntegrityReport anchored;
    anchored.record(sessions::integrity::ANCHOR_INTEGRITY, IntegrityOutcome::healed, "re-anchored the fork point");
    anchored.fork_point = "0123abcd";
    anchored.baseline_cleared = true;
    EXPECT_EQ(sessions::integrity::to_json(anchored).dump(),
              R"({"checks":[{"check":"anchor_integrity","outcome":"healed","detail":"re-anchored the fork point",)"
              R"("blocking":false}],"healed":true,"fork_point":"0123abcd","baseline_cleared":true})");
}

// Two different directories are easy to mix up here: the git handle works on the user's folder,
// while `target.worktree` stays the session's own directory.
TEST(IntegrityReport, ContextCarriesTheTargetAndAGitHandleOnTheRepositoryAndFolder) {
    const sessions::integrity::SessionTarget target{"/data/ws/git", "/home/u/folder", "session/a-123456",
                                                  "/data/ws/sessions/session-1", "S"};
    const auto context = sessions::integrity::make_check_context(target, std::string("abc"), true);
    EXPECT_EQ(context.git.gitdir, std::filesystem::path("/data/ws/git"));
    EXPECT_EQ(context.git.worktree, std::filesystem::path("/home/u/folder"));
    EXPECT_EQ(context.target.worktree, "/data/ws/sessions/session-1");
    EXPECT_EQ(context.fork_point, std::optional<std::string>("abc"));
    EXPECT_TRUE(context.baseline_pending);
    EXPECT_TRUE(context.report.checks.empty());
    EXPECT_FALSE(context.report.healed);
}

// A report whose entries are (check, blocking, detail).
SessionIntegrityReport report_of(
    const std::vector<std::tuple<std::string_view, bool, std::optional<std::string>>>& entries) {
    SessionIntegrityReport report;
    // Entries that do not block are recorded as surfaced, the outcome record_blocking gives as
    // well, so the refusal cases differ in the blocking flag and not in the outcome.
    for (const auto& [check, blocking, detail] : entries) {
        if (blocking)
            report.record_blocking(check, detail);
        else
            report.record(check, IntegrityOutcome::surfaced, detail);
    }
    return report;
}

TEST(IntegrityReport, SaveAndPullRefuseOnlyOnABlockingHeadOrOperationStateEntry) {
    using sessions::integrity::HEAD_ON_BRANCH;
    // The refusals quote this detail word for word and add the full stop themselves, so it must
    // not end with one.
    const std::string uncommitted =
        "'S' is working outside its own history (it has uncommitted changes); Tolvane left it alone";
    // Expected texts for one report; nullopt means the action may go ahead.
    struct RefusalCase {
        std::string name;
        SessionIntegrityReport report;
        std::optional<std::string> save;
        std::optional<std::string> pull;
    };
    // The advice at the end depends on the check: a head entry asks to commit or discard, an
    // operation-state entry to try again in a moment. With both blocking and operation state
    // recorded first, its "probe failed" is quoted and not "second"; an operation-state entry that
    // does not block is passed over, and the head entry's "first" is quoted.
    const std::vector<RefusalCase> cases = {
        {"blocking head entry", report_of({{HEAD_ON_BRANCH, true, uncommitted}}),
         "Couldn't save session 'S': " + uncommitted +
             ". Nothing was published — commit or discard the changes in the session and try again.",
         "Couldn't update session 'S': " + uncommitted +
             ". Nothing was changed — commit or discard the changes in the session and try again."},
        {"blocking head entry without detail", report_of({{HEAD_ON_BRANCH, true, std::nullopt}}),
         "Couldn't save session 'S': this session needs attention. Nothing was published — commit or discard the "
         "changes in the session and try again.",
         "Couldn't update session 'S': this session needs attention. Nothing was changed — commit or discard the "
         "changes in the session and try again."},
        {"surfaced head entry that does not block",
         report_of({{HEAD_ON_BRANCH, false, "Tolvane can't tell where 'S' is in its history"}}), std::nullopt,
         std::nullopt},
        {"blocking entry of another check",
         report_of({{sessions::integrity::HIDDEN_FILES, true, "not the head check"}}), std::nullopt, std::nullopt},
        {"blocking operation-state entry, whose probe's git failed",
         report_of({{sessions::integrity::OPERATION_STATE, true, "probe failed"}, {HEAD_ON_BRANCH, true, "second"}}),
         "Couldn't save session 'S': probe failed. Nothing was published — Save again in a moment.",
         "Couldn't update session 'S': probe failed. Nothing was changed — Update again in a moment."},
        {"the first blocking head entry is quoted",
         report_of({{sessions::integrity::OPERATION_STATE, false, "other"}, {HEAD_ON_BRANCH, true, "first"},
                    {HEAD_ON_BRANCH, true, "second"}}),
         "Couldn't save session 'S': first. Nothing was published — commit or discard the changes in the session and "
         "try again.",
         "Couldn't update session 'S': first. Nothing was changed — commit or discard the changes in the session and "
         "try again."},
        {"empty report", SessionIntegrityReport{}, std::nullopt, std::nullopt},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The session name is passed in, as the report does not carry it. Comparing optionals
        // covers both results: an expected nullopt matches only an empty answer, and an expected
        // text only that exact text.
        EXPECT_EQ(sessions::integrity::refusal_for_save(c.report, "S"), c.save);
        EXPECT_EQ(sessions::integrity::refusal_for_pull(c.report, "S"), c.pull);
    }
}

}  // namespace report_test
}  // namespace
