// The output readers on a real fake sidecar: the test starts the fake itself, hands its output
// pipes and its exit watch to the readers and keeps its stdin in the slot, as a start would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "app_tools/app_tools.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "sidecar/send.h"
#include "sidecar/sidecar.h"
#include "sidecar_events/reader.h"
#include "sidecar_exit/sidecar_exit.h"
#include "tasks/tasks.h"
#include "support/crash_recorder.h"
#include "support/event_recorder.h"
#include "support/fake_sidecar.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "open_transcripts/open_transcripts.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LoopThread;

// Runs a real fake sidecar and follows its output through the readers to the events a window gets,
// the log, the crash reports and the slot. Most tests start the fake themselves and write commands
// straight to its stdin, so sending plays no part; the tool-call test goes through the normal
// send. The readers work on their own threads, so results are polled with a limit. Teardown first
// waits for every started sidecar's end to be logged and only then forgets the states the readers
// use.
constexpr const char* CONVERSATION = "123e4567-e89b-12d3-a456-426614174000";

// Returns as soon as the check holds. The extra check after the deadline catches a change made
// during the last sleep.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return check();
}

class ReaderWithFake : public ::testing::Test {
protected:
    void SetUp() override {
        // Read HOME for the crash reports' account name here, not from a reader still running
        // while the fixture puts HOME back.
        sidecar_exit::account_name();
        tasks::ignore_sigpipe();
        ASSERT_TRUE(accounts::set_current("test-account"));
        // The fixture keeps its own shared pointers to the two states, so tests look into them
        // directly.
        tolvane::managed::manage(app_);
        tolvane::managed::manage(sidecar_);
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        {
            auto windows = app_->windows.lock();
            tolvane::WindowState window;
            window.workspace_folder = folder_.path();
            tolvane::Conversation conversation;
        conversation.id = CONVERSATION;
        conversation.title = "New chat";
        window.conversations.conversations.push_back(conversation);
            window.conversations.open.push_back(CONVERSATION);
            (*windows)["w1"] = std::move(window);
        }
        platform::add_event_sink(events_);
        // Only w1 has a state and a conversation. w2 is there as the wrong window for a tool
        // call's answer.
        loop_ = std::make_unique<LoopThread>(
            std::vector<platform::WindowConfig>{LoopThread::window_config("w1"), LoopThread::window_config("w2")});
    }
    void TearDown() override {
        {
            auto slot = sidecar_->slot.lock();
            // A kill without a stop request counts as an unexpected end, which gives the wait
            // below its log line. The lock must be free again before that wait, because the
            // sidecar's end has to empty the slot.
            if (slot->handle) (void)slot->handle->child.kill(9);
        }
        // The readers' last steps use the managed states: let every started sidecar's end finish.
        EXPECT_TRUE(eventually([&] {
            // A fake killed early may not have written its start line, and one started by a send
            // is not in `starts_`, so the larger count is used. The tool-call test has 0 and 1 and
            // waits for one end.
            return count_lines(logging::Level::warn, "Sidecar process exited unexpectedly: ") >=
                   std::max(starts_, fake_.start_lines().size());
        }));
        loop_.reset();
        platform::remove_event_sink(events_);
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }

    // Starts the fake as generation `generation` of the slot.
    void start(std::uint64_t generation = 0) {
        testing_support::FakeSidecarChild started(fake_);
        process::Child child = std::move(started.child());
        // Both pipes and the exit watch are taken before the child moves into the slot, which
        // keeps only its stdin in use.
        const int out = child.take_stdout();
        const int err = child.take_stderr();
        auto watch = child.exit_watch();
        ASSERT_TRUE(watch) << watch.error();
        // Held until the handle and the generation are in place, so a fake that ends at once
        // cannot be handled against a half-filled slot.
        auto slot = sidecar_->slot.lock();
        sidecar_events::start_readers(out, err, generation, *watch);
        slot->handle = sidecar::SidecarHandle{std::move(child), {}, generation, 0, {}};
        slot->current_generation = generation;
        ++starts_;
    }

