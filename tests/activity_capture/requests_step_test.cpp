// The requests step's task body and its guarded file access: `run`'s log lines and analytics
// events for each outcome (with a double in the `write_requests` seam and the side-job model),
// and `guarded_entry` / `write_activity` on real folders with links, a
// folder, a FIFO and missing places where an entry or activity file is expected.
#include "activity_capture/requests_step.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "activity_capture/before_entries.h"
#include "activity_capture/entry.h"
#include "activity_capture/save_context.h"
#include "support/analytics_recorder.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tolvane_model/tolvane_model.h"

namespace {
namespace requests_step_test {

namespace fs = std::filesystem;
using activity_capture::Recorded;
using activity_capture::WrittenEntry;
using activity_capture::before_entries::BeforeEntries;
using activity_capture::entry::MissingReason;
namespace step = activity_capture::requests_step;

// Both entries carry the same path and folder and differ only by id. That is enough here because
// the tests that use it double `write_requests`, or never reach it, so no entry file is opened.
Recorded recorded_save() {
    Recorded recorded;
    recorded.meta.session = "Fix the docs";
    recorded.meta.session_id = "s-1";
    WrittenEntry first;
    first.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    first.path = "docs/.tolvane/activity/2026-03-04T05-06-07Z-2e3f4a5b.md";
    first.folder = "docs";
    WrittenEntry second = first;
    second.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a6c";
    recorded.entries = {first, second};
    return recorded;
}

// The facts name provider "tolvane" and model "m1". `run` hands both to `utility_model`, where the
// double in the outcomes test checks them.
BeforeEntries with_conversation(bool incomplete = false) {
    BeforeEntries before;
    before.conversation = activity_capture::conversation::Conversation{
        {{"please fix the docs", activity_capture::conversation::Role::person}}, {"tolvane", "m1", 5}};
    before.incomplete = incomplete;
    return before;
}

// The `step` of each "activity_capture_why_failed" event (the client adds its own common keys).
std::vector<nlohmann::json> steps_reported(const testing_support::AnalyticsRecorder& recorder) {
    // Only the `step` property is kept, so the comparison ignores whatever else the client adds.
    // An event without a `step` yields null, which shows up as a mismatch instead of being
    // dropped.
    std::vector<nlohmann::json> steps;
    for (const auto& event : recorder.named("activity_capture_why_failed"))
        steps.push_back({{"step", event.properties.value("step", nlohmann::json())}});
    return steps;
}

TEST(RequestsStepRun, WithoutAConversationLogsTheReasonAndAsksNoModel) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    testing_support::LogCapture logs(logging::Level::info);
    // The count proves that the seam is never reached, which an empty list of outcomes alone would
    // not show.
    int asked = 0;
    testing_support::HookOverride seam(step::write_requests, [&](auto&&...) {
        ++asked;
        return step::EntryOutcomes{};
    });
    // No conversation is set, so `run` has only the `missing` reason to go by. With no
    // `failed_step` either, nothing is reported to analytics.
    BeforeEntries nothing;
    nothing.missing = MissingReason::nothing_said;
    step::run("/nowhere", recorded_save(), nothing);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(steps_reported(recorder).empty());
    // The whole list is compared: two entries were recorded but one line is expected, so this
    // message is logged per save and not per entry.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[activity-capture] the entries of the save of 'Fix the docs' "
                                                          "were written with requests_missing: nothing-said"}));

    // A failed transcript step is reported, and the step goes on.
    BeforeEntries sliced;
    // The same `failed` reason could come with or without a step; it is `failed_step` that names
    // the step in the analytics event.
    sliced.missing = MissingReason::failed;
    sliced.failed_step = step::Step::slice;
    step::run("/nowhere", recorded_save(), sliced);
    // The recorder accumulates over the whole test. A single event here therefore also confirms
    // that the earlier nothing-said run added none.
    EXPECT_EQ(steps_reported(recorder), (std::vector<nlohmann::json>{{{"step", "slice"}}}));
    EXPECT_TRUE(logs.contains("were written with requests_missing: failed"));

    // A Save that wrote no entry has no step at all.
    Recorded empty;
    // `sliced` still carries a failed step, so going past the empty entry list would report a
    // second event. The count staying at 1 shows that `run` stops before reporting.
    step::run("/nowhere", empty, sliced);
    EXPECT_EQ(steps_reported(recorder).size(), 1u);
}

