// The UI's transcript reads through the dispatcher: `read_slice` (limits, pages, routing errors,
// a conversation without a transcript) and `read_diagnostics` / `read_diagnostic_body`; and the
// push of diagnostic summaries under the developer-annotations flag.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "config/config.h"
#include "hooks_fixture.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "support/command_call.h"
#include "support/crash_recorder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "turn_hooks/diagnostics.h"
#include "turn_hooks/slices.h"

namespace hooks2_test {
namespace {

using nlohmann::json;
using testing_support::call_command;
namespace hooks = turn_hooks;

// Calls the transcript read commands by name through a dispatcher and checks both their JSON
// answers and what a read leaves behind: an open writer, crash events, error lines. The tests fill
// the log in one of three ways: through the open writer, by sending hook messages as a turn would,
// or by placing a finished log on disk before the first read. Reads then go through
// `call_command`, so argument checks and routing are covered as well as the result. The last test
// skips the dispatcher and calls the push of diagnostic headers directly, comparing the events
// sent to the window.
class CommandsTest : public HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        hooks::register_slice_commands(commands_);
        hooks::register_diagnostic_commands(commands_);
    }
    // `count` notices, each a turn of its own, written through the registered writer.
    void notices(int count) {
        // The route is looked up first because the writer is reached only through it. A failed
        // ASSERT leaves just the lambda or this helper, not the calling test, which then goes on
        // with fewer turns than it asked for.
        auto r = open_transcripts::route(LABEL, CID);
        ASSERT_TRUE(r);
        auto done = open_transcripts::with_route(*r, LABEL, [&](open_transcripts::OpenWriter& open) {
            for (int i = 0; i < count; ++i) ASSERT_TRUE(open.writer.append_notice_with("cancelled", {}, 1000 + i));
        });
        ASSERT_TRUE(done);
    }
    // Takes the arguments by value and adds the conversation, so callers name only `limit` and
    // `before`. The check is an EXPECT because an ASSERT cannot be used in a function that returns
    // a value; on failure the caller gets the error value instead of a slice.
    json slice(json args) {
        args["conversationId"] = CID;
        auto answer = call_command(commands_, "read_slice", args);
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    }
    tolvane::Commands commands_;
};

TEST_F(CommandsTest, ReadSliceBoundsItsLimit) {
    struct Case {
        json limit;
        std::size_t turns;
    };
    // One more than the largest page, so `hasMore` stays true in every case: with 500 turns the
    // limits 500 and 1000 would leave nothing to read.
    notices(501);
    // No limit gives 50, 0 is raised to 1, 7 is taken as it is, and 1000 is cut to 500.
    const Case cases[] = {{nullptr, 50}, {0, 1}, {7, 7}, {500, 500}, {1000, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.dump());
        json args = json::object();
        // A null in the table means the key is left out of the call; a JSON null is not sent.
        if (!c.limit.is_null()) args["limit"] = c.limit;
        const json answer = slice(args);
        EXPECT_EQ(answer["turns"].size(), c.turns);
        EXPECT_EQ(answer["hasMore"], true);
    }
    // The bounding function is also called directly, with no value and with 501, the first value
    // above the cap.
    EXPECT_EQ(hooks::bound_limit(std::nullopt), 50u);
    EXPECT_EQ(hooks::bound_limit(501), 500u);
}

// With five turns and a limit of 2 the pages are {4, 5}, {2, 3} and {1}. Reading starts at the
// newest turn and goes back until `hasMore` is false.
TEST_F(CommandsTest, ReadSlicePagesBackUntilNothingIsLeft) {
    notices(5);
    json page = slice({{"limit", 2}});
    std::vector<std::uint64_t> seqs;
    // Three rounds are enough; the bound of ten makes a `hasMore` that stays true fail the checks
    // below instead of looping forever.
    for (int guard = 0; guard < 10; ++guard) {
        std::vector<std::uint64_t> here;
        for (const auto& t : page["turns"]) here.push_back(t["seq"].get<std::uint64_t>());
        // Turns within a page come oldest first, but each page is older than the one before it, so
        // it goes in front: {4, 5} becomes {2, 3, 4, 5}.
        seqs.insert(seqs.begin(), here.begin(), here.end());
        if (!page["hasMore"].get<bool>()) break;
        // `before` excludes the turn it names: after the page {4, 5} the next one ends at 3. Were
        // it inclusive, a turn would show up twice in `seqs`.
        page = slice({{"limit", 2}, {"before", page["oldest"]}});
    }
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(page["hasMore"].get<bool>());
}

