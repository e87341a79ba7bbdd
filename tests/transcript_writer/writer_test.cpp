// The transcript writer against real files: held text and when it is written, turn events and
// their records, closing turns, the replay check (with the cut-short replay mend), and the crash
// report of a refused record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/crash_recorder.h"
#include "support/files.h"
#include "support/forged_value.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "transcript/writer.h"
#include "transcript_files.h"

namespace {
namespace writer_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace transcript;
using namespace transcript_test;
using testing_support::write_file;

// The whole error text expected when a conversation's store is opened a second time in the same
// process.
const std::string IN_USE = "This chat is in use by another copy of Tolvane. Quit the other copy, then try again.";

wire::WireEvent ev(wire::WireEvent::Payload payload) { return wire::WireEvent{std::move(payload)}; }

// Without a timestamp a live turn is stamped with the time given to apply, while a replayed one is
// stamped 0. The model and session id stay empty, so the expected turn records have no keys for
// them.
wire::WireEvent turn_open(bool replay = false, std::optional<std::uint64_t> timestamp = std::nullopt) {
    return ev(wire::TurnOpenEvent{.provider = "claude", .model = std::nullopt, .session_id = std::nullopt,
                                  .replay = replay, .timestamp = timestamp});
}
wire::WireEvent request(const std::string& text, bool replay = false) {
    return ev(wire::RequestEvent{.text = text, .origin = std::nullopt, .reason = std::nullopt,
                                 .timestamp = std::nullopt, .replay = replay, .uuid = std::nullopt,
                                 .attachments = {}});
}
// With `delta` set, `t` is appended to the block's text; without it, `t` is the block's whole text
// so far and is compared with what was already written. `tool` stays empty for each kind, so
// passing the tool kind here builds the tool block without a tool that one of the rows below
// needs.
wire::WireEvent text(const std::string& block, const std::string& t, bool delta, bool final = false,
                     wire::BlockKind kind = wire::BlockKind::text) {
    return ev(wire::BlockEvent{.block = block, .kind = kind, .text = t, .delta = delta, .parent = std::nullopt,
                               .final = final, .tool = std::nullopt});
}
// The category decides whether the closed turn counts as having used tools, and the input is what
// the cut at 262,144 bytes applies to; the name has no part in either test.
wire::WireEvent tool(const std::string& block, ToolStatus status, std::optional<json> input = std::nullopt,
                     std::optional<std::string> category = std::nullopt, bool final = false) {
    return ev(wire::BlockEvent{.block = block, .kind = wire::BlockKind::tool, .text = "", .delta = false,
                               .parent = std::nullopt, .final = final,
                               .tool = wire::ToolInfo{.name = "Bash", .category = category, .status = status,
                                                      .input = std::move(input), .error = std::nullopt}});
}
// `request_id` is the key under which an open ask waits and by which resolve finds it. An ask that
// arrives with `resolved` is already settled, so it can do without one.
wire::WireEvent ask(const std::string& block, std::optional<std::string> request_id,
                    std::optional<Resolution> resolved = std::nullopt) {
    return ev(wire::AskEvent{.request_id = std::move(request_id), .block = block, .kind = GateKind::perm,
                             .payload = std::nullopt, .resolved = std::move(resolved), .timestamp = std::nullopt});
}
wire::WireEvent close_turn(TurnStatus status = TurnStatus::complete) {
    return ev(wire::TurnCloseEvent{.status = status, .error = std::nullopt, .usage = std::nullopt,
                                   .uuid = std::nullopt, .timestamp = std::nullopt});
}
wire::WireEvent note(const std::string& reason) { return ev(wire::NoticeEvent{.reason = reason}); }
wire::WireEvent output(const std::string& block) {
    return ev(wire::OutputEvent{.block = block, .name = std::nullopt, .text = "done", .started_at = std::nullopt,
                                .ended_at = std::nullopt});
}
wire::WireEvent invocation() {
    return ev(wire::InvocationEvent{.system = std::nullopt, .prompt = wire::WirePrompt{.text = "hi", .layers = {}},
                                    .params = std::nullopt, .permission_mode = std::nullopt,
                                    .sandbox = std::nullopt, .tools = std::nullopt, .mcp_servers = std::nullopt,
                                    .access = std::nullopt});
}

// One conversation with an open writer in a temporary workspaces root.
struct Convo {
    // Declared before the writer, so that it is destroyed after it: members go in reverse order,
    // and the writer must not outlive the directory it writes to.
    testing_support::TempDir dir;
    std::optional<Writer> writer;

    explicit Convo(std::uint64_t now = 1000) { open(now); }
    fs::path root() const { return dir.path() / "workspaces"; }
    fs::path folder() const { return folder_of(root()); }
    // Failure throws because the constructor calls this, and gtest's fatal assertions cannot be
    // used in a constructor.
    void open(std::uint64_t now = 1000) {
        auto w = Writer::open(root(), KEY, CID, "1.2.3", now);
        if (!w) throw std::runtime_error(w.error().text());
        writer.emplace(std::move(*w));
    }
    Writer& w() { return *writer; }
    // Turns a refused event into an exception, which fails the test at once. Tests that expect a
    // refusal call w().apply themselves and look at the error.
    Outcome apply(wire::WireEvent e, std::uint64_t now) {
        auto r = w().apply(std::move(e), now);
        if (!r) throw std::runtime_error(r.error().text());
        return *r;
    }
    // The log's lines after the header, as written.
    std::vector<std::string> records() const {
        // The header is the first line of the file, so index 0 of the result is the record with
        // `n` 1.
        auto lines = lines_of(folder() / "log.jsonl");
        if (!lines.empty()) lines.erase(lines.begin());
        return lines;
    }
    // Keeps text, thinking and tool blocks alike, in the order of the log. A block written in
    // several versions appears once for each of them.
    std::vector<json> blocks() const {
        std::vector<json> found;
        for (const auto& line : records()) {
            auto v = json::parse(line);
            if (v.at("t") == "blk") found.push_back(v);
        }
        return found;
    }
};

// ---- Held text ----

struct TextEvent {
    std::string block;
    std::string text;
    bool delta = true;
    bool final = false;
    // The time in milliseconds handed to apply. Nothing sleeps, so a row can place an event
    // exactly on a limit.
    std::uint64_t now = 0;
};

// A written block record, reduced to what the holding rules decide.
struct Written {
    // `ver` counts the records written for one block from 1. When `delta` is set, `txt` holds just
    // the part that follows the earlier versions; otherwise it replaces them.
    std::string id;
    std::uint32_t ver;
    bool fin;
    bool delta;
    std::string txt;
    bool operator==(const Written&) const = default;
};

// gtest prints mismatches through this operator. The size and the first 20 bytes keep a failure
// readable when the texts are 2,048 bytes long.
std::ostream& operator<<(std::ostream& os, const Written& w) {
    return os << "{" << w.id << " ver " << w.ver << (w.fin ? " fin" : "") << (w.delta ? " delta" : "") << " txt["
              << w.txt.size() << "] " << w.txt.substr(0, 20) << "}";
}

std::vector<Written> written_blocks(const Convo& c) {
    std::vector<Written> out;
    for (const auto& b : c.blocks()) {
        // A record holding the whole text has no `delta` key, so a missing key reads as false.
        out.push_back(Written{b.at("id"), b.at("ver"), b.at("fin"), b.value("delta", false), b.at("txt")});
    }
    return out;
}

// Makes non-final deltas for block b1, piece i at start + i * step. Neighbouring pieces use
// different letters, so a lost or swapped piece changes the joined text; the letters start over
// after 26 pieces.
std::vector<TextEvent> spaced(int count, std::size_t bytes, std::uint64_t step, std::uint64_t start = 0) {
    std::vector<TextEvent> events;
    for (int i = 0; i < count; ++i)
        events.push_back({"b1", std::string(bytes, static_cast<char>('a' + i % 26)), true, false, start + i * step});
    return events;
}

// The range is half open: joined(slow, 0, 16) and joined(slow, 16, 31) share no piece and leave
// none out.
std::string joined(const std::vector<TextEvent>& events, std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) s += events[i].text;
    return s;
}

