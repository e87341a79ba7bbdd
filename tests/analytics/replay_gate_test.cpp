// Session-replay gates and the recording state: the gate file a user's sign-ins and own messages
// leave on disk, what a sign-in makes of a file it finds, and what the windows are told.
#include "analytics/replay_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/commands.h"
#include "analytics/recording_sync.h"
#include "commands/commands.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace replay_gate_test {

namespace fs = std::filesystem;
using analytics::Clock;
using analytics::ReplayGates;
using namespace analytics::command;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::read_file;

// 2025-10-09T08:53:20.089Z
const Clock::time_point NOW = Clock::time_point(1'760'000'000s) + 89ms;
// The exact text of a closed gate: the first sign-in time and the count are dropped, and the last
// brace has no newline after it. Tests compare whole files with it, so a change of indent or key
// order in the writer fails them.
const std::string CLOSED_FILE = "{\n  \"version\": 1,\n  \"open\": false\n}";

// Spelled out by hand instead of through the product's writer, so the comparison checks the writer
// too. The time goes in as given, which lets the same helper build both a file to find and the
// file expected afterwards.
std::string open_file(const std::string& first, int messages) {
    return "{\n  \"version\": 1,\n  \"open\": true,\n  \"firstSignInAt\": \"" + first +
           "\",\n  \"messages\": " + std::to_string(messages) + "\n}";
}

// An ofstream does not make folders, so the parents come first. The stream is a temporary that
// closes at the end of its statement, so the text is on disk before the code under test reads it.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Keeps the order of the log and drops every other level, so a test can compare the complete list:
// an extra warning fails it, an extra line of another level does not.
std::vector<std::string> warnings(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
        if (line.level == logging::Level::warn) out.push_back(line.message);
    return out;
}

// ---- what a sign-in makes of the file it finds ----

struct SignInCase {
    // The defaults describe a closed gate with no file and no warning, and each row names only
    // what differs. Designated initializers must follow the order of these fields, so reordering
    // them breaks the table.
    std::string name;
    std::string id = "u1";
    std::optional<std::string> file = std::nullopt;  // none: no file
    Clock::time_point now = NOW;
    bool open = false;
    std::optional<std::string> file_after = std::nullopt;  // none: no file; otherwise its exact text
    std::vector<std::string> warnings = {};
};

// Some closings leave the file as it was (five messages, another version, text that does not
// parse), while a first sign-in a week old or too far ahead is replaced by the closed form.
// Version 0 and a missing version close without a warning; version 2 is named in one.
TEST(ReplayGateSignIn, FollowsTheTable) {
    const std::string week_ago = "2025-10-02T08:53:20.089Z";  // NOW - 604,800 s
    // Two rows need arithmetic. Column 31 is the closing quote of the second open key, which
    // starts at column 26. In the twelve-hour row, 22:53:20.089 at +02:00 is 20:53:20.089 UTC,
    // twelve hours after NOW; the rewrite puts it in UTC, drops the unknown key x and adds the
    // missing count as 0.
    const std::vector<SignInCase> cases = {
        {.name = "no file opens and writes the first sign-in",
         .open = true,
         .file_after = open_file("2025-10-09T08:53:20.089Z", 0)},
        {.name = "five messages: closed, file untouched",
         .file = open_file("2025-10-09T08:00:00.000Z", 5),
         .file_after = open_file("2025-10-09T08:00:00.000Z", 5)},
        {.name = "version 0: closed, file untouched",
         .file = "{\"version\":0,\"open\":true,\"firstSignInAt\":\"2025-10-09T08:00:00Z\"}",
         .file_after = "{\"version\":0,\"open\":true,\"firstSignInAt\":\"2025-10-09T08:00:00Z\"}"},
        {.name = "version missing: closed, file untouched",
         .file = "{\"open\":true,\"firstSignInAt\":\"2025-10-09T08:00:00Z\"}",
         .file_after = "{\"open\":true,\"firstSignInAt\":\"2025-10-09T08:00:00Z\"}"},
        {.name = "version 2: closed, file untouched, the version named",
         .file = "{\"version\":2,\"open\":true}",
         .file_after = "{\"version\":2,\"open\":true}",
         .warnings = {"[analytics] replay gate closed: data/replay-gate.json is version 2 (this build reads 1)"}},
        {.name = "a repeated key does not parse",
         .file = "{\"version\":1,\"open\":true,\"open\":true}",
         .file_after = "{\"version\":1,\"open\":true,\"open\":true}",
         .warnings = {"[analytics] replay gate closed: cannot parse data/replay-gate.json (duplicate key "
                      "\"open\" at line 1, column 31)"}},
        {.name = "a wrongly typed key does not parse",
         .file = "{\"version\":1,\"messages\":-1}",
         .file_after = "{\"version\":1,\"messages\":-1}",
         .warnings = {"[analytics] replay gate closed: cannot parse data/replay-gate.json (messages: invalid "
                      "value: integer `-1`, expected u32)"}},
        {.name = "twelve hours ahead stays open, rewritten in the writer's form",
         .file = "{\"firstSignInAt\":\"2025-10-09T22:53:20.089+02:00\",\"open\":true,\"version\":1,\"x\":1}",
         .open = true,
         .file_after = open_file("2025-10-09T20:53:20.089Z", 0)},
        {.name = "two days ahead closes and is rewritten closed",
         .file = open_file("2025-10-11T08:53:20.089Z", 2),
         .file_after = CLOSED_FILE,
         .warnings = {"[analytics] replay gate closed: first sign-in 2025-10-11 08:53:20.089 UTC is in the future"}},
        {.name = "one second before the week ends stays open",
         .file = open_file(week_ago, 3),
         .now = NOW - 1s,
         .open = true,
         .file_after = open_file(week_ago, 3)},
        {.name = "the week's end closes", .file = open_file(week_ago, 3), .file_after = CLOSED_FILE},
        {.name = "an id of '..' never reaches the disk",
         .id = "..",
         .warnings = {"[analytics] replay gate closed: the distinct id is not a folder name"}},
        {.name = "an id with a slash never reaches the disk",
         .id = "a/b",
         .warnings = {"[analytics] replay gate closed: the distinct id is not a folder name"}},
    };
    // Each row gets its own temporary folder and its own gates, since a gate closed by one row
    // would stay closed for the next row with the same id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir tmp;
        // The root sits one level below the temporary folder, so the id '..' still resolves to a
        // path inside what is removed afterwards.
        const fs::path root = tmp.path() / "accounts";
        fs::create_directories(root);
        const fs::path file = root / c.id / "data" / "replay-gate.json";
        if (c.file) write(file, *c.file);
        // Capturing starts before the load, so warnings from the load and from the sign-in both
        // land in the list compared below.
        LogCapture logs;

        auto gates = ReplayGates::load(root);
        const auto gate = gates.sign_in(c.id, c.now);

        EXPECT_EQ(gate.open, c.open);
        // The answer of the sign-in and the state kept for later questions must agree.
        EXPECT_EQ(gates.gate(c.id).open, c.open);
        if (c.file_after) {
            EXPECT_EQ(read_file(file), *c.file_after);
        } else {
            // Not even an account folder may appear: a refused id has to be turned away before any
            // folder is made, not just before the file is written.
            EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 0);
        }
        EXPECT_EQ(warnings(logs), c.warnings);
    }
}

