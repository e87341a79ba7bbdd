// The sidecar's output readers fed through pipes the test writes itself: line dispatch, the error
// output, and the end-of-output steps against the slot.
#include "sidecar_events/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activity_capture/call.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "memory/extract.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "process/process.h"
#include "sidecar/event_ids.h"
#include "sidecar/sidecar.h"
#include "sidecar_exit/sidecar_exit.h"
#include "support/crash_recorder.h"
#include "support/event_recorder.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/memory_use.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "tasks/tasks.h"

namespace {
namespace reader_test {

using namespace std::chrono_literals;
using testing_support::HookOverride;
using testing_support::LogCapture;
using testing_support::LoopThread;
using testing_support::RecordingEventSink;

// A well-formed hyphenated UUID, since an id's second part counts as a conversation only when it
// reads as one. The id tests and the conversation record in the last test share it.
constexpr const char* CONVERSATION = "123e4567-e89b-12d3-a456-426614174000";

// Polls `check` on the calling thread every 10 ms until it holds or `limit` has passed. The
// readers work beside the test, so their effects have to be waited for. `check` may run many times
// and must therefore be repeatable and take any lock it needs itself.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that became true during the final sleep
    // still counts.
    return check();
}

// One sidecar's two output pipes; the test writes the child's side.
struct FakeOutput {
    // Write ends owned by this object; -1 means closed.
    int out = -1;
    int err = -1;

    // `exit_fd`: the exit watch of the process whose output this stands for, if any.
    explicit FakeOutput(std::uint64_t generation, int exit_fd = -1) {
        // O_CLOEXEC keeps the pipe ends out of processes the tests start. A child holding a copy
        // of a write end would keep the reader from seeing end of file after the test closes its
        // own.
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        out = out_pipe[1];
        err = err_pipe[1];
        // Only the read ends are handed over; this object keeps no copy of them and does not close
        // them. Reading starts here, so any cap or grace a test changes has to be set before the
        // FakeOutput is built.
        sidecar_events::start_readers(out_pipe[0], err_pipe[0], generation, exit_fd);
    }
    ~FakeOutput() {
        close_out();
        close_err();
    }
    void write_out(const std::string& bytes) const { write_all(out, bytes); }
    void write_err(const std::string& bytes) const { write_all(err, bytes); }
    // Resetting to -1 makes a second call, or the destructor after an explicit close, do nothing.
    // Otherwise it could close an unrelated descriptor that had been given the same number.
    void close_out() {
        if (out >= 0) ::close(out);
        out = -1;
    }
    void close_err() {
        if (err >= 0) ::close(err);
        err = -1;
    }

private:
    // A write to a pipe may take fewer bytes than asked, so the loop goes on from where the last
    // one stopped. It blocks while the pipe is full, which means the multi-megabyte lines only get
    // through because the reader drains them at the same time.
    static void write_all(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<std::size_t>(n);
        }
    }
};