TEST_F(CommandsTest, ReadSliceOfAConversationWithoutATranscriptIsEmptyAndKeepsItsWriter) {
    EXPECT_FALSE(writer_open());
    const json answer = slice(json::object());
    // The whole object is compared, so this also fixes that an empty slice has no `oldest` key; a
    // caller has to look at `hasMore` before it pages back.
    EXPECT_EQ(answer, (json{{"turns", json::array()}, {"hasMore", false}, {"orphans", 0}, {"duplicates", 0}}));
    EXPECT_TRUE(writer_open());
    EXPECT_EQ(log_records().size(), 1u);  // the header alone
}

TEST_F(CommandsTest, ReadSliceShowsACheckpointedTurn) {
    tool_turn(CID, {});
    // The turn's number is taken from its end record, so the test does not depend on how turns are
    // numbered.
    auto seq = records_of("end").back()["s"].get<std::uint64_t>();
    // The checkpoint is recorded straight on the conversation's open writer. `at` throws if there
    // is none, so the turn above has to come first.
    ASSERT_TRUE(open_transcripts::state().writers.with(
        [&](auto& writers) { return static_cast<bool>(writers.at(CID).writer.record_checkpoint(seq, "ck-1")); }));
    const json answer = slice(json::object());
    ASSERT_EQ(answer["turns"].size(), 1u);
    EXPECT_EQ(answer["turns"][0]["checkpointId"], "ck-1");
}