// The closed state is held in memory for the life of the gates object. If the second sign-in
// looked at the disk, it would find no file, take this for a first sign-in, open the gate and
// write a new file, which the last check would see.
TEST(ReplayGateSignIn, AClosedGateIsNeverReadAgainInTheRun) {
    testing_support::TempDir root;
    const fs::path file = root.path() / "u1" / "data" / "replay-gate.json";
    write(file, "{\"version\":1,\"open\":false}");
    auto gates = ReplayGates::load(root.path());
    EXPECT_FALSE(gates.sign_in("u1", NOW).open);
    fs::remove(file);  // deleting the file would open the gate at the next run, not in this one
    EXPECT_FALSE(gates.sign_in("u1", NOW).open);
    EXPECT_FALSE(fs::exists(file));
}

// With no root there is nowhere to keep a count, so the gate closes instead of running without a
// limit, and the reason is logged exactly once.
TEST(ReplayGateSignIn, WithoutAnAccountsFolderEveryGateStaysClosed) {
    LogCapture logs;
    auto gates = ReplayGates::load(std::nullopt);
    EXPECT_FALSE(gates.sign_in("u1", NOW).open);
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"[analytics] replay gate closed: no accounts folder"});
}

TEST(ReplayGateSignIn, AFailedWriteClosesTheGateAndTheNextRunTriesAgain) {
    testing_support::TempDir tmp;
    const fs::path root = tmp.path() / "accounts";
    fs::create_directories(root);
    // The account folder is a link to nowhere: the file is missing, and no folder can be made.
    fs::create_symlink(tmp.path() / "gone" / "u1", root / "u1");
    // One capture covers both halves of the test: the first check compares the whole list, the
    // last one only its newest line.
    LogCapture logs;
    auto gates = ReplayGates::load(root);
    EXPECT_FALSE(gates.sign_in("u1", NOW).open);
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"[analytics] replay gate closed: cannot write the first "
                                                       "sign-in (create data: File exists)"});

    // This removes the link itself, not a target. A new gates object stands for the next run,
    // because the old one keeps its gate closed even though the write would now succeed.
    fs::remove(root / "u1");
    auto next_run = ReplayGates::load(root);
    EXPECT_TRUE(next_run.sign_in("u1", NOW).open);

    // A count that cannot be written closes the gate too, and the file keeps what it held.
    fs::remove_all(root / "u1" / "data" / "replay-gate.json");
    // A folder in the place of the file makes the final rename fail, so the gate closes at the
    // first counted message, far below the limit of five.
    fs::create_directory(root / "u1" / "data" / "replay-gate.json");
    next_run.count_message("u1");
    EXPECT_FALSE(next_run.gate("u1").open);
    EXPECT_TRUE(fs::is_directory(root / "u1" / "data" / "replay-gate.json"));
    EXPECT_EQ(warnings(logs).back(),
              "[analytics] replay gate closed: cannot write the message count (rename: Is a directory)");
}