TEST(TranscriptWriter, HeldTextIsWrittenByItsRules) {
    // Piece 15 comes at 15 * 50 = 750 ms with 1,600 bytes held, and piece 30 at 1,500 ms with
    // 1,500 bytes held. Both stay under 2,048 bytes, so time alone causes these writes.
    auto slow = spaced(31, 100, 50);  // 750 ms pass at the 16th piece, and again at the 31st
    // Twenty pieces hold 2,000 bytes and the 21st brings them to 2,100, the first total past
    // 2,048. That is at 200 ms, so size alone causes this write.
    auto fast = spaced(21, 100, 10);
    std::string a2047(2047, 'a');
    struct Row {
        std::string name;
        std::vector<TextEvent> events;
        std::vector<Written> expected;
    };
    std::vector<Row> rows = {
        {"100-byte pieces 10 ms apart wait for 2,048 bytes", fast, {{"b1", 1, false, false, joined(fast, 0, 21)}}},
        {"100-byte pieces 50 ms apart are written each 750 ms, later ones as deltas",
         slow,
         {{"b1", 1, false, false, joined(slow, 0, 16)}, {"b1", 2, false, true, joined(slow, 16, 31)}}},
        {"2,047 bytes are held; one more byte writes 2,048",
         {{"b1", a2047, true, false, 0}, {"b1", "b", true, false, 1}},
         {{"b1", 1, false, false, a2047 + "b"}}},
        {"a whole text that does not continue the written one is written whole; an empty final too",
         {{"b1", std::string(2048, 'a'), true, false, 0}, {"b1", "", false, true, 1}},
         {{"b1", 1, false, false, std::string(2048, 'a')}, {"b1", 2, true, false, ""}}},
        {"a whole text that continues the written one is written as a delta",
         {{"b1", std::string(2048, 'a'), true, false, 0}, {"b1", std::string(2048, 'a') + "bcd", false, true, 1}},
         {{"b1", 1, false, false, std::string(2048, 'a')}, {"b1", 2, true, true, "bcd"}}},
        {"a final event after everything was written writes an empty final delta",
         {{"b1", std::string(2048, 'a'), true, false, 0}, {"b1", "", true, true, 1}},
         {{"b1", 1, false, false, std::string(2048, 'a')}, {"b1", 2, true, true, ""}}},
        {"a final event for a new empty block writes nothing", {{"b1", "", true, true, 0}}, {}},
        {"a second block writes the first one's held text, not final, whatever its age",
         {{"b1", "abc", true, false, 0}, {"b2", "x", true, false, 1}},
         {{"b1", 1, false, false, "abc"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new conversation for each row starts versions and turn numbers at 1 again and leaves
        // no held text from the row before.
        Convo c;
        c.apply(turn_open(), 0);
        for (const auto& e : row.events) {
            auto o = c.apply(text(e.block, e.text, e.delta, e.final), e.now);
            // The outcome names the turn the text belongs to, not a record in the log: pieces that
            // are still held, and the empty final one that writes nothing, answer the same.
            EXPECT_EQ(o, Outcome::recorded(1));
        }
        // The log is read while the writer is still open, so text that is still held does not
        // show. In the last row that is the "x" of b2.
        EXPECT_EQ(written_blocks(c), row.expected);
    }
}

TEST(TranscriptWriter, FlushTimerWritesOnlyBlocksThatWaited750Ms) {
    Convo c;
    c.apply(turn_open(), 0);
    c.apply(text("b1", "held", true), 1000);
    // The text has been held since 1000, so 1749 is 749 ms later and one short of the limit; at
    // 1750 it is due.
    ASSERT_TRUE(c.w().flush_held(1, false, std::nullopt, true, 1749));
    EXPECT_TRUE(c.blocks().empty());
    ASSERT_TRUE(c.w().flush_held(1, false, std::nullopt, true, 1750));
    EXPECT_EQ(written_blocks(c), (std::vector<Written>{{"b1", 1, false, false, "held"}}));
    // The flush made it wait again: 749 ms after the flush it is not due.
    c.apply(text("b1", "more", true), 1800);
    ASSERT_TRUE(c.w().flush_held(1, false, std::nullopt, true, 2499));
    EXPECT_EQ(c.blocks().size(), 1u);
}

TEST(TranscriptWriter, ThinkingBlocksAreWrittenAsThink) {
    Convo c;
    c.apply(turn_open(), 0);
    // A final event is written at once, without waiting for size or age, and the kind appears in
    // the record under its short name.
    c.apply(text("th", "pondering", false, true, wire::BlockKind::thinking), 5);
    ASSERT_EQ(c.records().size(), 2u);
    EXPECT_EQ(c.records()[1], R"({"v":1,"n":2,"t":"blk","s":1,"id":"th","ver":1,"fin":true,"k":"think","txt":"pondering"})");
}

// ---- Turn events ----

struct EventRow {
    // One scenario on a fresh conversation. `act` sends the events and checks outcomes on the way;
    // `records` and `warnings` are then compared in full and in order, so an extra record or an
    // unexpected warning fails the row as well.
    std::string name;
    std::function<void(Convo&, testing_support::LogCapture&)> act;
    std::vector<std::string> records;  // the log's lines after the header
    std::vector<std::string> warnings;
};

TEST(TranscriptWriter, TurnEventsBecomeTheirRecords) {
    std::vector<EventRow> rows = {
        {"an event of a replaced sidecar is dropped",
         [](Convo& c, auto&) {
             // `source` is the generation the events come from and `newest` the latest one known.
             // With 3 behind 4 the event is dropped before it can open a turn, so the log stays at
             // its header.
             c.w().source = 3;
             c.w().newest = 4;
             EXPECT_EQ(c.apply(turn_open(), 10), Outcome::not_recorded());
         },
         {},
         {"[transcript] event from a replaced sidecar dropped: 3 is behind 4"}},
        {"events outside a turn are dropped with their name",
         [](Convo& c, auto&) {
             EXPECT_EQ(c.apply(text("b1", "x", false, true), 10), Outcome::not_recorded());
             EXPECT_EQ(c.apply(ask("t1", "r1"), 10), Outcome::not_recorded());
             EXPECT_EQ(c.apply(close_turn(), 10), Outcome::not_recorded());
             EXPECT_EQ(c.apply(invocation(), 10), Outcome::not_recorded());
             EXPECT_EQ(c.apply(output("t1"), 10), Outcome::not_recorded());
             // Events dropped for want of a turn leave a warning but no entry among the new
             // diagnostics, unlike malformed events, which are recorded there.
             EXPECT_TRUE(c.w().new_diagnostics.empty());
         },
         {},
         {"[transcript] block outside a turn; dropped", "[transcript] ask outside a turn; dropped",
          "[transcript] turn_close outside a turn; dropped", "[transcript] invocation outside a turn; dropped",
          "[transcript] output outside a turn; dropped"}},
        {"a second turn_open ends the open turn as aborted",
         [](Convo& c, auto&) {
             c.apply(turn_open(), 10);
             // The open turn is ended first and the new one takes the next number, so the outcome
             // is 2. Both the end record and the new turn carry the time 20 of the event that
             // caused them.
             EXPECT_EQ(c.apply(turn_open(), 20), Outcome::recorded(2));
             // Turn 1 used no tools and was live. A replayed turn differs in the last value, as
             // the next row shows.
             EXPECT_EQ(c.w().closed, (std::vector<ClosedTurn>{{1, false, false}}));
         },
         {R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":10,"pv":"claude"})",
          R"({"v":1,"n":2,"t":"end","s":1,"id":"t1","at":20,"st":"aborted"})",
          R"({"v":1,"n":3,"t":"turn","s":2,"id":"t2","at":20,"pv":"claude"})"},
         {"[transcript] a turn opens while a turn is open; the open one ends as aborted"}},
        {"replayed turns write one start marker and take time 0 without a timestamp",
         [](Convo& c, auto&) {
             // The start marker takes `s` 1 and the real time 10, which leaves `s` 2 for the first
             // replayed turn.
             EXPECT_EQ(c.apply(turn_open(true), 10), Outcome::recorded(2));
             // The end record also takes time 0 rather than 11: the time of reading a replay says
             // nothing about when the turn took place.
             EXPECT_EQ(c.apply(close_turn(), 11), Outcome::recorded(2));
             // The replay is already marked as started, so this turn adds no second marker and
             // takes `s` 3 directly, with its own timestamp 5 instead of 12.
             EXPECT_EQ(c.apply(turn_open(true, 5), 12), Outcome::recorded(3));
             EXPECT_EQ(c.w().closed, (std::vector<ClosedTurn>{{2, false, true}}));
         },
         {R"({"v":1,"n":1,"t":"rpl","s":1,"at":10,"done":false})",
          R"({"v":1,"n":2,"t":"turn","s":2,"id":"t2","at":0,"pv":"claude"})",
          R"({"v":1,"n":3,"t":"end","s":2,"id":"t2","at":0,"st":"complete"})",
          R"({"v":1,"n":4,"t":"turn","s":3,"id":"t3","at":5,"pv":"claude"})"},
         {}},
        {"replay_done writes an end marker once",
         [](Convo& c, auto&) {
             EXPECT_EQ(c.apply(ev(wire::ReplayDoneEvent{}), 10), Outcome::replay_finished());
             // A repeated event gives the same answer but appends nothing, so the log still ends
             // with a single marker.
             EXPECT_EQ(c.apply(ev(wire::ReplayDoneEvent{}), 11), Outcome::replay_finished());
         },
         {R"({"v":1,"n":1,"t":"rpl","s":1,"at":10,"done":true})"},
         {}},
        {"a note inside a turn takes the next s and leaves the turn open",
         [](Convo& c, auto&) {
             c.apply(turn_open(), 10);
             EXPECT_EQ(c.apply(note("compacted"), 11), Outcome::recorded(2));
             // The block goes to turn 1 although the note has already taken `s` 2. Readers of the
             // log can therefore count on `n` rising from line to line, but not on `s`.
             EXPECT_EQ(c.apply(text("b1", "later", false, true), 12), Outcome::recorded(1));
         },
         {R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":10,"pv":"claude"})",
          R"({"v":1,"n":2,"t":"note","s":2,"id":"t2","at":11,"rsn":"compacted"})",
          R"({"v":1,"n":3,"t":"blk","s":1,"id":"b1","ver":1,"fin":true,"k":"text","txt":"later"})"},
         {}},
        {"a settled ask is written resolved and never waits; an open one waits for resolve",
         [](Convo& c, auto&) {
             c.apply(turn_open(), 10);
             // The ask arrives with its answer, so one record carries both `at` and `done` as 11.
             // Its id joins the turn number and the block: 1 and q1 give "1-q1".
             c.apply(ask("q1", std::nullopt, Resolution{.dec = "yes", .ans = json{{"a", 1}}}), 11);
             EXPECT_TRUE(c.w().waiting().empty());
             c.apply(ask("t1", "r1"), 12);
             EXPECT_EQ(c.w().waiting().size(), 1u);
             // Resolving writes the gate again in full under the same id, now with `done` and
             // `res`; the earlier line stays as it was. The gate is also returned, so the caller
             // can see what was settled.
             auto gate = c.w().resolve("r1", "deny", std::nullopt, 13);
             ASSERT_TRUE(gate && *gate);
             EXPECT_EQ((*gate)->done, std::optional<std::uint64_t>(13));
             // The first answer took the ask out of the waiting ones. A second answer is no error:
             // it comes back as success without a gate and adds no record.
             auto again = c.w().resolve("r1", "deny", std::nullopt, 14);
             ASSERT_TRUE(again);
             EXPECT_FALSE(*again);
         },
         {R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":10,"pv":"claude"})",
          R"({"v":1,"n":2,"t":"gate","s":1,"id":"1-q1","blk":"q1","k":"perm","at":11,"done":11,"res":{"dec":"yes","ans":{"a":1}}})",
          R"({"v":1,"n":3,"t":"gate","s":1,"id":"1-t1","blk":"t1","k":"perm","at":12})",
          R"({"v":1,"n":4,"t":"gate","s":1,"id":"1-t1","blk":"t1","k":"perm","at":12,"done":13,"res":{"dec":"deny"}})"},
         {}},
        {"closing a turn expires its waiting asks before the end record",
         [](Convo& c, auto&) {
             c.apply(turn_open(), 10);
             c.apply(ask("t1", "r1"), 11);
             // The waiting ask must be settled before the end record is written, or the log would
             // hold a closed turn with an open question. Hence gate `n` 3, with the answer
             // "expired", and then end `n` 4.
             c.apply(close_turn(), 12);
             EXPECT_TRUE(c.w().waiting().empty());
             // An answer that comes after the close finds nothing waiting, so it cannot overturn
             // the "expired" already in the log.
             auto late = c.w().resolve("r1", "allow", std::nullopt, 13);
             ASSERT_TRUE(late);
             EXPECT_FALSE(*late);
         },
         {R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":10,"pv":"claude"})",
          R"({"v":1,"n":2,"t":"gate","s":1,"id":"1-t1","blk":"t1","k":"perm","at":11})",
          R"({"v":1,"n":3,"t":"gate","s":1,"id":"1-t1","blk":"t1","k":"perm","at":11,"done":12,"res":{"dec":"expired"}})",
          R"({"v":1,"n":4,"t":"end","s":1,"id":"t1","at":12,"st":"complete"})"},
         {}},
        {"a request while a turn is open ends it, and the request is recorded as the user's",
         [](Convo& c, auto&) {
             c.apply(turn_open(), 10);
             c.apply(text("b1", "half", true), 11);
             // Ending the turn first writes the held "half" as the block's final version, then the
             // aborted end, and then the request under `s` 2. The partial answer is thus kept in
             // the turn it belongs to.
             EXPECT_EQ(c.apply(request("next"), 12), Outcome::recorded(2));
         },
         {R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":10,"pv":"claude"})",
          R"({"v":1,"n":2,"t":"blk","s":1,"id":"b1","ver":1,"fin":true,"k":"text","txt":"half"})",
          R"({"v":1,"n":3,"t":"end","s":1,"id":"t1","at":12,"st":"aborted"})",
          R"({"v":1,"n":4,"t":"req","s":2,"id":"t2","at":12,"org":"user","txt":"next"})"},
         {"[transcript] a request arrives while a turn is open; the open one ends as aborted"}},
        {"a tool block without a tool is dropped; blocks after the close are outside a turn",
         [](Convo& c, auto&) {
             c.apply(turn_open(), 10);
             auto bare = text("t9", "", false, true, wire::BlockKind::tool);
             // The block is dropped with a warning, yet the outcome still names turn 1, because
             // the turn is open and goes on. The close at 12 then ends it normally.
             EXPECT_EQ(c.apply(std::move(bare), 11), Outcome::recorded(1));
             c.apply(close_turn(), 12);
             EXPECT_EQ(c.apply(close_turn(), 13), Outcome::not_recorded());
         },
         {R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":10,"pv":"claude"})",
          R"({"v":1,"n":2,"t":"end","s":1,"id":"t1","at":12,"st":"complete"})"},
         {"[transcript] tool block t9 without a tool; dropped", "[transcript] turn_close outside a turn; dropped"}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Created before the conversation, so that warnings given while the writer opens are
        // compared too.
        testing_support::LogCapture log(logging::Level::warn);
        Convo c;
        row.act(c, log);
        EXPECT_EQ(c.records(), row.records);
        std::vector<std::string> warnings;
        for (const auto& line : log.lines())
            if (line.level == logging::Level::warn) warnings.push_back(line.message);
        EXPECT_EQ(warnings, row.warnings);
    }
}

TEST(TranscriptWriter, ToolInputsAreCutAt262144BytesAndKeptWholeInTheDiagnosticFile) {
    // The wrapper {"data":""} takes 11 bytes, so a string of bytes - 11 letters gives a dump of
    // exactly `bytes` bytes.
    auto input_of = [](std::size_t bytes) { return json{{"data", std::string(bytes - 11, 'a')}}; };
    // The two sizes are the largest input that is kept whole and the smallest one that is cut.
    for (std::size_t bytes : {std::size_t{262144}, std::size_t{262145}}) {
        SCOPED_TRACE(bytes);
        Convo c;
        c.apply(turn_open(), 10);
        c.apply(tool("t1", ToolStatus::run, input_of(bytes)), 11);
        c.apply(tool("t2", ToolStatus::run, input_of(bytes)), 12);
        // The output gives t1 an entry in the diagnostic file to carry its whole input. t2 gets no
        // output, so its input has to be saved by the close or be lost.
        c.apply(output("t1"), 13);  // t1's whole input goes with its output, t2's at the close
        auto closed = c.w().close_open(TurnStatus::complete, std::nullopt, std::nullopt, std::nullopt, 14,
                                       CloseCause::agent);
        ASSERT_TRUE(closed);
        auto blocks = c.blocks();
        ASSERT_EQ(blocks.size(), 2u);
        auto outputs = lines_of(c.folder() / "diagnostic.jsonl");
        if (bytes == 262144) {
            EXPECT_EQ(blocks[0].at("in"), input_of(bytes));
            // Inputs that fit need no second copy: the single entry is the output of t1, and t2
            // adds none.
            ASSERT_EQ(outputs.size(), 1u);
            EXPECT_FALSE(json::parse(outputs[0]).contains("in"));
        } else {
            EXPECT_EQ(blocks[0].at("in").at("bytes"), 262145);
            EXPECT_EQ(blocks[0].at("in").at("cut"), true);
            // The head is a slice of the serialized input and not valid JSON by itself. Here it
            // lacks just the last of the 262,145 bytes, the closing brace.
            EXPECT_EQ(blocks[0].at("in").at("head").get<std::string>(), input_of(bytes).dump().substr(0, 262144));
            ASSERT_EQ(outputs.size(), 2u);
            auto first = json::parse(outputs[0]);
            auto second = json::parse(outputs[1]);
            EXPECT_EQ(first.at("blk"), "t1");
            EXPECT_EQ(first.at("in"), input_of(bytes));
            EXPECT_EQ(second.at("blk"), "t2");
            // This entry exists solely to keep the input, so its output text is empty.
            EXPECT_EQ(second.at("txt"), "");
            EXPECT_EQ(second.at("in"), input_of(bytes));
        }
    }
}

TEST(TranscriptWriter, OnlyToolsOutsideTheMemoryCategoryCountAsUsed) {
    struct Row {
        std::optional<std::string> category;
        bool used;
    };
    // The absent category is the case to watch: a tool that names none counts as used, and so does
    // any named one tried here apart from "memory".
    for (const auto& row : std::vector<Row>{{"memory", false}, {std::nullopt, true}, {"plan", true}}) {
        SCOPED_TRACE(row.category.value_or("(none)"));
        Convo c;
        c.apply(turn_open(), 10);
        c.apply(tool("t1", ToolStatus::ok, std::nullopt, row.category, true), 11);
        c.apply(close_turn(), 12);
        ASSERT_EQ(c.w().closed.size(), 1u);
        EXPECT_EQ(c.w().closed[0].used_tools, row.used);
    }
}

TEST(TranscriptWriter, ClosingLogLineNamesTheTurnAndItsErrorButNotForReplays) {
    testing_support::LogCapture log(logging::Level::info);
    Convo c;
    // The opening time is the base of the logged duration: 1250 - 1000 gives the 250ms expected
    // below.
    c.apply(turn_open(), 1000);
    auto failed = ev(wire::TurnCloseEvent{
        .status = TurnStatus::failed,
        .error = wire::WireError{.kind = "usage_limit", .status = 429, .retry_after = 60, .message = "slow down"},
        .usage = std::nullopt, .uuid = std::nullopt, .timestamp = std::nullopt});
    c.apply(std::move(failed), 1250);
    // A replayed turn is opened and closed after the live one. The comparison with exactly one
    // closing line shows that it logs none.
    c.apply(turn_open(true), 1300);
    c.apply(close_turn(), 1400);
    std::vector<std::string> closing;
    for (const auto& m : log.messages())
        if (m.starts_with("[turn-close] ")) closing.push_back(m);
    EXPECT_EQ(closing, std::vector<std::string>{"[turn-close] conversation=" + std::string(CID) +
                                                " seq=1 provider=claude status=failed cause=agent duration=250ms "
                                                "error=usage_limit"});
    // The record keeps the whole error under short keys, with the status as `code` and the wait as
    // `retry`, while the log line names just the error's kind.
    EXPECT_EQ(c.records()[1],
              R"({"v":1,"n":2,"t":"end","s":1,"id":"t1","at":1250,"st":"failed","err":{"k":"usage_limit","code":429,"retry":60,"msg":"slow down"}})");
}

// The provider and the error kind are the sidecar's words: the closing line shows them as safe
// values, so neither can start a line of its own.
TEST(TranscriptWriter, ClosingLogLineShowsTheSidecarsProviderAndErrorKindAsSafeValues) {
    using testing_support::FORGED;
    testing_support::LogCapture log(logging::Level::info);
    Convo c;
    c.apply(ev(wire::TurnOpenEvent{.provider = FORGED, .model = std::nullopt, .session_id = std::nullopt,
                                   .replay = false, .timestamp = std::nullopt}),
            1000);
    c.apply(ev(wire::TurnCloseEvent{
                .status = TurnStatus::failed,
                .error = wire::WireError{.kind = FORGED, .status = std::nullopt, .retry_after = std::nullopt,
                                         .message = "m"},
                .usage = std::nullopt, .uuid = std::nullopt, .timestamp = std::nullopt}),
            1250);
    // Selects by the start of the message, so the count of one shows that the close produced a
    // single closing line.
    const auto closing = testing_support::messages_starting(log, "[turn-close] ");
    ASSERT_EQ(closing.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(closing[0], "[turn-close] conversation=" + std::string(CID) + " seq=1 provider=" +
                              logging::outside_value(FORGED) + " status=failed cause=agent duration=250ms error=" +
                              logging::outside_value(FORGED));
    // The comparison above takes its expected text from outside_value, so it would follow a change
    // in that function; this check looks at the finished line itself.
    EXPECT_TRUE(testing_support::shows_forged_safely(closing[0]));
}

TEST(TranscriptWriter, InterruptEndsOnlyATurnOfThatGeneration) {
    Convo c;
    c.w().source = 2;
    c.w().newest = 2;
    c.apply(turn_open(), 10);
    // The second argument is the generation to interrupt. The open turn belongs to 2, so asking
    // for 1 succeeds without ending anything and writes no record.
    auto other = c.w().interrupt(20, 1);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    EXPECT_EQ(c.records().size(), 1u);
    auto ended = c.w().interrupt(30, 2);
    ASSERT_TRUE(ended && *ended);
    // The pair holds the number of the ended turn and that of the "interrupted" note, which takes
    // the next `s` after it.
    EXPECT_EQ(**ended, std::make_pair(std::uint64_t{1}, std::uint64_t{2}));
    EXPECT_EQ(c.records(), (std::vector<std::string>{
                               R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":10,"pv":"claude"})",
                               R"({"v":1,"n":2,"t":"end","s":1,"id":"t1","at":30,"st":"aborted"})",
                               R"({"v":1,"n":3,"t":"note","s":2,"id":"t2","at":30,"rsn":"interrupted"})"}));
}

TEST(TranscriptWriter, FailSendClosesTheOpenTurnAsFailed) {
    testing_support::LogCapture log(logging::Level::warn);
    Convo c;
    wire::WireError error{.kind = "provider", .status = std::nullopt, .retry_after = std::nullopt, .message = "no net"};
    // Without an open turn a failed send is treated like a stray close: a warning and no record,
    // but not an error to the caller.
    auto none = c.w().fail_send(error, 5);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, Outcome::not_recorded());
    EXPECT_TRUE(log.contains("[transcript] turn_close outside a turn; dropped"));
    c.apply(turn_open(), 10);
    auto failed = c.w().fail_send(error, 20);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, Outcome::recorded(1));
    // The error has no status or retry time, so the record leaves out `code` and `retry` instead
    // of writing null.
    EXPECT_EQ(c.records().back(),
              R"({"v":1,"n":2,"t":"end","s":1,"id":"t1","at":20,"st":"failed","err":{"k":"provider","msg":"no net"}})");
}

TEST(TranscriptWriter, MalformedEventsWithoutATurnGoUnderTheHighestTurn) {
    Convo c;
    // Each notice takes an `s` of its own without opening a turn, so seven of them make 7 the
    // highest number. The malformed event is then filed under it.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(c.w().append_notice_with("compacted", {}, 10));
    ASSERT_TRUE(c.w().record_malformed("block", "a block without `final`", R"({"event":"block"})"));
    auto lines = lines_of(c.folder() / "diagnostic.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0]).at("s"), 7);
    EXPECT_EQ(c.w().new_diagnostics.size(), 1u);
}

TEST(TranscriptWriter, ReopenPutsAnAskBackOnlyWhileItsTurnIsOpen) {
    Convo c;
    c.apply(turn_open(), 10);
    c.apply(ask("t1", "r1"), 11);
    // A copy, since closing the turn below empties the map this entry lives in.
    auto gate = c.w().waiting().at("r1");
    // The gate goes back under whatever request id is given, here a second one, so r1 and r2 now
    // wait side by side.
    c.w().reopen("r2", gate);
    EXPECT_EQ(c.w().waiting().size(), 2u);
    c.apply(close_turn(), 12);
    // With the turn closed the call has no effect; otherwise an ask would wait that no turn could
    // ever settle.
    c.w().reopen("r1", gate);
    EXPECT_TRUE(c.w().waiting().empty());
}

// ---- The replay check ----

// A log whose replay started and never finished, with one replayed request and agent turn after
// the start marker.
void place_cut_short_replay(const fs::path& folder) {
    std::string bytes = testing_support::read_file(fixture("cut_short_replay.jsonl"));
    ASSERT_FALSE(bytes.empty());
    write_file(folder / "log.jsonl", bytes);
}

TEST(TranscriptWriter, LiveRequestAfterACutShortReplayClosesTheReplayFirst) {
    testing_support::TempDir dir;
    fs::path root = dir.path() / "workspaces";
    fs::path folder = folder_of(root);
    place_cut_short_replay(folder);
    std::string before = testing_support::read_file(folder / "log.jsonl");
    {
        // The inner scope ends the writer before the log is read again for the comparison.
        auto w = Writer::open(root, KEY, CID, "1.2.3", 5000);
        ASSERT_TRUE(w) << w.error().text();
        auto r = w->apply(request("and now?"), 6000);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, Outcome::recorded(5));
        EXPECT_FALSE(w->replay_open());
        auto replay = w->needs_replay();
        ASSERT_TRUE(replay);
        // The end marker just written is now the last replay marker. Without it the replay would
        // still count as cut short, and the log could be cleared together with the user's new
        // request.
        EXPECT_FALSE(*replay);
    }
    std::string after = testing_support::read_file(folder / "log.jsonl");
    // What was in the log must stay byte for byte; closing the replay may do no more than append.
    ASSERT_TRUE(after.starts_with(before));
    EXPECT_EQ(after.substr(before.size()), R"({"v":1,"n":6,"t":"rpl","s":4,"at":6000,"done":true})"
                                           "\n"
                                           R"({"v":1,"n":7,"t":"req","s":5,"id":"t5","at":6000,"org":"user","txt":"and now?"})"
                                           "\n");
}

TEST(TranscriptWriter, NeedsReplayAnswersByTheLastReplayMarker) {
    // A cut-short replay with nothing of the user's after it is cleared and replayed again.
    {
        testing_support::LogCapture log(logging::Level::warn);
        testing_support::TempDir dir;
        fs::path root = dir.path() / "workspaces";
        place_cut_short_replay(folder_of(root));
        // Read before needs_replay runs, because that call is what clears the log. The header is
        // the one line that has to survive.
        std::string header = lines_of(folder_of(root) / "log.jsonl").at(0) + "\n";
        auto w = Writer::open(root, KEY, CID, "1.2.3", 5000);
        ASSERT_TRUE(w) << w.error().text();
        auto replay = w->needs_replay();
        ASSERT_TRUE(replay);
        // The question has a side effect: before it answers yes it empties the log, so that the
        // coming replay does not append to half of the old one.
        EXPECT_TRUE(*replay);
        EXPECT_EQ(w->cleared_since_open(), 1u);
        EXPECT_EQ(testing_support::read_file(folder_of(root) / "log.jsonl"), header);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"[transcript] " + std::string(CID) +
                                                           ": a replay was cut short; the log is cleared for the next one"});
    }
    // A log with nothing but its header needs a replay; after a replay-end marker it does not;
    // an open turn never does.
    Convo c;
    auto fresh = c.w().needs_replay();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(*fresh);
    // The marker counts even though no replay was started and no turn recorded: an empty history
    // that was replayed is not asked for again.
    c.apply(ev(wire::ReplayDoneEvent{}), 10);
    auto done = c.w().needs_replay();
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    Convo open_turn;
    open_turn.apply(turn_open(), 10);
    // The log holds a turn but no replay marker at all; a replay now would mix old turns into the
    // one that is running.
    auto with_turn = open_turn.w().needs_replay();
    ASSERT_TRUE(with_turn);
    EXPECT_FALSE(*with_turn);
}

// ---- Refused records ----

TEST(TranscriptWriter, CheckpointForARequestTurnIsReportedOnceAndAnsweredAsSuccess) {
    testing_support::CrashRecorder crashes;
    testing_support::LogCapture log(logging::Level::error);
    Convo c;
    // The request becomes turn 1. A checkpoint needs an agent's turn, so the log refuses one for
    // this number.
    c.apply(request("hello"), 10);
    // The report carries the generations as they stand, even a replaced source.
    c.w().source = 4;
    c.w().newest = 5;
    ASSERT_TRUE(c.w().record_checkpoint(1, "ck1"));
    // Both calls answer success although nothing is written. The repeat is logged again but sends
    // no second crash report, which the counts below tell apart.
    ASSERT_TRUE(c.w().record_checkpoint(1, "ck1"));
    EXPECT_EQ(c.records().size(), 1u);

    auto events = crashes.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "error");
    EXPECT_EQ(events[0].message, std::optional<std::string>("transcript write refused: ckpt with no turn"));
    EXPECT_EQ(events[0].tags.at("conversation_id"), CID);
    // `held` tells what the log has under turn 1, a request, and `open_seq` is null because no
    // agent turn is open. Together they show why the record was refused.
    json extras = {{"seq", 1},
                   {"kind", "ckpt"},
                   {"last_seq", 1},
                   {"held", "Some(Request)"},
                   {"event", "checkpoint"},
                   {"open_seq", nullptr},
                   {"open_is_replay", false},
                   {"replay_state", "None"},
                   {"source", 4},
                   {"newest", 5},
                   {"cleared_since_open", 0},
                   {"app_version", "1.2.3"}};
    EXPECT_EQ(events[0].extras, extras);
    // The same extras are dumped into the log line. nlohmann::json sorts object keys, so the order
    // in which they are listed above does not affect the text.
    std::string line = "[transcript] " + std::string(CID) +
                       ": transcript write refused: ckpt with no turn; " + extras.dump();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{line, line}));
}