    void send(const nlohmann::json& command) {
        const std::string line = ::json::compact(command) + "\n";
        auto slot = sidecar_->slot.lock();
        ASSERT_TRUE(slot->handle);
        // One plain write has to take the whole line; the commands are small enough for the pipe's
        // buffer.
        ASSERT_EQ(::write(slot->handle->child.stdin_fd(), line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
    }

    void query(const std::string& prompt, nlohmann::json extra = nlohmann::json::object()) {
        extra["cmd"] = "query";
        // The id starts with the window and the conversation, which is how the output finds its
        // way back to w1.
        extra["id"] = std::string("w1__") + CONVERSATION + "__q_1";
        extra["prompt"] = prompt;
        extra["provider"] = "claude";
        send(extra);
    }

    // The session-events of w1 whose `event` is `name`, parsed.
    std::vector<nlohmann::json> w1_events(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events_->named("session-event")) {
            // The payload is a string holding JSON text, so it is parsed a second time.
            auto value = nlohmann::json::parse(e.payload.get<std::string>());
            if (e.window == "w1" && value.value("event", "") == name) out.push_back(value);
        }
        return out;
    }

    std::size_t count_lines(logging::Level level, const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : log_.lines())
            if (line.level == level && line.message.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    void expect_no_contract_breach() const {
        for (const auto& message : log_.messages()) EXPECT_NE(message.rfind("[sidecar] contract:", 0), 0u) << message;
    }

    testing_support::TempHome home_;
    testing_support::TempDir folder_;
    testing_support::LogCapture log_;
    testing_support::FakeSidecar fake_;
    std::shared_ptr<tolvane::AppState> app_ = std::make_shared<tolvane::AppState>();
    std::shared_ptr<sidecar::SidecarState> sidecar_ = std::make_shared<sidecar::SidecarState>();
    std::shared_ptr<testing_support::RecordingEventSink> events_ = std::make_shared<testing_support::RecordingEventSink>();
    std::unique_ptr<LoopThread> loop_;
    // Counts only the starts made by start(), not those made by a send.
    std::size_t starts_ = 0;
};

TEST_F(ReaderWithFake, CrashWithErrorOutputShowsItsLinesAndSendsOneReport) {
    testing_support::CrashRecorder crashes;
    start();
    query("@fake crash-stderr");
    const auto error = events_->wait_for("session-error", 30s);
    ASSERT_TRUE(error);
    // The window gets both error lines with the path as it was written. The report below carries
    // it shortened: <path> in the message and the fingerprint, ~ in error_line.
    EXPECT_EQ(error->payload,
              "Sidecar error: Error: fake crash in /home/someone/project/file.js:12\n"
              "    at run (file:///srv/fake.mjs:1:1)");
    // The report may come after the window's event, so it is awaited on its own.
    ASSERT_TRUE(eventually([&] { return !crashes.events().empty(); }));
    const auto events = crashes.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Sidecar crashed: Error: fake crash in <path>");
    EXPECT_EQ(events[0].extras["error_line"], "Error: fake crash in ~/project/file.js:12");
    EXPECT_EQ(events[0].extras["stderr_lines"], 2);
    EXPECT_EQ(events[0].extras["exit"], "code 1");
    EXPECT_EQ(events[0].fingerprint, (std::vector<std::string>{"sidecar-crash", "Error: fake crash in <path>"}));
    EXPECT_FALSE(sidecar_->slot.lock()->handle);
    expect_no_contract_breach();
}

TEST_F(ReaderWithFake, ErrorOutputThatIsNotTextKeepsDraining) {
    fake_.set_start("stderr-binary");
    start();
    query("@fake crash-stderr");
    const auto error = events_->wait_for("session-error", 30s);
    ASSERT_TRUE(error);
    // The byte that is not UTF-8 arrives as U+FFFD, the bytes EF BF BD, and the two lines after it
    // are still read.
    EXPECT_EQ(error->payload,
              "Sidecar error: fake stderr byte \xEF\xBF\xBD\n"
              "Error: fake crash in /home/someone/project/file.js:12\n"
              "    at run (file:///srv/fake.mjs:1:1)");
    EXPECT_TRUE(log_.contains("sidecar stderr: Error: fake crash in /home/someone/project/file.js:12"));
}

TEST_F(ReaderWithFake, OutputLineThatIsNotTextIsDroppedAndTheTurnGoesOn) {
    start();
    // The binding carries a made-up key so that the log can be searched for it at the end.
    query("@fake binary-stdout", {{"binding", {{"access", "anthropic-api-key"}, {"credential", {{"apiKey", "sk-fake-123"}}}, {"harness", "claude-code"}}}});
    ASSERT_TRUE(eventually([&] { return !w1_events("turn_close").empty(); }));
    // Exactly one line is dropped: the bad one must not take the following lines with it.
    EXPECT_EQ(count_lines(logging::Level::warn, "[sidecar] an output line of "), 1u);
    // Recorded: the forwarded close carries its turn's sequence number.
    const auto closes = w1_events("turn_close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_TRUE(closes[0].contains("seq"));
    EXPECT_EQ(closes[0]["status"], "complete");
    // Still the first process, still in the slot.
    EXPECT_TRUE(events_->named("session-error").empty());
    EXPECT_TRUE(sidecar_->slot.lock()->handle);
    for (const auto& message : log_.messages()) EXPECT_EQ(message.find("sk-fake-123"), std::string::npos) << message;
    expect_no_contract_breach();
}

TEST_F(ReaderWithFake, ErrorOutputHeldByAGrandchildDoesNotHoldTheEnd) {
    start();
    query("@fake hold-stderr");
    // The grandchild holds the error output for 10 s; the end must not wait for it.
    const auto error = events_->wait_for("session-error", 8s);
    ASSERT_TRUE(error);
    // The fake wrote no error output, so the window gets the general text without any lines.
    EXPECT_EQ(error->payload, "Sidecar process exited unexpectedly");
    EXPECT_FALSE(sidecar_->slot.lock()->handle);
    // The exit code is logged apart from the window's event and may come later.
    EXPECT_TRUE(eventually([&] { return log_.contains("Sidecar process exited unexpectedly: code 1 after "); }));
}

TEST_F(ReaderWithFake, ToolCallsGoToTheirWindowAndOnlyItsAnswerSettlesThem) {
    // The send below does the starting here, so start() is not used and `starts_` stays 0.
    fake_.use_in_this_process();
    const std::string query_id = std::string("w1__") + CONVERSATION + "__q_1";
    ASSERT_TRUE(sidecar::send_commands(
        {{{"cmd", "query"}, {"id", query_id}, {"prompt", "@fake tool-call"}, {"provider", "claude"}}}));
    const auto call = events_->wait_for("tool-call", 30s);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->window, "w1");
    EXPECT_EQ(events_->named("tool-call").size(), 1u);
    const std::string text = call->payload.get<std::string>();
    const auto line = nlohmann::json::parse(text);
    EXPECT_EQ(line["event"], "tool_call");
    EXPECT_EQ(line["id"], std::string("w1__") + CONVERSATION + "__tool");
    // Names the call, and an answer has to bring it back together with the right window.
    const std::string request_id = line["requestId"];

    // Another window's answer leaves the call waiting.
    ASSERT_TRUE(app_tools::answer_tool_call("w2", request_id, {{"ok", false}}));
    ASSERT_TRUE(eventually([&] { return log_.contains("[sidecar] tool_result for unknown request " + request_id); }));
    EXPECT_TRUE(w1_events("turn_close").empty());

    ASSERT_TRUE(app_tools::answer_tool_call("w1", request_id, {{"ok", true}}));
    ASSERT_TRUE(eventually([&] { return !w1_events("turn_close").empty(); }));
    EXPECT_EQ(w1_events("turn_close")[0]["status"], "complete");
    const auto blocks = w1_events("block");
    ASSERT_FALSE(blocks.empty());
    // The fake repeats the answer it got, which shows that w1's {"ok":true} arrived and not w2's
    // false.
    EXPECT_EQ(blocks.back()["text"], "Tool answered: {\"ok\":true}");
    // One start line means that the refused answer did not cost the sidecar its process.
    EXPECT_EQ(fake_.start_lines().size(), 1u);
    expect_no_contract_breach();
}

}  // namespace