// ---- the client, its gate file and what the windows are told ----

// A running client with a clock the test sets and an emit that records (or fails).
class Recording : public ::testing::Test {
protected:
    // The clock may be asked from another thread, hence the lock. A function put in clock_ runs
    // with mutex_ held, so it must not lock mutex_ itself.
    void SetUp() override {
        analytics::set_clock([this] {
            std::lock_guard lock(mutex_);
            return clock_ ? clock_() : now_;
        });
        analytics::set_os_version_reader([] { return std::optional<std::string>("12"); });
        analytics::register_commands(commands_);
    }
    // The recorder goes first, while the clock, the emit hook and the mutex they use still exist.
    // The clock's lambda captures this and must be unset before the fixture is destroyed.
    void TearDown() override {
        recorder_.reset();  // no re-check outlives the test
        analytics::set_clock(nullptr);
        analytics::set_os_version_reader(nullptr);
    }

    // A failure is used up by one call and leaves no trace in emitted_, so the list holds only
    // what the windows really got. The lock is needed because the week's end is told without a
    // command on the test's thread.
    tolvane::Status emit(const nlohmann::json& payload) {
        std::lock_guard lock(mutex_);
        if (fail_next_) {
            fail_next_ = false;
            return tolvane::fail("the window is gone");
        }
        emitted_.push_back(payload);
        changed_.notify_all();
        return {};
    }
    std::vector<nlohmann::json> emitted() {
        std::lock_guard lock(mutex_);
        return emitted_;
    }
    // Counts all emits since the fixture began, not new ones, so it returns at once if enough are
    // already there. False means the time ran out.
    bool wait_for_emits(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return emitted_.size() >= count; });
    }
    void fail_next_emit() {
        std::lock_guard lock(mutex_);
        fail_next_ = true;
    }
    fs::path gate_file(const std::string& id) const {
        return home_.app_data() / "accounts" / id / "data" / "replay-gate.json";
    }
    // Tests read files and emits right after this call, so they rely on submit having finished its
    // work when it returns.
    void identify(const std::string& id) {
        analytics::submit(Identify{id, nlohmann::json::object(), nlohmann::json::object()});
    }
    nlohmann::json recording_state() {
        const auto answer = testing_support::call_command(commands_, "analytics_recording_state");
        EXPECT_TRUE(answer.ok);
        return answer.value;
    }
    // The session id is made by the client, so the expected payload takes it from the latest
    // recorded $identify event. Call this only after a sign-in; without one the check fails and
    // the id is left empty, which avoids calling back() on an empty list.
    nlohmann::json target(const std::string& id) {
        const auto identifies = recorder_->named("$identify");
        EXPECT_FALSE(identifies.empty());
        return {{"distinct_id", id},
                {"session_id", identifies.empty() ? "" : identifies.back().properties["$session_id"]}};
    }

    testing_support::TempHome home_;
    LogCapture logs_;
    // Declared before the mutex and the list, so it would be destroyed after them; that is why
    // TearDown resets it by hand.
    std::optional<testing_support::AnalyticsRecorder> recorder_{std::in_place};
    testing_support::HookOverride<tolvane::Status(const nlohmann::json&)> emit_{
        analytics::recording_sync::emit_event, [this](const nlohmann::json& p) { return emit(p); }};
    tolvane::Commands commands_;

    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point now_ = NOW;
    // While this is empty the clock stands still at now_.
    std::function<Clock::time_point()> clock_;
    std::vector<nlohmann::json> emitted_;
    bool fail_next_ = false;
};