TEST(TranscriptWriter, RefusedEndRecordIsReportedOnceAndLeavesTheTurnOpen) {
    testing_support::CrashRecorder crashes;
    testing_support::LogCapture log(logging::Level::error);
    Convo c;
    c.apply(turn_open(), 10);
    // The log forgets the turn under the writer: its end record is then refused.
    ASSERT_TRUE(c.w().store().log().clear());
    // Two tries show the difference between reporting and logging: one crash report in total, but
    // an error line for each try.
    for (std::uint64_t now : {20, 30}) {
        auto r = c.w().apply(close_turn(), now);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("end record for turn 1, which the log does not hold"), std::string::npos)
            << r.error().text();
        // The turn stays open after a refused close, so a later close can try again; for the same
        // reason `closed` stays empty.
        ASSERT_TRUE(c.w().open_turn());
    }
    EXPECT_TRUE(c.w().closed.empty());
    auto events = crashes.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, std::optional<std::string>("transcript write refused: end with no turn"));
    EXPECT_EQ(events[0].extras.at("event"), "turn_close");
    EXPECT_EQ(events[0].extras.at("open_seq"), 1);
    EXPECT_EQ(events[0].extras.at("held"), "None");
    EXPECT_EQ(log.messages().size(), 2u);
}

TEST(TranscriptWriter, RefusedHeldTextStaysHeldAndIsWrittenWholeNextTime) {
    testing_support::CrashRecorder crashes;
    Convo c;
    c.apply(turn_open(), 10);
    c.apply(text("b1", "first ", true), 11);
    // The log forgets the turn under the writer: the block's record is refused, reported once
    // (as a flush), and its text stays held.
    ASSERT_TRUE(c.w().store().log().clear());
    // A block with another id forces out the held text of b1. It is that write which is refused,
    // so the report names "flush" and not the event for b2.
    auto refused = c.w().apply(text("b2", "x", true), 12);
    ASSERT_FALSE(refused);
    auto events = crashes.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, std::optional<std::string>("transcript write refused: blk with no turn"));
    EXPECT_EQ(events[0].extras.at("event"), "flush");
    // Once the log holds the turn again, the next write repeats the refused record.
    ASSERT_TRUE(c.w().store().append(TurnOpenRecord{.s = 1, .id = "t1", .at = 10, .pv = "claude", .md = std::nullopt,
                                                    .psid = std::nullopt}));
    // The refused try used up no version and lost no text: both pieces come out together as
    // version 1, whole and not as a delta.
    c.apply(text("b1", "second", true, true), 13);
    EXPECT_EQ(written_blocks(c), (std::vector<Written>{{"b1", 1, true, false, "first second"}}));
}