TEST(RequestsStepRun, LogsEveryOutcomeAndReportsFailedSteps) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    testing_support::LogCapture logs(logging::Level::info);
    // The double stands in for choosing the model, and its answer matters: `Source::on_device` is
    // what makes `run` pass `with_diffs` as false to the seam below.
    testing_support::HookOverride model(tolvane_model::utility_model,
                                        [](const std::optional<std::string>& m, const std::string& provider) {
                                            EXPECT_EQ(m, std::optional<std::string>("m1"));
                                            EXPECT_EQ(provider, "tolvane");
                                            return tolvane_model::UtilityModel{{}, {}, {}, tolvane_model::Source::on_device};
                                        });
    // Holds the two flags the seam receives, `incomplete` first and `with_diffs` second. It starts
    // empty, so the comparison after `run` also fails if the seam was never called.
    std::vector<bool> seen;
    testing_support::HookOverride seam(
        step::write_requests, [&](const fs::path& folder, const activity_capture::entry::SaveMeta& meta,
                                  const std::vector<WrittenEntry>& entries,
                                  const activity_capture::conversation::Conversation& conversation, bool incomplete,
                                  const tolvane_model::UtilityModel&, bool with_diffs) {
            EXPECT_EQ(folder, fs::path("/work/ws"));
            EXPECT_EQ(meta.session, "Fix the docs");
            EXPECT_EQ(entries.size(), 2u);
            EXPECT_EQ(conversation.messages.size(), 1u);
            seen = {incomplete, with_diffs};
            // One outcome of each kind, under ids that are not in `recorded_save`. The log lines
            // must therefore be built from the returned outcomes, in their order, and not from the
            // recorded entries.
            return step::EntryOutcomes{{"e1", step::Written{"tolvane (m1)"}},
                                       {"e2", step::NothingLed{}},
                                       {"e3", step::NoLongerWaiting{}},
                                       {"e4", step::Failed{"no reply within 90s", step::Step::timeout}}};
        });
    step::run("/work/ws", recorded_save(), with_conversation(true));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));  // the on-device model gets no diffs
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "[activity-capture] wrote the requests of entry e1 for the save of 'Fix the docs' (tolvane (m1))",
                  "[activity-capture] nothing in the conversation led to entry e2 of 'Fix the docs'; it keeps no "
                  "requests",
                  "[activity-capture] entry e3 of 'Fix the docs' was no longer waiting for its requests; left as it is",
                  "[activity-capture] couldn't write the requests of entry e4 for the save of 'Fix the docs' at the "
                  "timeout step: no reply within 90s"}));
    // The failed outcome was returned last, so the last line is the one that must be a warning.
    const auto lines = logs.lines();
    EXPECT_EQ(lines.back().level, logging::Level::warn);
    EXPECT_EQ(lines.back().target, "tolvane_desktop_lib::activity_capture::requests_step");
    // Four outcomes give one event: `NothingLed` and `NoLongerWaiting` are normal endings and only
    // `Failed` is reported, with the step it carries.
    EXPECT_EQ(steps_reported(recorder), (std::vector<nlohmann::json>{{{"step", "timeout"}}}));
}

TEST(RequestsStepNames, StepNamesFollowTheirPositions) {
    // The list is indexed by the enum's numeric value, so position 0 is "boundary" and position 3
    // is "timeout". Reordering the enumerators breaks this test, and a new one needs its name here
    // and a higher loop bound.
    const std::vector<std::string> names = {"boundary", "slice", "call", "timeout", "write"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(step::step_name(static_cast<step::Step>(i)), names[static_cast<std::size_t>(i)]);
}

// Workspace and outside folder are siblings in one temporary folder. The links between them are
// real, so the guards are tested against the file system's own path resolution.
class GuardedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(ws() / "docs/.tolvane/activity");
        fs::create_directories(outside());
        // The outside file has the same name as the entry but another text, so a read that slipped
        // through a link would be recognised by its content.
        testing_support::write_file(outside() / "e.md", "outside");
        testing_support::write_file(ws() / "docs/.tolvane/activity/e.md", "the entry");
        fs::create_directories(ws() / "docs/.tolvane/activity/dir.md");
        // The link's target is a regular file, so a check that follows links would accept it. The
        // guard has to look at the link itself.
        fs::create_symlink(outside() / "e.md", ws() / "docs/.tolvane/activity/link.md");
        // Opening a FIFO for reading normally blocks until a writer appears, so a guard that
        // opened it without checking its type could hang the test. The fatal assertion keeps the
        // test body from running without the FIFO.
        ASSERT_EQ(::mkfifo((ws() / "docs/.tolvane/activity/fifo.md").c_str(), 0600), 0);
        fs::create_directories(ws() / "linked");
        // Here a parent folder is the link, and the files behind it are ordinary. Only resolving
        // the folder can reveal that they lie outside the workspace.
        fs::create_directory_symlink(outside(), ws() / "linked/.tolvane");
        fs::create_directories(ws() / "inner/.tolvane");
        fs::create_directory_symlink(ws() / "docs/.tolvane/activity", ws() / "inner/.tolvane/activity");
    }
    fs::path ws() const { return dir_.path() / "ws"; }
    fs::path outside() const { return dir_.path() / "outside"; }
    testing_support::TempDir dir_;
};