// The anonymous message before the sign-in must not count: four own messages later the file says
// 4, and the fifth closes the gate. The end of a recording is told as a null payload.
TEST_F(Recording, FirstSignInOpensTheGateAndTheFifthOwnMessageClosesIt) {
    EXPECT_EQ(recording_state(), nullptr) << "nothing told yet";
    recorder_->start();
    analytics::submit(OwnMessage{});  // anonymous: nothing counted, nothing written
    identify("u1");

    EXPECT_EQ(read_file(gate_file("u1")), open_file("2025-10-09T08:53:20.089Z", 0));
    const auto told = target("u1");
    EXPECT_EQ(emitted(), std::vector<nlohmann::json>{told});
    EXPECT_EQ(recording_state(), told);

    for (int i = 0; i < 4; ++i) analytics::submit(OwnMessage{});
    EXPECT_EQ(read_file(gate_file("u1")), open_file("2025-10-09T08:53:20.089Z", 4));
    EXPECT_EQ(emitted().size(), 1u) << "the target did not change";
    EXPECT_FALSE(logs_.contains("own message"));

    analytics::submit(OwnMessage{});
    EXPECT_EQ(read_file(gate_file("u1")), CLOSED_FILE);
    EXPECT_EQ(emitted(), (std::vector<nlohmann::json>{told, nullptr}));
    EXPECT_EQ(recording_state(), nullptr);
    EXPECT_TRUE(logs_.contains("[analytics] replay gate closed: own message 5 sent"));

    // Closed for good: a later sign-in neither reopens nor rewrites it.
    analytics::submit(Reset{});
    // A new sign-in of the same user meets the closed gate, so there is no target to tell and the
    // list stays at two.
    identify("u1");
    EXPECT_EQ(read_file(gate_file("u1")), CLOSED_FILE);
    EXPECT_EQ(emitted().size(), 2u);
}