// ---- Records past the line cap ----

// A small line cap, so the cut is tested without 256 MiB texts.
constexpr std::uint64_t CAP = 4096;
const std::string MARK = "\xE2\x80\xA6[cut ";  // "…[cut "

// A record's text split at its cut marker: the kept start and the bytes the marker says were left
// out; none when the text carries no marker at its end.
struct CutText {
    std::string kept;
    // Counted in bytes of the text itself, before JSON escaping, so that it adds up with the size
    // of `kept`.
    std::uint64_t left_out = 0;
};
std::optional<CutText> cut_of(const std::string& txt) {
    // The last marker counts, since the text may contain one of its own. For "abc…[cut 12 bytes]"
    // the marker starts at 3 and takes 8 bytes and the ending takes 7, which leaves 20 - 7 - 3 - 8
    // = 2 bytes, "12".
    const auto at = txt.rfind(MARK);
    if (at == std::string::npos || !txt.ends_with(" bytes]")) return std::nullopt;
    const std::string number = txt.substr(at + MARK.size(), txt.size() - 7 - at - MARK.size());
    // Also turns away "…[cut bytes]", where marker and ending share a space: the length wraps
    // around there, and substr returns "bytes]" instead of a number.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return CutText{txt.substr(0, at), std::stoull(number)};
}

