// What the transcript hooks make of a sidecar's lines on the whole road: lines of a replaced
// sidecar dropped without costing the user's next message, malformed turn events kept out of the
// windows and the log (and shown to developers when asked), and a log that another process holds.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "open_transcripts/open_transcripts.h"
#include "private_folders/project_hash.h"
#include "process/process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/sidecar_harness.h"

namespace {
namespace transcript_flow_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::SidecarHarness;

// The whole text a window gets when it asks for a transcript whose log another process holds.
// HeldLog compares it exactly, so a change of wording has to be made here too.
const std::string IN_USE = "This chat is in use by another copy of Tolvane. Quit the other copy, then try again.";

// Event names in the order the window got them. An event without the field counts as "?", so it
// still takes a place in the list and spoils an exact comparison instead of going unnoticed.
std::vector<std::string> names_of(const std::vector<testing_support::WindowEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.value.value("event", "?"));
    return names;
}

// ---- A replaced sidecar's late line ----

TEST(ReplacedSidecar, ItsLateBlockIsDroppedAndTheNextRequestIsStillRecorded) {
    SidecarHarness h;
    // Generation 0 opens a turn in C, closes its input (the core's next write fails), and writes
    // a last block well after generation 1 has written to C.
    const std::string q0 = h.next_query_id();
    // The first sleep must outlast the probe loop and the whole of generation 1's turn. If the
    // block came sooner, generation 0 would still be the latest writer of C and its block would be
    // accepted rather than dropped.
    const json steps = json::array({{{"open", json::object()}},
                                    {{"closeStdin", true}},
                                    {{"sleep", 4000}},
                                    {{"emit", {{"event", "block"}, {"block", "b1"}, {"kind", "text"},
                                               {"text", "late"}, {"final", true}}}},
                                    {{"sleep", 300}},
                                    {{"close", json::object()}},
                                    {{"exit", 0}}});
    ASSERT_TRUE(h.send({h.query(q0, "@fake " + steps.dump())}));
    ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "turn_open", q0));
    // Generations count per process (0 and 1 when the test runs alone).
    const auto first = h.sidecar_slot().lock()->current_generation;
    // The number is read before any write has failed, while the first sidecar still fills the
    // slot. After the replacement starts, the slot would give the later number and the text below
    // would be off by one.
    ASSERT_TRUE(first);
    // With the test run alone this ends in "0 is behind 1". It counts on the replacement taking
    // the very next number, so no other sidecar may start in between.
    const std::string dropped_text = "[transcript] event from a replaced sidecar dropped: " + std::to_string(*first) +
                                     " is behind " + std::to_string(*first + 1);

    // The closed input makes a write fail; until the fake has closed it, a write still lands.
    // (The probe's id names no window, so its answer, if any, goes nowhere.)
    tolvane::Status written;
    // The loop stops at the first failed write. It makes at most 100 tries with 20 ms between
    // them, so about 2 s, which has to stay well below the script's first sleep.
    for (int i = 0; i < 100 && written; ++i) {
        written = h.send({json{{"cmd", "fake_state"}, {"id", "probe__state"}}});
        if (written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(written) << "no write failed after the fake closed its input";
    // This is the system's text for EPIPE, which a write gets once the reading end is closed. The
    // failed write is what makes the next send start generation 1, although generation 0 is still
    // running its script.
    EXPECT_EQ(written.error(), "Failed to send to sidecar: Broken pipe");

    // Generation 1 writes to C first.
    const std::string q1 = h.next_query_id();
    ASSERT_TRUE(h.send({h.query(q1, "@fake hello")}));
    ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "turn_close", q1));
    ASSERT_TRUE(h.fake().wait_for_start_lines(2));

    // This wait lasts through the rest of generation 0's sleep. It also gives the window check
    // below its meaning: the late line has been handled by then, so its absence is not just a
    // matter of looking too early.
    ASSERT_TRUE(h.wait_log(dropped_text));
    const auto dropped = h.log_lines_with(dropped_text);
    // The count is left open because the script also sends a late close after the block.
    ASSERT_FALSE(dropped.empty());
    for (const auto& e : h.window_events(SidecarHarness::W1)) {
        EXPECT_FALSE(e.value.value("text", "") == "late") << "the late block reached the window: " << e.text;
    }

    // The user's next message is recorded and shown with its number.
    const std::string q2 = h.next_query_id();
    const auto seq = h.record_request(q2, "After the late line");
    ASSERT_TRUE(seq) << "the request after a replaced sidecar's line was not recorded";
    auto request = h.wait_window_event(SidecarHarness::W1, "request", q2);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->value["seq"], *seq);
    EXPECT_EQ(request->value["text"], "After the late line");

    const auto records = h.log_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["t"], "req");
    EXPECT_EQ(records.back()["s"], *seq);
    // The raw file is searched, so the text would be found in whatever record it landed. The
    // quotes belong to the search: the request's own "After the late line" holds the word without
    // them and does not match.
    EXPECT_EQ(testing_support::read_file(h.transcript_dir() / "log.jsonl").find("\"late\""), std::string::npos);
}