// A target counts as told only after its emit succeeded. The failed one stays due, and the next
// command, even one unrelated to recording, delivers it.
TEST_F(Recording, TheSameTargetIsToldOnceAndAFailedEmitIsRepeatedByTheNextCommand) {
    recorder_->start();
    fail_next_emit();
    identify("u1");
    EXPECT_TRUE(emitted().empty());
    EXPECT_TRUE(logs_.contains("[analytics] recording state emit failed, will retry: the window is gone"));
    EXPECT_TRUE(analytics::recording_sync::retry_pending());

    analytics::submit(Capture{"any", nullptr});  // any command delivers while a retry is due
    const auto told = target("u1");
    EXPECT_EQ(emitted(), std::vector<nlohmann::json>{told});
    EXPECT_FALSE(analytics::recording_sync::retry_pending());

    analytics::recording_sync::sync();
    // This target is built anew from the same two ids, so it is equality of values that suppresses
    // the emit.
    analytics::recording_sync::deliver(analytics::RecordingTarget{"u1", told["session_id"]});
    EXPECT_EQ(emitted().size(), 1u) << "an equal target is not told twice";
}

// The second start comes without a reset or a closed gate, yet the windows must still hear null,
// or they would go on recording for the client that was replaced.
TEST_F(Recording, ADevVersionStartWhileRunningEndsTheRecording) {
    recorder_->start();
    identify("u1");
    analytics::start("test-key", "http://analytics.test.invalid", "0.0.0-dev");
    EXPECT_EQ(emitted(), (std::vector<nlohmann::json>{target("u1"), nullptr}));
}

TEST_F(Recording, TheWeeksEndIsToldWithoutAnyCommand) {
    {
        // The inner scope frees mutex_ before the client is used, because the clock's lambda locks
        // it again. The real clock is needed here, since a fixed one would never reach the week's
        // end.
        std::lock_guard lock(mutex_);
        clock_ = [] { return Clock::now(); };
    }
    // A first sign-in one lifetime ago plus 2 s leaves about two seconds until the gate closes.
    // Rounding down to milliseconds matches the three decimals the file keeps.
    const auto first = std::chrono::floor<std::chrono::milliseconds>(Clock::now() - analytics::REPLAY_GATE_LIFETIME + 2s);
    analytics::ReplayGate open{true, first, 1};
    write(gate_file("u1"), analytics::replay_gate_file_text(open));
    recorder_->start();
    identify("u1");
    ASSERT_EQ(emitted().size(), 1u);
    EXPECT_EQ(emitted()[0]["distinct_id"], "u1");

    // The end is due after about two seconds; the long limit only keeps a slow machine from
    // failing the test.
    ASSERT_TRUE(wait_for_emits(2, 30s)) << "the re-check never told the end";
    EXPECT_EQ(emitted()[1], nullptr);
}

// A missing setOnce and a null one are different: the first is refused before any event or file
// exists, the second is accepted. The single $identify event at the end confirms that the refused
// call left none behind.
TEST_F(Recording, IdentifyWithoutSetOnceIsRefusedAndChangesNothing) {
    recorder_->start();
    const auto answer = testing_support::call_command(commands_, "analytics_identify",
                                                      {{"distinctId", "u1"}, {"set", {{"name", "A"}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "command analytics_identify missing required key setOnce");
    EXPECT_TRUE(recorder_->named("$identify").empty());
    EXPECT_FALSE(fs::exists(gate_file("u1")));

    EXPECT_TRUE(testing_support::call_command(commands_, "analytics_identify",
                                              {{"distinctId", "u1"}, {"set", {{"name", "A"}}}, {"setOnce", nullptr}})
                    .ok);
    EXPECT_EQ(recorder_->named("$identify").size(), 1u);
    EXPECT_EQ(emitted(), std::vector<nlohmann::json>{target("u1")});
}

}  // namespace replay_gate_test
}  // namespace