TEST_F(CommandsTest, RoutingErrorsAreTheCommandsErrors) {
    struct Case {
        const char* name;
        std::function<void(std::map<std::string, tolvane::WindowState>&)> change;
        std::string conversation_id;
        std::string error;
    };
    // The order of the cases matters, since each change stays in the app state for the next one:
    // the second looks up the window with `at`, so the case that erases the window has to be last.
    const Case cases[] = {
        {"unknown conversation", [](auto&) {}, "5f0e1d2c-3b4a-4968-8776-655443322110", "Conversation not found"},
        {"no folder", [](auto& w) { w.at(LABEL).workspace_folder.reset(); }, CID, "No folder is open"},
        {"no window", [](auto& w) { w.erase(LABEL); }, CID, "Window state not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolvane::managed::get<tolvane::AppState>().windows.with(c.change);
        for (const char* command : {"read_slice", "read_diagnostics"}) {
            // One set of arguments serves both commands; `read_slice` gets `from` and `to` as well
            // and still answers with the routing error.
            auto answer = call_command(commands_, command, {{"conversationId", c.conversation_id}, {"from", 0}, {"to", 9}});
            EXPECT_FALSE(answer.ok) << command;
            EXPECT_EQ(answer.value, c.error) << command;
        }
    }
}

// ---- Damage seen in a slice ----

// A log, written as another build (0.9.0) might have left it, in the conversation's folder.
void place_log(const std::filesystem::path& workspaces_root, const std::string& key, const std::string& cid,
               const std::vector<std::string>& records) {
    // The header takes `n` 0, so callers number their records from 1. Its `app` value is what the
    // damage reports give back as `created_by_version`. The line break is a separate ordinary
    // literal because a raw string would keep the backslash.
    std::string text = R"({"v":1,"n":0,"t":"sess","cid":")" + cid + R"(","at":1767225600000,"app":"0.9.0"})" "\n";
    for (const auto& record : records) text += record + "\n";
    testing_support::write_file(workspaces_root / key / "conversations" / cid / "transcript" / "log.jsonl", text);
}

// A slice that shows damage is reported once per conversation and run: the kinds in the message,
// the conversation and its provider as tags, the slice's and the log's figures as twelve extras,
// and the same in one error line. Orphans are reported only once no older turn is left to read.
TEST_F(CommandsTest, DamageInASliceIsReportedOncePerConversation) {
    testing_support::CrashRecorder crashes;
    testing_support::LogCapture logs(logging::Level::error);
    // Turn 1, then a second header for turn 1 with a block after it, then a block of no turn.
    place_log(workspaces_root(), key(), CID,
              {R"({"v":1,"n":1,"t":"turn","s":1,"id":"t1","at":1000,"pv":"claude"})",
               R"({"v":1,"n":2,"t":"blk","s":1,"id":"b1","ver":1,"fin":true,"k":"text","txt":"Hello."})",
               R"({"v":1,"n":3,"t":"end","s":1,"id":"t1","at":2000,"st":"complete"})",
               R"({"v":1,"n":4,"t":"turn","s":1,"id":"t1","at":3000,"pv":"claude"})",
               R"({"v":1,"n":5,"t":"blk","s":1,"id":"b1","ver":2,"fin":true,"k":"text","txt":"Again."})",
               R"({"v":1,"n":6,"t":"blk","s":7,"id":"b9","ver":1,"fin":true,"k":"text","txt":"Lost."})"});
    // A notice and a turn, then a block of no turn; the session's conversation names no provider.
    place_log(workspaces_root(), key(), SESSION_CID,
              {R"({"v":1,"n":1,"t":"note","s":1,"id":"t1","at":1000,"rsn":"cancelled"})",
               R"({"v":1,"n":2,"t":"turn","s":2,"id":"t2","at":2000,"pv":"claude"})",
               R"({"v":1,"n":3,"t":"end","s":2,"id":"t2","at":3000,"st":"complete"})",
               R"({"v":1,"n":4,"t":"blk","s":7,"id":"b9","ver":1,"fin":true,"k":"text","txt":"Lost."})"});
    const auto read = [&](const std::string& cid, std::uint64_t limit) {
        auto answer = call_command(commands_, "read_slice", {{"conversationId", cid}, {"limit", limit}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    };

    // The header at `n` 4 is the one duplicate. The block after it (`n` 5) and the block of turn 7
    // (`n` 6) are the two orphans.
    const json first = read(CID, 50);
    EXPECT_EQ(first["orphans"], 2);
    EXPECT_EQ(first["duplicates"], 1);
    // The same damage read again must add no second event.
    read(CID, 50);
    // A limit of 1 takes turn 2 and leaves turn 1 unread. The answer already counts the orphan,
    // but no report is made yet.
    const json older_left = read(SESSION_CID, 1);
    EXPECT_EQ(older_left["hasMore"], true);
    EXPECT_EQ(older_left["orphans"], 1);
    EXPECT_EQ(crashes.events().size(), 1u) << "orphans with older turns still to read are no damage yet";
    // This read reaches the start of the log and makes the report, which shows that the partial
    // read did not use up the conversation's single one. The read after it adds nothing.
    read(SESSION_CID, 50);
    read(SESSION_CID, 50);

    const auto events = crashes.events();
    ASSERT_EQ(events.size(), 2u);
    // The repeated header counts as the one corrupt line. The orphan of turn 7 does not raise
    // `last_seq`, which stays at 1, the only turn in the log.
    const json both = {{"orphans", 2},          {"duplicates", 1},
                       {"corrupt_lines", 1},    {"unknown_lines", 0},
                       {"replay_state", "None"}, {"created_by_version", "0.9.0"},
                       {"first_seq", 1},        {"last_seq", 1},
                       {"turn_count", 1},       {"reading_version", std::string(config::VERSION)},
                       {"has_more", false},     {"slice_turns", 1}};
    EXPECT_EQ(events[0].level, "error");
    EXPECT_EQ(events[0].message, "transcript damage: orphan records and repeated turn headers");
    EXPECT_EQ(events[0].tags.at("conversation_id"), CID);
    EXPECT_EQ(events[0].tags.at("provider"), "claude");
    EXPECT_EQ(events[0].extras, both);
    // Orphans alone leave `corrupt_lines` at 0. The notice counts as a turn here, so `turn_count`
    // and `slice_turns` are both 2.
    const json orphans = {{"orphans", 1},          {"duplicates", 0},
                          {"corrupt_lines", 0},    {"unknown_lines", 0},
                          {"replay_state", "None"}, {"created_by_version", "0.9.0"},
                          {"first_seq", 1},        {"last_seq", 2},
                          {"turn_count", 2},       {"reading_version", std::string(config::VERSION)},
                          {"has_more", false},     {"slice_turns", 2}};
    EXPECT_EQ(events[1].message, "transcript damage: orphan records");
    EXPECT_EQ(events[1].tags.at("conversation_id"), SESSION_CID);
    // The tag follows the conversation, not the log: turn 2 names "claude" in its header, yet the
    // tag is "unknown".
    EXPECT_EQ(events[1].tags.at("provider"), "unknown");
    EXPECT_EQ(events[1].extras, orphans);

    // Other error lines may be captured too, so only those about damage are kept. The extras are
    // compared as dumped text, which works because a JSON object dumps its keys in a fixed order.
    std::vector<std::string> reported;
    for (const auto& m : logs.messages())
        if (m.find(": transcript damage: ") != std::string::npos) reported.push_back(m);
    EXPECT_EQ(reported, (std::vector<std::string>{
                            "[transcript] " + CID + ": transcript damage: orphan records and repeated turn headers; " +
                                both.dump(),
                            "[transcript] " + SESSION_CID + ": transcript damage: orphan records; " + orphans.dump()}));
}

TEST_F(CommandsTest, DiagnosticsListAndFetchTheInvocation) {
    const std::string id = LABEL + "__" + CID + "__q1";
    send({{"event", "turn_open"}, {"id", id}, {"provider", "claude"}});
    send({{"event", "invocation"},
          {"id", id},
          {"prompt", {{"text", "Say hello."}, {"layers", {{{"kind", "context"}, {"body", "ctx"}}}}}}});
    send({{"event", "turn_close"}, {"id", id}, {"status", "complete"}});
    const auto seq = records_of("end").back()["s"].get<std::uint64_t>();

    // `to` is inclusive: the turn numbered `seq` is listed.
    auto listed = call_command(commands_, "read_diagnostics", {{"conversationId", CID}, {"from", 0}, {"to", seq}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value["invocations"].size(), 1u);
    EXPECT_EQ(listed.value["invocations"][0]["seq"], seq);
    EXPECT_EQ(listed.value["outputs"], json::array());
    EXPECT_EQ(listed.value["malformed"], json::array());

    // A range whose start lies after its end is answered with three empty lists, not with an
    // error.
    auto reversed = call_command(commands_, "read_diagnostics", {{"conversationId", CID}, {"from", seq + 1}, {"to", seq}});
    ASSERT_TRUE(reversed.ok);
    EXPECT_EQ(reversed.value, (json{{"invocations", json::array()}, {"outputs", json::array()}, {"malformed", json::array()}}));

    auto prompt = call_command(commands_, "read_diagnostic_body",
                               {{"conversationId", CID}, {"key", {{"kind", "prompt"}, {"seq", seq}}}});
    ASSERT_TRUE(prompt.ok) << prompt.value.dump();
    EXPECT_EQ(prompt.value, (json{{"text", "Say hello."}, {"cut", false}}));

    // A single layer is fetched by its kind, "context", and comes back without the prompt's own
    // text.
    auto layer = call_command(commands_, "read_diagnostic_body",
                              {{"conversationId", CID}, {"key", {{"kind", "prompt_layer"}, {"seq", seq}, {"layer", "context"}}}});
    ASSERT_TRUE(layer.ok);
    EXPECT_EQ(layer.value["text"], "ctx");

    // No block `t9` exists in this turn. A well-formed key that finds nothing gives null and still
    // counts as success.
    auto nothing = call_command(commands_, "read_diagnostic_body",
                                {{"conversationId", CID}, {"key", {{"kind", "input"}, {"seq", seq}, {"block", "t9"}}}});
    ASSERT_TRUE(nothing.ok);
    EXPECT_TRUE(nothing.value.is_null());
}

TEST_F(CommandsTest, DiagnosticBodyKeyIsCheckedBeforeTheCommandRuns) {
    auto answer = call_command(commands_, "read_diagnostic_body",
                               {{"conversationId", CID}, {"key", {{"kind", "everything"}}}});
    ASSERT_FALSE(answer.ok);
    // Only the start of the message is compared; the rest is the parser's own wording. The closed
    // writer below shows that the call ended before it reached the conversation.
    EXPECT_EQ(answer.value.get<std::string>().rfind("invalid args `key` for command `read_diagnostic_body`: ", 0), 0u)
        << answer.value.dump();
    EXPECT_FALSE(writer_open());
}

TEST_F(CommandsTest, DiagnosticsOfAConversationWithoutRecordsAreEmptyAndOpenItsWriter) {
    auto listed = call_command(commands_, "read_diagnostics", {{"conversationId", CID}, {"from", 0}, {"to", 100}});
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value, (json{{"invocations", json::array()}, {"outputs", json::array()}, {"malformed", json::array()}}));
    EXPECT_TRUE(writer_open());
}

// The flag is off at first, so the first call sends nothing. Once it is on, the calls send two,
// one and no events: an event for each header, and none for an empty list.
TEST_F(CommandsTest, DiagnosticHeadersAreSentOnlyWhileAnnotationsAreOn) {
    using transcript::diagnostic::DiagnosticHeader;
    using transcript::diagnostic::MalformedMeta;
    using transcript::diagnostic::OutputMeta;
    OutputMeta output;
    output.seq = 3;
    output.block = "t1";
    output.bytes = 4;
    MalformedMeta malformed;
    malformed.n = 7;
    malformed.seq = 3;
    malformed.event = "block";
    malformed.message = "a block without `final`";
    const std::vector<DiagnosticHeader> headers{{output}, {malformed}};

    hooks::emit_diagnostics(LABEL, "main__x__q1", headers);
    EXPECT_TRUE(session_events_named("diagnostic").empty());

    open_transcripts::state().developer_annotations = true;
    hooks::emit_diagnostics(LABEL, "main__x__q1", headers);
    hooks::emit_diagnostics(LABEL, nullptr, {headers[1]});
    hooks::emit_diagnostics(LABEL, "main__x__q2", {});
    const auto sent = session_events_named("diagnostic");
    ASSERT_EQ(sent.size(), 3u);
    // The event is the header's own JSON with `event` and `id` added at the top level.
    json first = headers[0].to_json();
    first["event"] = "diagnostic";
    first["id"] = "main__x__q1";
    EXPECT_EQ(sent[0], first);
    EXPECT_EQ(sent[1]["kind"], "malformed");
    EXPECT_EQ(sent[1]["id"], "main__x__q1");
    EXPECT_TRUE(sent[2]["id"].is_null());
    // Keys in byte order: the payload is an object value written compactly.
    const auto session_events = events_->named("session-event");
    ASSERT_FALSE(session_events.empty());
    // The payload is itself a string of JSON. Parsing and dumping it again sorts the keys and
    // drops spaces, so the two texts are equal only if it was already written that way.
    const auto raw = session_events.back().payload.get<std::string>();
    EXPECT_EQ(raw, json::parse(raw).dump());
}

}  // namespace
}  // namespace hooks2_test