// ---- Malformed turn events ----

std::vector<testing_support::LogLine> malformed_warnings(const SidecarHarness& h) {
    std::vector<testing_support::LogLine> out;
    for (auto& line : h.log_lines_with("[transcript] malformed "))
        if (line.level == logging::Level::warn) out.push_back(std::move(line));
    return out;
}

// Counts the records kept beside the log for diagnosis, not those of the log itself. A record
// without a type is passed over.
std::size_t bad_records(const SidecarHarness& h) {
    std::size_t n = 0;
    for (const auto& r : h.diagnostic_records())
        if (r.value("t", "") == "bad") ++n;
    return n;
}

TEST(MalformedEvents, AreWarnedKeptAsBadRecordsAndNeverForwarded) {
    SidecarHarness h;
    const std::string q = h.next_query_id();
    ASSERT_TRUE(h.send({h.query(q, "@fake malformed")}));
    ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "turn_close", q));

    // The turn's close has reached the window, and the malformed events came before it, so all
    // four warnings can be counted without a further wait.
    const auto warnings = malformed_warnings(h);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0].message, "[transcript] malformed block event dropped: a block without `final`");
    EXPECT_EQ(bad_records(h), 4u);

    const auto events = h.window_events(SidecarHarness::W1);
    // The malformed events leave no trace between open and close, and they do not spoil the turn
    // either: it still ends as complete.
    EXPECT_EQ(names_of(events), (std::vector<std::string>{"turn_open", "turn_close"}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].value["status"], "complete");
    EXPECT_TRUE(h.events().named("developer-annotations").empty());
}

TEST(MalformedEvents, WithDeveloperAnnotationsOnEachDiagnosticRecordIsPushedAndListed) {
    SidecarHarness h;
    auto flag = h.call(SidecarHarness::W1, "developer_annotations");
    ASSERT_TRUE(flag.ok) << flag.value;
    EXPECT_EQ(flag.value, false);
    // The switch has to be on before the turn starts, since the diagnostics checked below are
    // pushed while the turn runs.
    open_transcripts::set_developer_annotations(true);
    auto announced = h.wait_events("developer-annotations", 1);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].payload, true);
    flag = h.call(SidecarHarness::W1, "developer_annotations");
    EXPECT_EQ(flag.value, true);

    const std::string q = h.next_query_id();
    ASSERT_TRUE(h.send({h.query(q, "@fake malformed")}));
    auto close = h.wait_window_event(SidecarHarness::W1, "turn_close", q);
    ASSERT_TRUE(close);
    // The turn's own number becomes the upper end of the range asked for below, so the listing
    // covers the log from its start through this turn.
    const std::uint64_t seq = close->value["seq"].get<std::uint64_t>();

    std::vector<std::string> kinds;
    for (const auto& e : h.window_events(SidecarHarness::W1)) {
        if (e.value.value("event", "") != "diagnostic") continue;
        EXPECT_EQ(e.value["id"], q) << e.text;
        kinds.push_back(e.value.value("kind", "?"));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"invocation", "malformed", "malformed", "malformed", "malformed"}));
    // The same four as with the switch off: it changes what windows are shown, not what is kept.
    EXPECT_EQ(bad_records(h), 4u);

    // The listing sorts by kind what was pushed in one sequence: one invocation and four malformed
    // events make up the five kinds above.
    auto listed = h.call(SidecarHarness::W1, "read_diagnostics",
                         {{"conversationId", SidecarHarness::C}, {"from", 1}, {"to", seq}});
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value["invocations"].size(), 1u) << listed.value;
    EXPECT_EQ(listed.value["malformed"].size(), 4u) << listed.value;
    EXPECT_TRUE(listed.value["outputs"].empty()) << listed.value;
}