// The diagnostic file holds tool outputs as well; what was cut or dropped is filed under "bad".
std::vector<json> bad_entries(const Convo& c) {
    std::vector<json> found;
    for (const auto& line : lines_of(c.folder() / "diagnostic.jsonl")) {
        auto v = json::parse(line);
        if (v.at("t") == "bad") found.push_back(v);
    }
    return found;
}

std::vector<std::string> warnings_of(const testing_support::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.level == logging::Level::warn) out.push_back(line.message);
    return out;
}

// Appends whole units, so the result may be longer than asked but does not end inside a character.
// `unit` must not be empty when `at_least` is above 0, or the loop would not end.
std::string repeated(std::string_view unit, std::size_t at_least) {
    std::string s;
    while (s.size() < at_least) s += unit;
    return s;
}

TEST(TranscriptWriter, TextOverTheLineCapIsCutToTheLongestStartThatFits) {
    const std::string mixed = repeated("\xC3\xA9\"\x01\xE2\x82\xAC\\x\n", 10000);  // é " ^A € \ x LF
    struct Row {
        std::string name;
        wire::BlockKind kind;
        std::vector<TextEvent> events;
        std::string cut_text;        // the text of the record that is cut
        // Gives the expected version and form of the cut record. In the delta row 2,048 bytes go
        // out first as version 1, so the cut one is version 2 and a delta.
        std::size_t written_before;  // records of the block before the cut one
    };
    std::vector<Row> rows = {
        {"a whole final text", wire::BlockKind::text, {{"b1", std::string(10000, 'a'), false, true, 20}},
         std::string(10000, 'a'), 0},
        {"escapes and characters of several bytes, never split", wire::BlockKind::text,
         {{"b1", mixed, false, true, 20}}, mixed, 0},
        {"a delta past what was written", wire::BlockKind::text,
         {{"b1", std::string(2048, 'a'), true, false, 20}, {"b1", std::string(10000, 'b'), true, true, 21}},
         std::string(10000, 'b'), 1},
        {"a thinking block", wire::BlockKind::thinking, {{"b1", std::string(10000, 'c'), false, true, 20}},
         std::string(10000, 'c'), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::LogCapture log(logging::Level::warn);
        Convo c;
        // Set before the first event, so that each record of the conversation falls under the
        // small cap.
        c.w().record_cap = CAP;
        c.apply(turn_open(), 10);
        // A cut is no refusal: the event is answered as recorded, and the close after it works as
        // usual.
        for (const auto& e : row.events)
            EXPECT_EQ(c.apply(text(e.block, e.text, e.delta, e.final, row.kind), e.now), Outcome::recorded(1));
        EXPECT_EQ(c.apply(close_turn(), 30), Outcome::recorded(1));
        EXPECT_EQ(c.w().closed, (std::vector<ClosedTurn>{{1, false, false}}));
        EXPECT_FALSE(c.w().open_turn());

        // The lines are measured without their line feed, and the limit itself is still allowed.
        for (const auto& line : c.records()) EXPECT_LE(line.size(), CAP);
        const auto blocks = c.blocks();
        ASSERT_EQ(blocks.size(), row.written_before + 1);
        const json& record = blocks.back();
        EXPECT_EQ(record.at("ver"), row.written_before + 1);
        EXPECT_EQ(record.at("fin"), true);
        EXPECT_EQ(record.value("delta", false), row.written_before > 0);
        EXPECT_EQ(record.at("k"), row.kind == wire::BlockKind::thinking ? "think" : "text");
        const auto cut = cut_of(record.at("txt"));
        ASSERT_TRUE(cut) << record.at("txt");
        EXPECT_TRUE(row.cut_text.starts_with(cut->kept));
        // Bytes kept and bytes left out must make up the whole text, so the marker's number can be
        // relied on to tell how much is missing.
        EXPECT_EQ(cut->kept.size() + cut->left_out, row.cut_text.size());
        // The longest start that fits: the line is within a few characters of the cap.
        const std::string line = c.records()[c.records().size() - 2];
        // The line has at least 4,089 of the 4,096 bytes. The slack is needed because the next
        // character may not fit as a whole, and one escape can take six bytes.
        EXPECT_GT(line.size() + 8, CAP) << line.size();
        // The `n` of the end record equals the number of records, so cutting the text neither
        // skipped a number nor added a line.
        EXPECT_EQ(c.records().back(), R"({"v":1,"n":)" + std::to_string(c.records().size()) +
                                          R"(,"t":"end","s":1,"id":"t1","at":30,"st":"complete"})");

        const auto bad = bad_entries(c);
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(bad[0].at("s"), 1);
        EXPECT_EQ(bad[0].at("ev"), "block");
        // The entry continues exactly where the kept text stops. In these rows the rest is short
        // enough to be there to its end.
        EXPECT_EQ(bad[0].at("txt"), row.cut_text.substr(cut->kept.size()));
        EXPECT_EQ(bad[0].at("msg"), "text of block b1 cut to fit a transcript line of " + std::to_string(CAP) +
                                        " bytes: " + std::to_string(cut->kept.size()) + " of its " +
                                        std::to_string(row.cut_text.size()) +
                                        " bytes kept; here is the start of what was left out");
        EXPECT_EQ(c.w().new_diagnostics.size(), 1u);
        EXPECT_EQ(warnings_of(log),
                  (std::vector<std::string>{"[transcript] text of block b1 in turn 1 cut to fit a transcript line of " +
                                            std::to_string(CAP) + " bytes: " + std::to_string(cut->kept.size()) +
                                            " of its " + std::to_string(row.cut_text.size()) + " bytes kept"}));
    }
}

TEST(TranscriptWriter, ABlockRecordTooLongEvenWithoutTextIsDroppedAndItsTurnStillCloses) {
    testing_support::LogCapture log(logging::Level::warn);
    Convo c;
    c.w().record_cap = CAP;
    // The id alone is longer than the cap of 4,096, so no cut of the text could make the record
    // fit.
    const std::string id(5000, 'i');
    c.apply(turn_open(), 10);
    // The event still answers with its turn. A refusal here would leave a block that can never be
    // written and so keep the turn from closing.
    EXPECT_EQ(c.apply(text(id, "hello", false, true), 11), Outcome::recorded(1));
    EXPECT_EQ(c.apply(text("b2", "fine", false, true), 12), Outcome::recorded(1));
    EXPECT_EQ(c.apply(close_turn(), 13), Outcome::recorded(1));
    // The dropped record used up no number: b2 follows the turn as `n` 2.
    EXPECT_EQ(c.records(),
              (std::vector<std::string>{R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":10,"pv":"claude"})",
                                        R"({"v":1,"n":2,"t":"blk","s":1,"id":"b2","ver":1,"fin":true,"k":"text","txt":"fine"})",
                                        R"({"v":1,"n":3,"t":"end","s":1,"id":"t1","at":13,"st":"complete"})"}));
    const auto bad = bad_entries(c);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].at("ev"), "block");
    EXPECT_EQ(bad[0].at("txt"), "hello");
    EXPECT_EQ(bad[0].at("msg"), "a record of block " + logging::outside_value(id) + " would not fit a transcript line of " +
                                    std::to_string(CAP) + " bytes even without its text: dropped; here is its text");
    EXPECT_EQ(warnings_of(log),
              (std::vector<std::string>{"[transcript] record of block " + logging::outside_value(id) +
                                        " in turn 1 dropped: it would not fit a transcript line of " +
                                        std::to_string(CAP) + " bytes even without its text"}));
}