// A process that outlasts the 15 s waits, for tests that need a live handle in the slot. Its
// output goes to null, so the FakeOutput pipes alone stand for what the sidecar writes.
process::Child start_sleeper() {
    auto child = process::start({.argv = {"sleep", "30"}, .stdout_mode = process::Stdio::null,
                                 .stderr_mode = process::Stdio::null});
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

// Each test gets its own managed state, event sink, captured log and a loop with the windows `w1`
// and `w2`. Tests use `w9` as a window that does not exist. The usual pattern is to write lines,
// close both pipes and wait for `session-error`, which comes after the lines have been handled;
// what follows can then be checked without waiting.
class SidecarReader : public ::testing::Test {
protected:
    void SetUp() override {
        // The crash reports' account name comes from HOME, read once: read here, so no reader
        // still running at the end reads the environment while the fixture puts HOME back.
        sidecar_exit::account_name();
        // The shared state and the sink are in place before the loop starts and before a test body
        // starts readers, so neither runs without them.
        tolvane::managed::manage(app_);
        tolvane::managed::manage(sidecar_);
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        platform::add_event_sink(events_);
        loop_ = std::make_unique<LoopThread>(
            std::vector<platform::WindowConfig>{LoopThread::window_config("w1"), LoopThread::window_config("w2")});
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the loop stops first, while the sink and the
        // managed state it may use are still there.
        loop_.reset();
        platform::remove_event_sink(events_);
        tolvane::managed::clear();
    }

public:
    // Public way in for EndedSidecar, which is not derived from the fixture and cannot call the
    // protected `occupy_slot`.
    void occupy(std::uint64_t generation, process::Child child) { occupy_slot(generation, std::move(child)); }

protected:
    // Puts a running handle of `generation` in the slot, as a start would.
    void occupy_slot(std::uint64_t generation, process::Child child) {
        // One lock covers both assignments, so a reader reaching its end cannot see the new handle
        // together with the old generation.
        auto slot = sidecar_->slot.lock();
        slot->handle = sidecar::SidecarHandle{std::move(child), {}, generation, 0, {}};
        slot->current_generation = generation;
    }

    // For lines whose logging nothing else has waited for. A direct `log_.contains` fits only
    // after an awaited event or line that is known to come later.
    bool logged(const std::string& fragment) {
        return eventually([&] { return log_.contains(fragment); });
    }

    // Exact level, in the order logged; the dispatch test relies on that order when it takes the
    // first warning.
    std::vector<std::string> messages_at(logging::Level level) const {
        std::vector<std::string> out;
        for (const auto& line : log_.lines())
            if (line.level == level) out.push_back(line.message);
        return out;
    }

    // Members are destroyed in reverse order, so the temporary home and the log capture outlive
    // the states, the sink and the loop declared after them.
    testing_support::TempHome home_;
    LogCapture log_;
    std::shared_ptr<tolvane::AppState> app_ = std::make_shared<tolvane::AppState>();
    std::shared_ptr<sidecar::SidecarState> sidecar_ = std::make_shared<sidecar::SidecarState>();
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    std::unique_ptr<LoopThread> loop_;
};

// The label is the text before the first `__`, or the whole id without one. The conversation is
// the part after it, if that reads as a UUID. Thus `w1__connectors_claude` gives `w1` and no
// conversation. These are plain functions, so the test needs no fixture.
TEST(SidecarIds, LabelAndConversationReadings) {
    struct Case {
        nlohmann::json line;
        std::optional<std::string> label;
        std::optional<std::string> conversation;
    };
    const std::string upper = "123E4567-E89B-12D3-A456-426614174000";
    // A conversation comes back as written: upper case, braces, the `urn:uuid:` form and the form
    // without hyphens are not normalised. The row ending in `42661417400` has 11 digits in its
    // last group instead of 12, so it yields a label only. An id starting with `__` has an empty
    // label, which differs from having none, and a number, a missing id or an array gives neither
    // reading.
    const std::vector<Case> cases = {
        {{{"id", "w1"}}, "w1", std::nullopt},
        {{{"id", "w1__connectors_claude"}}, "w1", std::nullopt},
        {{{"id", std::string("w1__") + CONVERSATION + "__q_1__x"}}, "w1", CONVERSATION},
        {{{"id", "w1__" + upper + "__tool"}}, "w1", upper},
        {{{"id", "w1__123e4567e89b12d3a456426614174000"}}, "w1", "123e4567e89b12d3a456426614174000"},
        {{{"id", std::string("w1__{") + CONVERSATION + "}"}}, "w1", std::string("{") + CONVERSATION + "}"},
        {{{"id", std::string("w1__urn:uuid:") + CONVERSATION}}, "w1", std::string("urn:uuid:") + CONVERSATION},
        {{{"id", "w1__123e4567-e89b-12d3-a456-42661417400"}}, "w1", std::nullopt},
        {{{"id", std::string("__") + CONVERSATION}}, "", CONVERSATION},
        {{{"id", 7}}, std::nullopt, std::nullopt},
        {nlohmann::json::object(), std::nullopt, std::nullopt},
        {nlohmann::json::array(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sidecar::extract_window_label(c.line), c.label) << c.line.dump();
        EXPECT_EQ(sidecar::extract_conversation_id(c.line), c.conversation) << c.line.dump();
    }
}

TEST_F(SidecarReader, DispatchesLinesToTheLogAndTheirWindows) {
    FakeOutput output(0);
    // The spaces around the last colon would be lost if the reader parsed and wrote the JSON
    // again, so comparing the payload with this string shows that the original text is forwarded.
    const std::string w1_line = std::string(R"({"event":"usage_update","id":"w1__)") + CONVERSATION + R"(__q_1", "pad" : 1})";
    const std::string repeated = R"({"event":"status","id":"w2__x","id":"w1__x"})";
    // Inside the raw string `\n` is a JSON escape that parsing turns into a real line feed. The
    // reader has to escape it again, or the message could start what looks like a separate log
    // entry.
    output.write_out(R"({"event":"log","level":"warn","message":"one\nforged: line"})" "\n");
    // Checks two things at once: `warning` means the same as `warn`, and the CR before the line
    // feed is not part of the line.
    output.write_out(R"({"event":"log","level":"warning","message":"two"})" "\r\n");
    // Level names are matched with their case: `Error` is not `error`, so this message is expected
    // at info, the level for names the reader does not know.
    output.write_out(R"({"event":"log","level":"Error","message":"three"})" "\n");
    // Without a `message` the line is still logged at its level, as the bare prefix `[sidecar] `.
    output.write_out(R"({"event":"log","level":"error"})" "\n");
    // An empty line, a blank one, text that is not JSON and two JSON values on one line. None may
    // produce an event or stop the reading of what follows.
    output.write_out("\n   \nnot json\n{} {}\n");
    // The warning's 38 bytes are this line without its line feed: 15 up to the first comma, 10 for
    // the `message` key and colon, 12 for the quoted text with its single bad byte, and 1 for the
    // closing brace.
    output.write_out(std::string("{\"event\":\"log\",\"message\":\"bad \xff byte\"}\n"));
    output.write_out(w1_line + "\n");
    output.write_out(repeated + "\n");
    output.write_out(R"({"event":"status","id":"w2__x"})" "\n");
    // The label is empty and matches no window, so the line is sent nowhere; it is not treated
    // like a line without an id.
    output.write_out(R"({"event":"status","id":"__nobody"})" "\n");
    // With no id there is no window to choose, so the event is sent without a target and is
    // expected below with an empty window.
    output.write_out(R"({"event":"connectors_changed","provider":"claude"})" "\n");
    output.write_out(R"({"event":"status","id":"w1__last"})");  // no line feed at the end
    output.close_out();
    output.close_err();
    // This event marks the end of both outputs, after the last line has been handled, so the
    // checks below can read the log and the events at once.
    ASSERT_TRUE(events_->wait_for("session-error", 15s));

    EXPECT_TRUE(log_.contains("[sidecar] one\\nforged: line"));
    EXPECT_FALSE(log_.contains("\nforged"));
    EXPECT_EQ(messages_at(logging::Level::warn).front(), "[sidecar] one\\nforged: line");
    const auto infos = messages_at(logging::Level::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "[sidecar] three"), infos.end());
    const auto errors = messages_at(logging::Level::error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "[sidecar] "), errors.end());
    const auto warns = messages_at(logging::Level::warn);
    EXPECT_NE(std::find(warns.begin(), warns.end(), "[sidecar] two"), warns.end());
    // The line that is not UTF-8 is dropped with one warning naming its length, and reading goes on.
    EXPECT_NE(std::find(warns.begin(), warns.end(), "[sidecar] an output line of 38 bytes is not valid UTF-8; dropped"),
              warns.end());

    // The whole list is compared, so the order counts and so does what is absent: the `__nobody`
    // line, the log lines and the malformed ones must not appear in it.
    std::vector<std::pair<std::optional<std::string>, std::string>> sent;
    for (const auto& e : events_->named("session-event")) sent.emplace_back(e.window, e.payload.get<std::string>());
    const std::vector<std::pair<std::optional<std::string>, std::string>> expected = {
        {"w1", w1_line},
        {"w1", repeated},  // a repeated key keeps its last value; the text goes on byte for byte
        {"w2", R"({"event":"status","id":"w2__x"})"},
        {std::nullopt, R"({"event":"connectors_changed","provider":"claude"})"},
        {"w1", R"({"event":"status","id":"w1__last"})"},
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(SidecarReader, RepliesGoToTheirWaitersAndToolCallsToTheirWindowOnly) {
    // Filled by the hooks while lines are being handled and not locked, so they may be read only
    // after `session-error` has arrived.
    std::vector<std::string> activity, memory;
    HookOverride<void(const nlohmann::json&)> a(activity_capture::call::on_reply,
                                                [&](const nlohmann::json& v) { activity.push_back(v["event"]); });
    HookOverride<void(const nlohmann::json&)> m(memory::extract::on_reply,
                                                [&](const nlohmann::json& v) { memory.push_back(v["event"]); });
    FakeOutput output(0);
    // `toolName` stands before `event` and a space follows the comma. Writing the JSON again would
    // sort the keys and drop the space, so the payload check also proves that the text is passed
    // on unchanged.
    const std::string call = std::string(R"({"toolName":"list_sessions", "event":"tool_call","id":"w1__)") +
                             CONVERSATION + R"(__tool","requestId":"r-1","input":{}})";
    output.write_out(R"({"event":"activity_why","id":"w1__summarize","entryId":"e1"})" "\n");
    output.write_out(R"({"event":"activity_why_error","id":"w1__summarize","entryId":"e1"})" "\n");
    output.write_out(R"({"event":"memory_facts","id":"w1__x","facts":[]})" "\n");
    output.write_out(R"({"event":"memory_facts_error","id":"w1__x"})" "\n");
    output.write_out(call + "\n");
    // This window does not exist and the next call has no id at all. Both are logged as
    // undelivered with `tool=unknown`, as neither carries a `toolName`, and neither may fall back
    // to another window.
    output.write_out(R"({"event":"tool_call","id":"w9__x__tool"})" "\n");
    output.write_out(R"({"event":"tool_call"})" "\n");
    output.close_out();
    output.close_err();
    ASSERT_TRUE(events_->wait_for("session-error", 15s));

    EXPECT_EQ(activity, (std::vector<std::string>{"activity_why", "activity_why_error"}));
    EXPECT_EQ(memory, (std::vector<std::string>{"memory_facts", "memory_facts_error"}));
    // Replies and tool calls have their own routes; forwarding them as session events too would
    // deliver them twice.
    EXPECT_TRUE(events_->named("session-event").empty());
    const auto calls = events_->named("tool-call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].window, "w1");
    EXPECT_EQ(calls[0].payload, call);
    EXPECT_TRUE(log_.contains("[app-tools] undelivered tool=unknown: window w9 is gone"));
    EXPECT_TRUE(log_.contains("[app-tools] undelivered tool=unknown: the call names no window"));
}

TEST_F(SidecarReader, ErrorOutputIsReadAsBytesToItsEnd) {
    testing_support::CrashRecorder crashes;
    FakeOutput output(0);
    // The stray byte becomes U+FFFD, written EF BF BD in UTF-8, and the CR goes with the line
    // feed. Unlike a stdout line that is not UTF-8, an error line is kept.
    output.write_err("first \xff line\r\n");
    output.write_err("Error: fake crash in /home/someone/project/file.js:12\n");
    // The last line has no line feed and still counts when the output ends, which makes the three
    // lines reported below.
    output.write_err("    at run (file:///srv/fake.mjs:1:1)");
    output.close_err();
    output.close_out();
    const auto error = events_->wait_for("session-error", 15s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload,
              "Sidecar error: first \xEF\xBF\xBD line\nError: fake crash in /home/someone/project/file.js:12\n"
              "    at run (file:///srv/fake.mjs:1:1)");
    EXPECT_TRUE(log_.contains("sidecar stderr: first \xEF\xBF\xBD line"));
    EXPECT_TRUE(log_.contains("sidecar stderr:     at run (file:///srv/fake.mjs:1:1)"));

    // The crash report may come after the event, so it is waited for separately.
    ASSERT_TRUE(eventually([&] { return !crashes.events().empty(); }));
    const auto report = crashes.events().front();
    // The report is built on the line starting with `Error:`, though it is neither the first nor
    // the last. The message and fingerprint have `<path>` in place of the path and its `:12`, so
    // the same crash groups together wherever the program is installed.
    EXPECT_EQ(report.message, "Sidecar crashed: Error: fake crash in <path>");
    EXPECT_EQ(report.fingerprint, (std::vector<std::string>{"sidecar-crash", "Error: fake crash in <path>"}));
    // This field keeps the file and line for the maintainer and only shortens the home folder, and
    // with it the account name, to `~`.
    EXPECT_EQ(report.extras["error_line"], "Error: fake crash in ~/project/file.js:12");
    EXPECT_EQ(report.extras["stderr_lines"], 3);
    // No handle was put in the slot, so there is no process to ask for an exit status.
    EXPECT_EQ(report.extras["exit"], "unknown");
    EXPECT_EQ(report.tags.at("runtime"), "sidecar");
}

TEST_F(SidecarReader, KeepsTheNewestThousandErrorLinesAndCountsThemAll) {
    testing_support::CrashRecorder crashes;
    FakeOutput output(0);
    std::string lines;
    for (int i = 0; i < 1500; ++i) lines.append("line ").append(std::to_string(i)).append("\n");
    output.write_err(lines);
    output.close_err();
    output.close_out();
    const auto error = events_->wait_for("session-error", 15s);
    ASSERT_TRUE(error);
    const std::string message = error->payload.get<std::string>();
    // `rfind` with position 0 is a prefix test: it looks at the start of the string only.
    EXPECT_EQ(message.rfind("Sidecar error: line 500\n", 0), 0u);
    // 1000 lines joined by line feeds hold 999 of them, with none after the last line.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 999);
    ASSERT_TRUE(eventually([&] { return !crashes.events().empty(); }));
    // The count covers the lines dropped from the message as well.
    EXPECT_EQ(crashes.events().front().extras["stderr_lines"], 1500);
}

// The longest text made of `prefix` and whole repetitions of `shown` (one unit of `raw_unit`
// bytes as read) that fits in `cap` bytes together with the marker naming the bytes left out;
// the whole text, unmarked, when it fits as it is.
std::string capped(const std::string& prefix, const std::string& shown, std::size_t raw_unit, std::size_t units,
                   std::size_t cap) {
    auto repeated = [&](std::size_t k) {
        std::string out = prefix;
        for (std::size_t i = 0; i < k; ++i) out.append(shown);
        return out;
    };
    if (prefix.size() + units * shown.size() <= cap) return repeated(units);
    // Starts from the count that would fit without a marker and steps down until the marker fits
    // too; its length depends on the digits of the number in it. For 3145728 single bytes and a
    // cap of 262144, the marker takes 22 bytes, so k ends at 262122 and the marker names 2883606
    // bytes. `cap` must have room for the prefix and a marker, as the loop has no lower bound.
    for (std::size_t k = (cap - prefix.size()) / shown.size();; --k) {
        // The number counts bytes as read, not as shown. The ellipsis takes three bytes in UTF-8,
        // and those count towards the cap.
        const std::string marker = "\u2026[cut " + std::to_string((units - k) * raw_unit) + " bytes]";
        if (prefix.size() + k * shown.size() + marker.size() <= cap) return repeated(k) + marker;
    }
}

std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.append(unit);
    return out;
}

// The limit on one error line as kept for the message, measured after bad bytes have been
// replaced. The expected texts are exact, so this has to equal the reader's own limit.
constexpr std::size_t KEPT_LINE_CAP = 256 * 1024;
// The limit on one whole log message, including its prefix and after control characters have been
// escaped.
constexpr std::size_t LOG_MESSAGE_CAP = 64 * 1024;

TEST_F(SidecarReader, AnErrorLineWithoutEndKeepsItsCapAndSaysWhatWasDropped) {
    struct Case {
        std::string name;
        std::string raw;    // one unit as the sidecar writes it
        std::string kept;   // as kept for the message (ill-formed bytes as U+FFFD)
        std::string shown;  // as logged (control characters escaped)
        std::size_t units;
    };
    // The rows meet the two caps differently. The 307200 bad bytes triple to 921600 when replaced,
    // so both the kept and the logged text are cut. The 102400 control characters fit whole in the
    // kept 256 KiB, but escaping makes them 614400 bytes, so only the log cuts them: 10916 are
    // shown and 91484 named as cut.
    const std::vector<Case> cases = {
        {"3 MiB of text", "x", "x", "x", 3u << 20},
        {"bytes that are not UTF-8 grow when replaced", "\xff", "\xEF\xBF\xBD", "\xEF\xBF\xBD", 300 * 1024},
        {"control characters grow when escaped", "\x01", "\x01", "\\u0001", 100 * 1024},
    };
    testing_support::CrashRecorder crashes;
    // Events pile up over all the cases, so waiting for any `session-error` would be satisfied by
    // an earlier one. The number of outputs ended so far is what has to be reached.
    std::size_t ended = 0;
    auto end_and_wait = [&](FakeOutput& output) {
        output.close_err();
        output.close_out();
        ++ended;
        return eventually([&] { return events_->named("session-error").size() >= ended; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The long line is the last: the message shows the part of it that was kept.
        {
            const std::size_t reports_before = crashes.events().size();
            FakeOutput output(0);
            output.write_err(repeat(c.raw, c.units) + "\n");
            ASSERT_TRUE(end_and_wait(output));
            // Its crash report may come after the event; the next block must not take it for its own.
            ASSERT_TRUE(eventually([&] { return crashes.events().size() > reports_before; }));
            const std::string kept = capped("", c.kept, c.raw.size(), c.units, KEPT_LINE_CAP);
            EXPECT_LE(kept.size(), KEPT_LINE_CAP);
            const auto errors = events_->named("session-error");
            ASSERT_FALSE(errors.empty());
            // Compared with `==` inside EXPECT_TRUE, because EXPECT_EQ would print both texts, up
            // to 256 KiB each, on a failure.
            EXPECT_TRUE(errors.back().payload.get<std::string>() == "Sidecar error: " + kept);
        }
        // A line follows: the drop ends at the line feed, and each line is logged under the cap.
        {
            // The log still holds the earlier outputs' lines; only those added after this index
            // belong to this block.
            const std::size_t logged_before = log_.lines().size();
            const std::size_t reports_before = crashes.events().size();
            FakeOutput output(0);
            output.write_err(repeat(c.raw, c.units) + "\nError: after\n");
            ASSERT_TRUE(end_and_wait(output));
            ASSERT_TRUE(eventually([&] { return crashes.events().size() > reports_before; }));
            const auto report = crashes.events().back();
            // Finding this line whole shows that dropping stopped at the line feed. The long line
            // still counts as one, hence two lines in all.
            EXPECT_EQ(report.extras["error_line"], "Error: after");
            EXPECT_EQ(report.extras["stderr_lines"], 2);

            const auto lines = log_.lines();
            std::vector<std::string> stderr_lines;
            for (std::size_t i = logged_before; i < lines.size(); ++i)
                if (lines[i].message.rfind("sidecar stderr: ", 0) == 0) stderr_lines.push_back(lines[i].message);
            ASSERT_EQ(stderr_lines.size(), 2u);
            const std::string logged = capped("sidecar stderr: ", c.shown, c.raw.size(), c.units, LOG_MESSAGE_CAP);
            // The sizes are compared first for a short failure message; the next check prints only
            // the last 60 bytes, where the marker stands.
            EXPECT_EQ(stderr_lines[0].size(), logged.size());
            EXPECT_TRUE(stderr_lines[0] == logged) << stderr_lines[0].substr(stderr_lines[0].size() - 60);
            EXPECT_EQ(stderr_lines[1], "sidecar stderr: Error: after");
        }
    }
    // The end's own warning, which carries the whole message, stays under the log's cap too.
    for (const auto& line : log_.lines()) {
        if (line.message.rfind("Sidecar process exited: ", 0) != 0) continue;
        EXPECT_LE(line.message.size(), LOG_MESSAGE_CAP);
        // Each message kept in this test is longer than the log's cap, so a long warning here must
        // be a cut one and has to say so.
        if (line.message.size() > 1000) {
            EXPECT_NE(line.message.find("\u2026[cut "), std::string::npos) << line.message.substr(line.message.size() - 60);
        }
    }
}

TEST_F(SidecarReader, ALogLineKeepsItsMessageUnderTheLogCap) {
    struct Case {
        std::string name;
        std::string unit;   // the message is this, repeated
        std::string shown;  // one unit as logged
        std::size_t units;
    };
    // The prefix counts towards the cap, which leaves 65536 - 10 = 65526 bytes for the message.
    const std::size_t room = LOG_MESSAGE_CAP - std::string("[sidecar] ").size();
    // At 65526 bytes the message is logged whole. One byte more needs a marker, which takes 17
    // bytes itself, so 65509 stay and 18 are named as cut. In the last row a character is two
    // bytes, and the cut is counted in those bytes.
    const std::vector<Case> cases = {
        {"short, with a control character", "a\x01", "a\\u0001", 1},
        {"exactly the cap", "z", "z", room},
        {"one byte over the cap", "z", "z", room + 1},
        {"3 MiB", "y", "y", 3u << 20},
        {"escapes are never split", "\x01", "\\u0001", 20000},
        {"characters are never split", "\xC3\xA9", "\xC3\xA9", 40000},
    };
    FakeOutput output(0);
    for (const Case& c : cases) {
        // `dump` writes a control character as a JSON escape that the reader decodes first, so the
        // number in the marker refers to the decoded message and not to the bytes in the pipe.
        output.write_out(nlohmann::json{{"event", "log"}, {"message", repeat(c.unit, c.units)}}.dump() + "\n");
    }
    output.close_out();
    output.close_err();
    ASSERT_TRUE(events_->wait_for("session-error", 15s));

    std::vector<std::string> logged;
    for (const auto& line : log_.lines())
        if (line.message.rfind("[sidecar] ", 0) == 0) logged.push_back(line.message);
    // The lines are handled in the order written and each gives one entry, so entry `i` belongs to
    // case `i`.
    ASSERT_EQ(logged.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string expected = capped("[sidecar] ", c.shown, c.unit.size(), c.units, LOG_MESSAGE_CAP);
        EXPECT_LE(logged[i].size(), LOG_MESSAGE_CAP);
        EXPECT_EQ(logged[i].size(), expected.size());
        // The first case is logged in fewer than 60 bytes, so the size is checked before
        // subtracting to keep the start position from wrapping round.
        EXPECT_TRUE(logged[i] == expected) << logged[i].substr(logged[i].size() > 60 ? logged[i].size() - 60 : 0);
    }
}

// The stdout reader's cap, made small here so the test need not write hundreds of MiB.
class OutputLineCap {
public:
    // The cap is one setting for the whole process, so it has to be in place before the readers
    // start, and the object has to outlive their output.
    explicit OutputLineCap(std::size_t bytes) { sidecar_events::set_output_line_cap(bytes); }
    // Passing 0 on the way out, also after a failed assertion, keeps the small cap from reaching
    // later tests.
    ~OutputLineCap() { sidecar_events::set_output_line_cap(0); }
    // A copy's destructor would reset the cap while the first object still relied on it.
    OutputLineCap(const OutputLineCap&) = delete;
    OutputLineCap& operator=(const OutputLineCap&) = delete;
};

TEST_F(SidecarReader, AnOutputLinePastItsCapIsReadToItsEndAndDroppedAndTheNextOneHandled) {
    constexpr std::size_t CAP = 4u << 20;
    OutputLineCap cap(CAP);
    // A `log` line of `bytes` bytes in all.
    auto log_line = [](std::size_t bytes) {
        const std::string head = R"({"event":"log","level":"info","message":")";
        return head + std::string(bytes - head.size() - 2, 'z') + "\"}";
    };
    const std::string dropped_text = " bytes is longer than " + std::to_string(CAP) + " bytes; dropped";
    struct Case {
        std::string name;
        std::vector<std::string> writes;
        std::optional<std::size_t> dropped;  // the bytes the drop warning names; none: handled
    };
    // The line ending is not counted, whether LF or CR LF, so a line of exactly 4194304 bytes is
    // handled even with a CR behind it. In the two-write case the CR arrives before it is known to
    // belong to the ending; the warning must still name CAP + 3 and not CAP + 4.
    const std::vector<Case> cases = {
        {"exactly the cap", {log_line(CAP) + "\n"}, std::nullopt},
        {"exactly the cap, CR LF", {log_line(CAP) + "\r\n"}, std::nullopt},
        {"one byte over", {log_line(CAP + 1) + "\n"}, CAP + 1},
        {"over, the CR and the LF in two writes", {log_line(CAP + 3) + "\r", "\n"}, CAP + 3},
        {"three times the cap, a valid event but for its length", {log_line(3 * CAP) + "\n"}, 3 * CAP},
    };
    FakeOutput output(0);
    std::size_t handled = 0;
    std::size_t warned = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        for (const std::string& bytes : c.writes) output.write_out(bytes);
        if (c.dropped) {
            ASSERT_TRUE(logged("[sidecar] an output line of " + std::to_string(*c.dropped) + dropped_text));
            ++warned;
        }
        // The next line is read and handled as ever.
        const std::string after = "after " + std::to_string(i);
        output.write_out(nlohmann::json{{"event", "log"}, {"level", "info"}, {"message", after}}.dump() + "\n");
        ASSERT_TRUE(logged("[sidecar] " + after));
        if (!c.dropped) ++handled;
    }
    std::size_t long_logs = 0;
    std::size_t warnings = 0;
    for (const auto& line : log_.lines()) {
        // The long messages start with `zzz` and the short ones with `after`, so this counts just
        // the long lines that were handled. The log may have cut them, but their start is kept.
        long_logs += line.message.rfind("[sidecar] zzz", 0) == 0;
        warnings += line.message.find(dropped_text) != std::string::npos;
    }
    // Two of the five long lines are handled and three dropped, each with a single warning however
    // many reads it took.
    EXPECT_EQ(long_logs, handled);
    EXPECT_EQ(warnings, warned);
}

TEST_F(SidecarReader, AnOutputLineWithoutEndCostsNoMoreThanItsCap) {
    constexpr std::size_t CAP = 8u << 20;
    constexpr std::size_t LINE = 256u << 20;
    OutputLineCap cap(CAP);
    FakeOutput output(0);
    // The first bytes make the reader's thread and buffers; the peak is measured from there.
    output.write_out(R"({"event":"log","level":"info","message":"before"})" "\n");
    ASSERT_TRUE(logged("[sidecar] before"));
    // VmHWM is the process's highest resident size so far. Without the reset, an earlier test's
    // peak could hide any growth caused here.
    testing_support::reset_peak(::getpid());
    const std::uint64_t start = testing_support::status_bytes(::getpid(), "VmHWM:");
    // Written 1 MiB at a time, so the test's own buffer adds little to the peak being measured.
    const std::string piece(1u << 20, 'x');
    for (std::size_t written = 0; written < LINE; written += piece.size()) output.write_out(piece);
    output.write_out("\n" R"({"event":"log","level":"info","message":"after"})" "\n");
    ASSERT_TRUE(logged("[sidecar] after"));
    EXPECT_TRUE(log_.contains("[sidecar] an output line of " + std::to_string(LINE) + " bytes is longer than " +
                              std::to_string(CAP) + " bytes; dropped"));
    const std::uint64_t grown = testing_support::status_bytes(::getpid(), "VmHWM:") - start;
    if (!testing_support::resident_size_counts_sanitizer_shadow && !testing_support::resident_size_counts_freed_blocks) {
        // The limit is 8 + 4 + 4 = 16 MiB for a line of 256 MiB. That leaves room for buffer
        // growth and the test's own piece, yet a reader that stored the line would go far beyond
        // it.
        EXPECT_LT(grown, CAP + (CAP / 2) + (4u << 20)) << grown;
    }
}

TEST_F(SidecarReader, ErrorOutputHeldOpenDelaysTheEndAtMostBriefly) {
    FakeOutput output(0);
    output.write_err("Error: before the end\n");
    // Only the standard output ends here; the error output stays open until the end of the test.
    output.close_out();
    // A grandchild still holds the error output: the end goes on with the lines read so far.
    const auto error = events_->wait_for("session-error", 15s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, "Sidecar error: Error: before the end");
    // The reader still drains and logs what comes later.
    output.write_err("after the end\n");
    EXPECT_TRUE(logged("sidecar stderr: after the end"));
    output.close_err();
}

TEST_F(SidecarReader, AnEndedProcessEndsItsOutputThoughAnotherStillHoldsThePipe) {
    // The test writes to a pipe whose reader has gone. By default SIGPIPE would end the whole test
    // process; ignored, the write fails with EPIPE, which is what the end of the test checks.
    tasks::ignore_sigpipe();
    // The grace is shared by the process, so the old value is put back by a destructor, which also
    // runs when an ASSERT returns early. `restore` is declared before `output` and so outlives it.
    const auto grace = sidecar_events::exit_grace();
    sidecar_events::set_exit_grace(50ms);
    struct Restore {
        std::chrono::milliseconds grace;
        ~Restore() { sidecar_events::set_exit_grace(grace); }
    } restore{grace};

    // The process ends (code 3) once the test lets it; the test itself keeps the output's write
    // end open, as a process the sidecar started would.
    auto child = process::start({.argv = {"sh", "-c", "read go; exit 3"}, .stdin_mode = process::Stdio::pipe,
                                 .stdout_mode = process::Stdio::null, .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(child) << child.error();
    // The watch and the stdin end are taken from `child` before it moves into the slot.
    auto watch = child->exit_watch();
    ASSERT_TRUE(watch) << watch.error();
    const int go = child->take_stdin();
    occupy_slot(0, std::move(*child));
    FakeOutput output(0, *watch);
    // Leaves the standard output as the only pipe still held, so the end can come only from the
    // process's exit being noticed.
    output.close_err();
    output.write_out(R"({"event":"status","id":"w1__one"})" "\n");
    output.write_out(R"({"event":"status","id":"w1__last"})");  // written before the end, without a line feed
    // The shell waits in `read go`; this line feed lets it go on to `exit 3`. Both events were
    // written earlier, so they are already in the pipe when the process ends.
    ASSERT_EQ(::write(go, "\n", 1), 1);
    ::close(go);

    const auto error = events_->wait_for("session-error", 15s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, "Sidecar process exited unexpectedly");
    EXPECT_TRUE(logged("Sidecar process exited unexpectedly: code 3 after 0s, 0 open turn(s) ended"));
    EXPECT_TRUE(log_.contains("sidecar: the process ended but its output is still open"));
    // The end step takes the ended process out of the slot, so the slot no longer holds a handle
    // for it.
    EXPECT_FALSE(sidecar_->slot.lock()->handle);
    // Everything written before the end was read, the last text as a last line.
    std::vector<std::string> sent;
    for (const auto& e : events_->named("session-event")) sent.push_back(e.payload.get<std::string>());
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"event":"status","id":"w1__one"})", R"({"event":"status","id":"w1__last"})"}));
    // The reader let go of the pipe: the holder's next write finds no reader.
    ASSERT_TRUE(eventually([&] {
        // Poll reports POLLERR on a pipe's write end once no read end is open. The timeout of 0
        // makes this a plain look at the state, and `eventually` does the waiting.
        pollfd p{output.out, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
    }));
    EXPECT_EQ(::write(output.out, "x\n", 2), -1);
    EXPECT_EQ(errno, EPIPE);
}

// A process whose end the readers watch, and the pipes it leaves behind: the test holds their
// write ends, as a process the sidecar started would, once the process has ended.
struct EndedSidecar {
    // Built only after the process exists, since the readers need its exit watch from the start.
    std::unique_ptr<FakeOutput> output;
    int go = -1;

    // Stdin and watch are taken first, then the child moves into the fixture's slot, then the
    // readers start. They find the slot already filled, even if the process ended at once.
    EndedSidecar(SidecarReader& test, std::uint64_t generation) {
        auto child = process::start({.argv = {"sh", "-c", "read go; exit 3"}, .stdin_mode = process::Stdio::pipe,
                                     .stdout_mode = process::Stdio::null, .stderr_mode = process::Stdio::null});
        if (!child) throw std::runtime_error(child.error());
        auto watch = child->exit_watch();
        if (!watch) throw std::runtime_error(watch.error());
        go = child->take_stdin();
        test.occupy(generation, std::move(*child));
        output = std::make_unique<FakeOutput>(generation, *watch);
    }
    // If `end` was not called, closing the pipe gives `read` an end of file and the shell exits
    // all the same, so no process is left waiting.
    ~EndedSidecar() {
        if (go >= 0) ::close(go);
    }
    // Marks `go` as closed, so the destructor does not close it again; calling this a second time
    // throws, as the write to -1 fails.
    void end() {
        if (::write(go, "\n", 1) != 1) throw std::runtime_error("write");
        ::close(go);
        go = -1;
    }
};

// Whether the readers let go of a pipe: a write to it finds no reader.
bool let_go(int write_end) {
    pollfd p{write_end, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

class ShortExitGrace {
public:
    ShortExitGrace() { sidecar_events::set_exit_grace(50ms); }
    ~ShortExitGrace() { sidecar_events::set_exit_grace(grace_); }

private:
    // The initialiser runs before the constructor's body, so it reads the old grace before 50 ms
    // replaces it.
    std::chrono::milliseconds grace_ = sidecar_events::exit_grace();
};

TEST_F(SidecarReader, AnEndedProcessEndsItsOutputThoughAnotherNeverStopsWritingIt) {
    tasks::ignore_sigpipe();
    ShortExitGrace grace;
    EndedSidecar sidecar(*this, 0);
    sidecar.output->close_err();
    // Writes without pause, so the pipe never runs dry, until the reader lets go of it.
    std::atomic<bool> stop{false};
    // Counted by the holder and read by the test, hence atomic, as is `stop`.
    std::atomic<std::size_t> writes{0};
    // The descriptor is copied before the thread starts, so the thread does not touch `sidecar`.
    // It stops when told to, or when its write fails because the reader has let go.
    std::thread holder([&, fd = sidecar.output->out] {
        // Lines that take the reader longer to handle than the holder to write; they reach no window.
        const std::string lines = R"({"event":"status","id":"__held","pad":[0)" + repeat(",0", 30000) + "]}\n";
        while (!stop.load() && ::write(fd, lines.data(), lines.size()) > 0) ++writes;
    });
    // Declared last and so destroyed first: the thread is joined while `stop`, `writes` and the
    // pipe still exist. Destroying a std::thread that has not been joined would end the program,
    // also after a failed ASSERT.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop.store(true);
            thread.join();
        }
    } join{stop, holder};
    // The process ends once the reader is busy with the holder's lines.
    ASSERT_TRUE(eventually([&] { return writes.load() >= 100; }));
    sidecar.end();

    const auto error = events_->wait_for("session-error", 15s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, "Sidecar process exited unexpectedly");
    // The seconds are left out, as the run lasts as long as the holder's first 100 writes took.
    EXPECT_TRUE(logged("Sidecar process exited unexpectedly: code 3 after "));
    EXPECT_TRUE(log_.contains("sidecar: the process ended but its output is still open"));
    EXPECT_FALSE(sidecar_->slot.lock()->handle);
    EXPECT_TRUE(eventually([&] { return let_go(sidecar.output->out); }));
}

TEST_F(SidecarReader, AnEndedProcessEndsItsErrorOutputThoughAnotherStillHoldsIt) {
    tasks::ignore_sigpipe();
    ShortExitGrace grace;
    EndedSidecar sidecar(*this, 0);
    // Written before the process ends, so it has to appear in the message although neither pipe
    // reaches its end of file.
    sidecar.output->write_err("Error: before the end\n");
    sidecar.end();

    const auto error = events_->wait_for("session-error", 15s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, "Sidecar error: Error: before the end");
    // Both readers let go of their pipes, so no reader task is left blocked on a pipe for as long
    // as the holder lives, and nothing it writes later is logged as the sidecar's.
    EXPECT_TRUE(eventually([&] { return let_go(sidecar.output->out); }));
    ASSERT_TRUE(eventually([&] { return let_go(sidecar.output->err); }));
    EXPECT_EQ(::write(sidecar.output->err, "after the end\n", 14), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(log_.contains("after the end"));
}

TEST_F(SidecarReader, ALongErrorLineEndsAtItsLineFeedHoweverItArrives) {
    struct Case {
        std::string name;
        std::vector<std::string> writes;  // written one after another
        std::size_t units;                // the line's bytes (all but a last CR are 'x' or count as one)
    };
    const std::string cap(KEPT_LINE_CAP, 'x');
    // Only the CR directly before the line feed belongs to the ending. In `xx\r\r\n` the first CR
    // is text and counts, giving the cap + 3. At exactly the cap there is no marker; one byte over
    // keeps 262127 bytes and names 18 as cut.
    const std::vector<Case> cases = {
        {"exactly the cap, CR LF", {cap + "\r\n"}, KEPT_LINE_CAP},
        {"one byte over, CR LF", {cap + "x\r\n"}, KEPT_LINE_CAP + 1},
        {"over, the CR and the LF in two writes", {cap + "xxx\r", "\n"}, KEPT_LINE_CAP + 3},
        {"over, in small pieces", {cap, "x", "x", "\r", "\n"}, KEPT_LINE_CAP + 2},
        {"a CR that is not the line ending is text", {cap + "xx\r\r\n"}, KEPT_LINE_CAP + 3},
        {"over, no line feed before the end", {cap + "xxxx"}, KEPT_LINE_CAP + 4},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        FakeOutput output(0);
        for (const std::string& bytes : c.writes) {
            output.write_err(bytes);
            // Gives the reader a chance to take the pieces in separate reads. The result must be
            // the same if it sees them joined.
            std::this_thread::yield();
        }
        output.close_err();
        output.close_out();
        // One event per finished output, in order, so event `i` is this case's.
        ASSERT_TRUE(eventually([&] { return events_->named("session-error").size() > i; }));
        const std::string payload = events_->named("session-error")[i].payload.get<std::string>();
        const std::string expected = "Sidecar error: " + capped("", "x", 1, c.units, KEPT_LINE_CAP);
        EXPECT_EQ(payload.size(), expected.size());
        EXPECT_TRUE(payload == expected) << payload.substr(payload.size() - 40);
    }
}

TEST_F(SidecarReader, ReadFailureEndsThisGenerationsProcess) {
    // The generation matches the one given to the readers below; only then is the process in the
    // slot theirs to end.
    occupy_slot(4, start_sleeper());
    // A folder opened for reading fails every read, as a broken pipe end would.
    const int broken = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(broken, 0);
    int err_pipe[2];
    // The write end is closed straight away, so the error output is empty and ended, leaving the
    // failed read as the only thing to act on.
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    ::close(err_pipe[1]);
    sidecar_events::start_readers(broken, err_pipe[0], 4);

    const auto error = events_->wait_for("session-error", 15s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, "Sidecar process exited unexpectedly");
    // `sleep 30` would not have ended by now. Signal 9 shows that it was killed once its output
    // could no longer be read, instead of running on unheard.
    EXPECT_TRUE(logged("Sidecar process exited unexpectedly: signal 9 after 0s, 0 open turn(s) ended"));
    EXPECT_FALSE(sidecar_->slot.lock()->handle);
}

TEST_F(SidecarReader, EndAfterAStopIsOnlyLogged) {
    testing_support::CrashRecorder crashes;
    {
        auto slot = sidecar_->slot.lock();
        // The stop names the same generation as the output below, which is what makes this end an
        // expected one. The slot holds no handle, as after a stop.
        slot->current_generation = 2;
        slot->stop_requested = 2;
    }
    FakeOutput output(2);
    output.write_err("Error: killed\n");
    output.close_err();
    output.close_out();
    // No `session-error` will come, so the log line is the sign that the end has been dealt with,
    // and the absences are checked after it.
    EXPECT_TRUE(logged("Sidecar process exited after a stop"));
    EXPECT_TRUE(events_->named("session-error").empty());
    EXPECT_TRUE(crashes.events().empty());
}

TEST_F(SidecarReader, SupersededSidecarLeavesTheNewerHandleAlone) {
    testing_support::CrashRecorder crashes;
    // The slot belongs to generation 1, while the output that ends is generation 0's, as when a
    // new sidecar starts before the old one's pipes close.
    occupy_slot(1, start_sleeper());
    FakeOutput output(0);
    output.close_err();
    output.close_out();
    // The exit is `unknown` because the handle in the slot belongs to another process, whose
    // status must not be taken for this one's.
    EXPECT_TRUE(logged("Sidecar process exited unexpectedly: unknown after 0s, 0 open turn(s) ended"));
    EXPECT_TRUE(events_->named("session-error").empty());
    auto slot = sidecar_->slot.lock();
    ASSERT_TRUE(slot->handle);
    EXPECT_EQ(slot->handle->generation, 1u);
    EXPECT_TRUE(crashes.events().empty());
}

TEST_F(SidecarReader, UnexpectedExitIsReportedWithItsCode) {
    testing_support::CrashRecorder crashes;
    auto child = process::start({.argv = {"sh", "-c", "exit 1"}, .stdout_mode = process::Stdio::null,
                                 .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(child);
    occupy_slot(0, std::move(*child));
    FakeOutput output(0);
    output.close_err();
    output.close_out();
    ASSERT_TRUE(events_->wait_for("session-error", 15s));
    ASSERT_TRUE(eventually([&] { return !crashes.events().empty(); }));
    const auto report = crashes.events().front();
    // With no error output there is no crash line to quote, so the report is of the plain exit
    // kind and is grouped by its exit code.
    EXPECT_EQ(report.message, "Sidecar exited unexpectedly");
    EXPECT_EQ(report.fingerprint, (std::vector<std::string>{"sidecar-exit", "code 1"}));
    EXPECT_EQ(report.extras["exit"], "code 1");
    EXPECT_EQ(report.extras["closed_turns"], 0);
    EXPECT_FALSE(sidecar_->slot.lock()->handle);
}

TEST_F(SidecarReader, ReportedSessionsAndTitlesReachTheConversationRecords) {
    {
        // The lock is held for this block only; the calls below need the same windows.
        auto windows = app_->windows.lock();
        tolvane::WindowState window;
        tolvane::Conversation conversation;
        conversation.id = CONVERSATION;
        conversation.title = "New chat";
        window.conversations.conversations.push_back(conversation);
        (*windows)["w1"] = std::move(window);
    }
    // Counts saves instead of writing files. It is a plain int, so after the readers start it is
    // read only once `session-error` has arrived.
    int saves = 0;
    HookOverride<void()> save(persistence::save_windows, [&] { ++saves; });
    // Returns a copy made under the lock, so no lock is held while the next binding runs.
    auto provider_sessions = [&] {
        auto windows = app_->windows.lock();
        return windows->at("w1").conversation_mut(CONVERSATION)->provider_sessions;
    };

    const nlohmann::json open = {{"event", "turn_open"}, {"id", std::string("w1__") + CONVERSATION + "__q_1"}};
    // The result tells whether the record changed: true for a new session id, false when the same
    // one is reported again. An event without `provider` is filed under `claude`.
    EXPECT_TRUE(sidecar_events::bind_reported_session(open, "s-1"));
    EXPECT_FALSE(sidecar_events::bind_reported_session(open, "s-1"));
    nlohmann::json codex = open;
    codex["provider"] = "openai";
    // Sessions are kept per provider, so this one is added beside the first and does not replace
    // it.
    EXPECT_TRUE(sidecar_events::bind_reported_session(codex, "s-2"));
    EXPECT_EQ(provider_sessions(), (std::map<std::string, std::string>{{"claude", "s-1"}, {"openai", "s-2"}}));

    // Three ways to miss: a window that is gone, an id with no conversation in it, and a
    // conversation its window no longer has. Each returns false and leaves the records alone.
    EXPECT_FALSE(sidecar_events::bind_reported_session({{"id", "w9__x"}}, "s-3"));
    EXPECT_FALSE(sidecar_events::bind_reported_session({{"id", "w1__connectors_claude"}}, "s-3"));
    EXPECT_TRUE(log_.contains("[session-routing] dropped session id from an unattributed event (id=\"w1__connectors_claude\")"));
    const std::string gone = "w1__00000000-0000-0000-0000-000000000000__q_1";
    EXPECT_FALSE(sidecar_events::bind_reported_session({{"id", gone}}, "s-3"));
    EXPECT_TRUE(log_.contains("[session-routing] session event names a conversation that is gone (id=\"" + gone + "\")"));
    // Binding a session changes only the record in memory; up to here nothing has asked for a
    // save.
    EXPECT_EQ(saves, 0);

    FakeOutput output(0);
    const std::string tab = std::string("w1__") + CONVERSATION + "__tab";
    // An empty name is ignored: only the second line renames the conversation, hence one event and
    // one save below.
    output.write_out(R"({"event":"tab_name","id":")" + tab + R"(","name":""})" "\n");
    output.write_out(R"({"event":"tab_name","id":")" + tab + R"(","name":"Fix the tests"})" "\n");
    output.close_out();
    output.close_err();
    ASSERT_TRUE(events_->wait_for("session-error", 15s));
    const auto renamed = events_->named("conversation-renamed");
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].window, "w1");
    EXPECT_EQ(renamed[0].payload, (nlohmann::json{{"conversationId", CONVERSATION}, {"title", "Fix the tests"}}));
    EXPECT_TRUE(events_->named("session-event").empty());
    EXPECT_EQ(saves, 1);
    auto windows = app_->windows.lock();
    EXPECT_EQ(windows->at("w1").conversation_mut(CONVERSATION)->title, "Fix the tests");
}

}  // namespace reader_test
}  // namespace