// ---- A log held by another process ----

// The first line the child prints (transcript_replay prints its slice before it holds).
std::string first_line(process::Child& child) {
    // May return more than one line, or a partial or empty text when the child closes its output
    // or the time runs out. The caller therefore looks for a piece of text instead of comparing
    // the whole.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::harness_timeout;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Each poll waits at most a second, so the deadline is checked again even when the child
        // prints nothing.
        pollfd p{child.stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

const std::string& replay_tool() {
    static const std::string path(testing_support::transcript_replay_binary().string());
    return path;
}

TEST(HeldLog, TurnsStillReachTheWindowUnnumberedAndAreRecordedOnceTheHolderIsGone) {
    SidecarHarness h;
    // The tool takes the root, the project hash and the conversation as separate arguments, so the
    // root is found by going four folders up from the conversation's own.
    const fs::path root = h.transcript_dir().parent_path().parent_path().parent_path().parent_path();
    const fs::path script = h.home().root() / "empty.jsonl";
    // An empty script gives the holder no turns to write, so the log is still empty when the core
    // gets it and numbering starts at 1.
    testing_support::write_file(script, "");
    auto holder = process::start({.argv = {replay_tool(), "--hold", "5000", root.string(),
                                           private_folders::project_hash_str(h.workspace().string()),
                                           SidecarHarness::C, script.string()},
                                  .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(holder) << holder.error();
    // Without this wait the core could open the log before the holder does, and nothing would be
    // held.
    ASSERT_NE(first_line(*holder).find("\"turns\""), std::string::npos) << "the holder did not start";

    const std::string q1 = h.next_query_id();
    ASSERT_TRUE(h.send({h.query(q1, "@fake hello")}));
    ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "turn_close", q1));
    const auto events = h.window_events(SidecarHarness::W1);
    EXPECT_EQ(names_of(events), (std::vector<std::string>{"turn_open", "block", "turn_close"}));
    // A turn's number comes from the log, so without the log the events go out with no number at
    // all rather than a made-up one.
    for (const auto& e : events) EXPECT_FALSE(e.value.contains("seq")) << e.text;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].value["text"], "Hello from the fake sidecar.");

    const std::string held = std::string("[transcript] ") + SidecarHarness::C + ": the log is held by another writer";
    auto reports_of = [&] {
        std::size_t n = 0;
        for (const auto& r : h.crashes().events())
            if (r.message == std::optional<std::string>("transcript log held by another writer")) {
                ++n;
                EXPECT_EQ(r.tags.at("conversation_id"), SidecarHarness::C);
            }
        return n;
    };
    // The turn sent three events to the window, yet the held log is logged and reported once, not
    // once per event.
    EXPECT_EQ(h.log_lines_with(held).size(), 1u);
    EXPECT_EQ(reports_of(), 1u);

    auto slice = h.call(SidecarHarness::W1, "read_slice", {{"conversationId", SidecarHarness::C}});
    EXPECT_FALSE(slice.ok);
    EXPECT_EQ(slice.value, IN_USE);
    EXPECT_EQ(h.log_lines_with(held).size(), 1u) << "a new attempt came within the back-off";
    EXPECT_EQ(reports_of(), 1u);

    // Two checks in one: the wait itself worked, and the child ended within the time given.
    auto ended = holder->wait(testing_support::harness_timeout);
    ASSERT_TRUE(ended && *ended);
    // The back-off runs from the last attempt, well before the holder ended; give it its 3 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));

    const std::string q2 = h.next_query_id();
    ASSERT_TRUE(h.send({h.query(q2, "@fake hello")}));
    auto open = h.wait_window_event(SidecarHarness::W1, "turn_open", q2);
    auto close = h.wait_window_event(SidecarHarness::W1, "turn_close", q2);
    ASSERT_TRUE(open && close);
    // The first turn was shown but never recorded, so it used up no number and this one is the
    // log's first.
    EXPECT_EQ(open->value["seq"], 1);
    EXPECT_EQ(close->value["seq"], 1);
    EXPECT_TRUE(h.wait_log_record("end"));
    EXPECT_EQ(h.log_lines_with(held).size(), 1u);
}

}  // namespace transcript_flow_test
}  // namespace