TEST_F(GuardedFiles, GuardedEntryFollowsTheTable) {
    struct Row {
        fs::path folder;
        std::string relative;
        std::string answer;  // the text read, or the error
    };
    const std::string missing = "No such file or directory (os error 2)";
    // The message prefixes show the order of the checks. A missing workspace is reported before
    // its missing subfolders, a missing folder before the entry in it, and only then is the entry
    // itself examined. In the `linked` row the file exists and is regular, so the folder check
    // alone refuses it.
    const std::vector<Row> rows = {
        {ws(), "docs/.tolvane/activity/e.md", "the entry"},
        // A link inside the workspace leads to a folder that is still inside.
        {ws(), "inner/.tolvane/activity/e.md", "the entry"},
        {ws(), "linked/.tolvane/e.md", "the entry's folder resolves outside the workspace"},
        {ws(), "docs/.tolvane/activity/link.md", "the entry is not a regular file"},
        {ws(), "docs/.tolvane/activity/dir.md", "the entry is not a regular file"},
        {ws(), "docs/.tolvane/activity/fifo.md", "the entry is not a regular file"},
        {ws(), "docs/.tolvane/activity/none.md", "stat the entry: " + missing},
        {ws(), "gone/.tolvane/activity/e.md", "resolve the entry's folder: " + missing},
        {dir_.path() / "no-ws", "e.md", "resolve the workspace folder: " + missing},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.relative);
        auto read = step::guarded_entry(row.folder, row.relative);
        // One column serves both branches: a read that succeeds where an error was expected
        // compares the file's text with the error message and fails.
        if (read) {
            EXPECT_EQ(read->second, row.answer);
            // The returned path is the plain join, not the resolved one. For the `inner` row it
            // still goes through `inner/.tolvane/activity`, although the file lives under `docs`.
            EXPECT_EQ(read->first, row.folder / row.relative);
        } else {
            EXPECT_EQ(read.error(), row.answer);
        }
    }
}

TEST_F(GuardedFiles, WriteActivityFollowsTheTableAndNeverWritesOutside) {
    struct Row {
        std::string relative;
        std::string error;  // empty: written
    };
    const std::string missing = "No such file or directory (os error 2)";
    // Unlike `guarded_entry`, a missing file is fine here as long as its folder exists. The two
    // `linked` rows cover a target that is absent outside and one that is present, and both are
    // refused for the folder.
    const std::vector<Row> rows = {
        {"docs/.tolvane/activity/activity-new.md", ""},
        {"docs/.tolvane/activity/e.md", ""},  // replaced whole
        {"linked/.tolvane/activity-x.md", "the activity's folder resolves outside the workspace"},
        {"linked/.tolvane/e.md", "the activity's folder resolves outside the workspace"},
        {"docs/.tolvane/activity/link.md", "the activity is not a regular file"},
        {"docs/.tolvane/activity/dir.md", "the activity is not a regular file"},
        {"docs/.tolvane/activity/fifo.md", "the activity is not a regular file"},
        {"gone/.tolvane/activity/activity-x.md", "resolve the activity's folder: " + missing},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.relative);
        auto written = step::write_activity(ws(), row.relative, "new text");
        if (row.error.empty()) {
            ASSERT_TRUE(written) << written.error();
            // The equality catches leftovers when `e.md` is replaced: "the entry" has 9 characters
            // and "new text" has 8, so overwriting without truncation would leave "new texty".
            EXPECT_EQ(testing_support::read_file(ws() / row.relative), "new text");
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), row.error);
        }
    }
    EXPECT_EQ(testing_support::read_file(outside() / "e.md"), "outside");
    EXPECT_FALSE(fs::exists(outside() / "activity-x.md"));
    // Replacing the link with a regular file, as a rename onto it would, leaves the outside file
    // unchanged and passes the check above. This line catches that case.
    EXPECT_TRUE(fs::is_symlink(ws() / "docs/.tolvane/activity/link.md"));
}

}  // namespace requests_step_test
}  // namespace