// The request and agent texts of a slice, in order; an agent turn as its status and text.
std::vector<std::string> exchange_of(Writer& w) {
    auto slice = w.read_slice(std::nullopt, 100);
    // This check does not end the function on failure, so the return below keeps a failed slice
    // from being read.
    EXPECT_TRUE(slice) << slice.error().text();
    std::vector<std::string> out;
    if (!slice) return out;
    for (const auto& turn : slice->turns) {
        if (const auto* r = std::get_if<RequestTurn>(&turn.value)) {
            out.push_back(std::to_string(r->seq) + " you: " + r->text);
        } else if (const auto* a = std::get_if<AgentTurn>(&turn.value)) {
            // Joins the turn's text blocks. One longer than 40 bytes is shown as its first 5
            // bytes, an ellipsis and its last 20, which is enough to see a cut marker at its end.
            std::string said;
            for (const auto& b : a->blocks)
                if (const auto* t = std::get_if<TextBlock>(&b.value)) said += t->text.size() > 40 ? t->text.substr(0, 5) + "…" + t->text.substr(t->text.size() - 20) : t->text;
            out.push_back(std::to_string(a->seq) + " " + std::string(text_of(a->status)) + ": " + said);
        }
    }
    return out;
}

TEST(TranscriptWriter, AnOversizeBlockNeitherWedgesTheChatNorTakesALaterTurnsBlock) {
    Convo c;
    c.w().record_cap = CAP;
    std::uint64_t now = 10;
    // One full request and answer. Each event gets a later time than the one before, and failures
    // are noted without stopping, so the whole conversation can still be compared at the end.
    auto exchange = [&](const std::string& asked, const std::string& answer) {
        EXPECT_TRUE(c.w().apply(request(asked), ++now));
        EXPECT_TRUE(c.w().apply(turn_open(), ++now));
        // Every turn reuses the block id b1, as an agent's turns do.
        EXPECT_TRUE(c.w().apply(text("b1", answer, false, true), ++now));
        EXPECT_TRUE(c.w().apply(close_turn(), ++now));
    };
    exchange("hello", "first answer");
    exchange("big", std::string(10000, 'x'));
    for (int i = 1; i <= 3; ++i) exchange("later " + std::to_string(i), "later answer " + std::to_string(i));
    EXPECT_FALSE(c.w().open_turn());
    // Only agent turns are listed as closed, so five exchanges give five entries although the log
    // has ten turn numbers.
    EXPECT_EQ(c.w().closed.size(), 5u);
    // Each exchange writes one block, so index 1 is the oversize answer. At most 4,096 bytes of it
    // are kept, so the number left out has four digits. The marker then takes 8 + 4 + 7 = 19
    // bytes, and the last 20 bytes shown are one x and the marker.
    const std::size_t left = 10000 - cut_of(c.blocks()[1].at("txt"))->kept.size();
    EXPECT_EQ(exchange_of(c.w()),
              (std::vector<std::string>{"1 you: hello", "2 complete: first answer", "3 you: big",
                                        "4 complete: xxxxx…x" + MARK + std::to_string(left) + " bytes]",
                                        "5 you: later 1", "6 complete: later answer 1", "7 you: later 2",
                                        "8 complete: later answer 2", "9 you: later 3", "10 complete: later answer 3"}));
}