namespace {
namespace requests_step_test {

namespace fs = std::filesystem;
namespace step = activity_capture::requests_step;
namespace entry = activity_capture::entry;
namespace assign = activity_capture::assign;
namespace requests = activity_capture::requests;

// A workspace with one waiting entry of a Save of "docs/a.md" (added) and "docs/b.md", written as
// the recorder writes it.
class ApplyOnAFolder : public ::testing::Test {
protected:
    // The order matters: `relative_path` needs the filled `meta_` and `entry_`, and `written_`
    // must describe the very file put on disk, because `apply` finds the entry through it.
    void SetUp() override {
        meta_.save_id = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
        meta_.workspace = "ws";
        meta_.session = "Fix the docs";
        meta_.session_id = "s-1";
        meta_.author = {"u-1", "Zoë"};
        meta_.agents = {"claude (m1)"};
        meta_.saved_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5};
        meta_.commit = "abc123";
        meta_.app_version = "0.69.0";
        entry_.folder = "docs";
        entry_.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
        // The counts agree with the diffs: three "+" lines give 3 added and 0 removed, and one "-"
        // with one "+" gives 1 and 1.
        entry_.files = {{"docs/a.md", entry::Change::added(), 3, 0, std::string("@@ -0,0 +1,3 @@\n+a\n+b\n+c")},
                        {"docs/b.md", entry::Change::changed(), 1, 1, std::string("@@ -1 +1 @@\n-x\n+y")}};
        written_.path = entry_.relative_path(meta_);
        written_.id = entry_.id;
        written_.folder = "docs";
        written_.saved_at = meta_.saved_at;
        written_.agents = meta_.agents;
        written_.files = {{"docs/a.md", std::nullopt, entry::Change::Kind::added},
                          {"docs/b.md", std::nullopt, entry::Change::Kind::changed}};
        fs::create_directories(ws() / "docs/.tolvane/activity");
        std::FILE* file = std::fopen((ws() / written_.path).c_str(), "wb");
        // Rendering with an empty last argument and no `requests_missing` in `meta_` produces the
        // waiting form that `apply` is willing to rewrite.
        const std::string text = requests::render(entry_, meta_, {});
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    fs::path ws() const { return dir_.path() / "ws"; }
    // The entry lives in the same folder, so the "activity-" prefix is what separates the two
    // kinds of file. `rfind` with position 0 only matches at the start of the name.
    std::vector<fs::path> activity_files() const {
        std::vector<fs::path> found;
        for (const auto& item : fs::directory_iterator(ws() / "docs/.tolvane/activity"))
            if (item.path().filename().string().rfind("activity-", 0) == 0) found.push_back(item.path());
        return found;
    }

    testing_support::TempDir dir_;
    entry::SaveMeta meta_;
    entry::Entry entry_;
    activity_capture::WrittenEntry written_;
};

TEST_F(ApplyOnAFolder, AModelAnswerNamesTheRequestsAndANewActivityOnce) {
    const std::vector<std::string> changed = {"docs/a.md", "docs/b.md"};
    assign::Answer answer;
    // "N1" is a key local to the answer: it ties this request to the new activity described on the
    // next line, which gets its real file name later.
    answer.requests = {{"Add an index to the docs", {"docs/a.md"}, "N1"}};
    answer.activities = {{"N1", "Docs index", "An index page for the docs.", {"docs/a.md"}}};
    const auto assignment = assign::with_model({}, changed, changed, answer);
    const auto owner = activity_capture::activity::Owner::from(meta_);
    auto applied = step::apply(ws(), owner, written_, assignment, requests::Answered{"claude (m1)"});
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(applied->rewrote_entry);
    // Two paths are listed, the new activity first and the entry last; the checks on `front` and
    // `back` rely on that order.
    ASSERT_EQ(applied->written.size(), 2u);
    EXPECT_EQ(applied->written.back(), written_.path);

    const std::string text = testing_support::read_file(ws() / written_.path);
    EXPECT_NE(text.find("\nrequests_by: ai\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nrequests_model: claude (m1)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("### Docs index\n"), std::string::npos) << text;
    EXPECT_FALSE(requests::waiting_entry(text));

    const auto activities = activity_files();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ("docs/.tolvane/activity/" + activities[0].filename().string(), applied->written.front());
    const std::string activity_text = testing_support::read_file(activities[0]);
    EXPECT_NE(activity_text.find("\ntitle_by: ai\n"), std::string::npos) << activity_text;
    EXPECT_NE(activity_text.find("\ndescription_through: " + entry_.id + "\n"), std::string::npos) << activity_text;

    // The entry no longer waits: a second apply changes no byte and writes nothing.
    auto again = step::apply(ws(), owner, written_, assignment, requests::Answered{"claude (m1)"});
    ASSERT_TRUE(again);
    // A default `Applied` means no rewrite and no written paths. The assignment still asks for a
    // new activity, so without the waiting check this call would create a second file.
    EXPECT_EQ(*again, step::Applied{});
    EXPECT_EQ(testing_support::read_file(ws() / written_.path), text);
    EXPECT_EQ(testing_support::read_file(activities[0]), activity_text);
    EXPECT_EQ(activity_files().size(), 1u);
}

TEST_F(ApplyOnAFolder, WithoutAModelTheEntryFailsAndKeepsNoRequests) {
    const std::vector<std::string> changed = {"docs/a.md", "docs/b.md"};
    // Without an answer, the files are grouped by path and the session's name is passed along for
    // the activity.
    const auto assignment = assign::without_model({}, changed, meta_.session, {});
    auto applied = step::apply(ws(), activity_capture::activity::Owner::from(meta_), written_, assignment,
                               requests::Missing{entry::MissingReason::failed});
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(applied->rewrote_entry);
    const std::string text = testing_support::read_file(ws() / written_.path);
    EXPECT_NE(text.find("\nrequests_by: none\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nrequests_missing: failed\n"), std::string::npos) << text;
    // The entry lists no activities for requests because it has none, yet an activity file is
    // still created for its changes, as the checks below show.
    EXPECT_NE(text.find("\nrequest_activities: []\n"), std::string::npos) << text;
    EXPECT_NE(text.find("No requests recorded."), std::string::npos) << text;
    const auto activities = activity_files();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_NE(testing_support::read_file(activities[0]).find("\ntitle_by: none\n"), std::string::npos);
}

TEST_F(ApplyOnAFolder, AnEntryLinkedAwayIsRefusedAndNothingIsWritten) {
    const fs::path outside = dir_.path() / "outside.md";
    // Moving the real entry keeps its waiting content behind the link. If `apply` followed the
    // link it would find a valid entry and rewrite a file outside the workspace.
    fs::rename(ws() / written_.path, outside);
    fs::create_symlink(outside, ws() / written_.path);
    const auto before = testing_support::read_file(outside);
    auto applied = step::apply(ws(), activity_capture::activity::Owner::from(meta_), written_,
                               assign::without_model({}, {"docs/a.md"}, meta_.session, {}),
                               requests::Missing{entry::MissingReason::failed});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "the entry is not a regular file");
    EXPECT_EQ(testing_support::read_file(outside), before);
    // Activities must not be written before the entry has passed its guard, or a refused entry
    // would leave an activity that nothing refers to.
    EXPECT_TRUE(activity_files().empty());
}

TEST_F(ApplyOnAFolder, FirstWriteGroupsByPathsAndGivesAFinalEntry) {
    fs::remove(ws() / written_.path);
    // With a reason already set, no later step is expected to supply requests, so the first text
    // must be final and not waiting.
    meta_.requests_missing = entry::MissingReason::nothing_said;
    auto [text, activities] = step::first_write(ws(), meta_, entry_, written_);
    EXPECT_FALSE(requests::waiting_entry(text));
    EXPECT_NE(text.find("\nrequests_missing: nothing-said\n"), std::string::npos) << text;
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].first.rfind("docs/.tolvane/activity/activity-", 0), 0u);
    // Taking 8 characters from 11 before the end skips the ".md" suffix: a name ending in
    // "1a2b3c4d.md" gives "1a2b3c4d". The entry's text must contain that piece, which ties it to
    // the activity returned with it.
    EXPECT_NE(text.find(activities[0].first.substr(activities[0].first.size() - 11, 8)), std::string::npos);
    // Nothing is written by first_write itself.
    EXPECT_TRUE(activity_files().empty());
}

}  // namespace requests_step_test
}  // namespace