// Writes past the current end of every file fail (EFBIG) while it lives.
class FileSizeLimit {
public:
    // The limit is a file size in bytes and holds for the whole process, including files that have
    // nothing to do with the test. Keep the object's life to the few calls that should fail.
    explicit FileSizeLimit(std::uint64_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        // By default SIGXFSZ ends the process. It must be ignored before the limit drops, so that
        // an oversize write fails with an error instead.
        handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        // Just the soft limit is lowered. An unprivileged process cannot raise its hard limit
        // again, so the destructor could not undo that.
        small.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    // Undone in reverse: the limit goes back up first, so no write can meet the default signal
    // action while files are still limited.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, handler_);
    }

private:
    rlimit saved_{};
    sighandler_t handler_ = nullptr;
};

TEST(TranscriptWriter, ATurnThatCannotBeClosedIsGivenUpSoTheNextOneIsRecordedInItsPlace) {
    struct Row {
        // Doubles as the reason expected in the error message, so its wording has to match the
        // log.
        std::string label;
        std::function<wire::WireEvent()> next;
    };
    for (const auto& row : std::vector<Row>{{"a turn opens", [] { return turn_open(); }},
                                            {"a request arrives", [] { return request("next"); }}}) {
        SCOPED_TRACE(row.label);
        testing_support::LogCapture log(logging::Level::error);
        Convo c;
        c.apply(turn_open(), 10);
        c.apply(text("b1", "held", true), 11);
        {
            // The held text cannot be written: neither can the next record.
            FileSizeLimit full(fs::file_size(c.folder() / "log.jsonl"));
            auto refused = c.w().apply(row.next(), 12);
            EXPECT_FALSE(refused);
            // The old turn is given up: a block of the next turn never lands in it.
            EXPECT_FALSE(c.w().open_turn());
            // The turn is reported as closed even though the log has no end record for it, so
            // whoever waits for its end is not left waiting.
            EXPECT_EQ(c.w().closed, (std::vector<ClosedTurn>{{1, false, false}}));
        }
        // The limit is gone, but no turn is open, so the block is dropped. It has the same id as
        // the held text of turn 1 and must not be joined to it.
        EXPECT_EQ(c.apply(text("b1", "later answer", false, true), 13), Outcome::not_recorded());
        // The refused event took no number: the request gets `s` 2 and, in the log, `n` 2 right
        // after the opening of turn 1.
        EXPECT_EQ(c.apply(request("again"), 14), Outcome::recorded(2));
        EXPECT_EQ(c.apply(turn_open(), 15), Outcome::recorded(3));
        EXPECT_EQ(c.apply(text("b1", "later answer", false, true), 16), Outcome::recorded(3));
        // Turn 1 stays in the log without an end record, and its held text is nowhere. The block
        // b1 of turn 3 starts at version 1 with its own text alone.
        EXPECT_EQ(c.records(),
                  (std::vector<std::string>{
                      R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":10,"pv":"claude"})",
                      R"({"v":1,"n":2,"t":"req","s":2,"id":"t2","at":14,"org":"user","txt":"again"})",
                      R"({"v":1,"n":3,"t":"turn","s":3,"id":"t3","at":15,"pv":"claude"})",
                      R"({"v":1,"n":4,"t":"blk","s":3,"id":"b1","ver":1,"fin":true,"k":"text","txt":"later answer"})"}));
        const auto given_up = testing_support::messages_starting(log, "[transcript] turn 1 ");
        // Giving up is logged once, by the event that caused it; the later events find no open
        // turn and do not repeat it.
        ASSERT_EQ(given_up.size(), 1u) << ::testing::PrintToString(log.messages());
        EXPECT_TRUE(given_up[0].starts_with("[transcript] turn 1 could not be closed as " + row.label +
                                            "; it is given up without its end record: "))
            << given_up[0];
    }
}

// ---- One open store per conversation ----

TEST(TranscriptWriter, SecondOpenInOneProcessIsRefusedUntilTheFirstIsDropped) {
    testing_support::TempDir dir;
    fs::path root = dir.path() / "workspaces";
    // Held in an optional so that the store can be dropped in the middle of the test, which is
    // what frees the conversation.
    auto first = std::make_optional(TranscriptStore::open(root, KEY, CID, "1.2.3", 10));
    ASSERT_TRUE(*first);
    auto second = TranscriptStore::open(root, KEY, CID, "1.2.3", 10);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), IN_USE);
    first.reset();
    // The same arguments as the refused call now succeed, so the refusal came from the open store
    // and not from anything left on disk.
    EXPECT_TRUE(TranscriptStore::open(root, KEY, CID, "1.2.3", 10));
}

}  // namespace writer_test
}  // namespace
