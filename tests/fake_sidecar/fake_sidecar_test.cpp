// The fake sidecar's protocol, driven directly as a child process: what later tests of the core
// rely on it to do (the command-line checks, turns, scenarios, step lists, history, fault modes).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "json/json.h"
#include "support/fake_sidecar.h"

namespace {
namespace fake_sidecar_test {

using nlohmann::json;
using testing_support::FakeSidecar;
using testing_support::FakeSidecarChild;

// A line without `event` gives an empty name instead of being skipped, so comparing the list
// checks the number of lines as well as their order.
std::vector<std::string> event_names(const std::vector<json>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.value("event", ""));
    return names;
}

std::vector<json> of_event(const std::vector<json>& events, const std::string& name) {
    std::vector<json> found;
    for (const auto& e : events)
        if (e.value("event", "") == name) found.push_back(e);
    return found;
}

// Gives "level message" strings and drops other events, so an empty result means that nothing was
// logged in the lines passed in.
std::vector<std::string> log_messages(const std::vector<json>& events) {
    std::vector<std::string> messages;
    for (const auto& e : of_event(events, "log")) messages.push_back(e.value("level", "") + " " + e.value("message", ""));
    return messages;
}

// `nlohmann::json` keeps object keys sorted, so a command built here meets the ascending key order
// that the line form asks for, in whatever order a test adds fields.
json query(const std::string& id, const std::string& prompt) {
    return {{"cmd", "query"}, {"id", id}, {"prompt", prompt}};
}

// The text after "@fake " is either a scenario's name or, as here, a JSON array of steps.
std::string steps_prompt(const json& steps) { return "@fake " + steps.dump(); }

// Sends a marker command and reads everything up to its answer.
std::vector<json> until_marker(FakeSidecarChild& child, const std::string& marker) {
    // The answer closes the stretch of output that belongs to earlier commands, so a test can show
    // that nothing was said without waiting for a timeout. The expectation is non-fatal because
    // the function returns a value.
    EXPECT_TRUE(child.send({{"cmd", "fake_state"}, {"id", marker}}));
    return child.read_until("fake_state", marker);
}

// Indexing the null it returns for a block without a tool gives null again, so a wrong block fails
// the comparison instead of throwing.
json tool_of(const json& block) { return block.contains("tool") ? block["tool"] : json(); }

TEST(FakeSidecarContract, EachBreachOfTheLineFormGivesOneContractError) {
    struct Case {
        const char* what;
        std::string line;  // sent with a line feed
        std::vector<std::string> logs;
    };
    // The two cases beyond the BMP tell the orders apart: U+FF61 starts with byte EF and U+1F600
    // with F0, so UTF-8 puts U+FF61 first, while in UTF-16 the surrogate D83D sorts before FF61.
    const std::vector<Case> cases = {
        {"compact sorted line", R"({"cmd":"fake_state","id":"a b"})", {}},
        {"carriage return", "{\"bin\":\"b\",\"cmd\":\"set_bin\",\"provider\":\"x\"}\r", {"error contract: CR in set_bin"}},
        {"white space", R"({"bin":"b","cmd": "set_bin","provider":"x"})",
         {"error contract: white space outside a string in set_bin"}},
        {"unsorted keys", R"({"cmd":"set_bin","bin":"b","provider":"x"})",
         {"error contract: keys not strictly ascending in set_bin"}},
        {"unsorted nested keys", R"({"cmd":"set_preferences","dataDir":null,"preferences":{"b":1,"a":2}})",
         {"error contract: keys not strictly ascending in set_preferences"}},
        {"repeated key", R"({"bin":"b","cmd":"set_bin","cmd":"set_bin","provider":"x"})",
         {"error contract: keys not strictly ascending in set_bin"}},
        // Byte order, not JSON.parse's order (integer-like keys first) nor UTF-16 order.
        {"integer-like keys in byte order", R"({"1":0,"10":0,"2":0,"cmd":"set_preferences"})", {}},
        {"integer-like keys in numeric order", R"({"2":0,"10":0,"cmd":"set_preferences"})",
         {"error contract: keys not strictly ascending in set_preferences"}},
        {"keys beyond the BMP in UTF-8 order", "{\"cmd\":\"set_preferences\",\"\xEF\xBD\xA1\":1,\"\xF0\x9F\x98\x80\":2}", {}},
        {"keys beyond the BMP in UTF-16 order", "{\"cmd\":\"set_preferences\",\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2}",
         {"error contract: keys not strictly ascending in set_preferences"}},
        {"empty line", "", {"error contract: empty line in (no cmd)"}},
        {"not JSON", "{\"cmd\":", {"warn not JSON: {\"cmd\":"}},
    };
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written raw, because these lines must arrive with the very breach they show; a command
        // built as a JSON value would come out with its keys sorted.
        ASSERT_TRUE(child.write(c.line + "\n"));
        // A new id for each case keeps the markers apart. The first case is itself a `fake_state`
        // and is answered too, but `log_messages` drops that answer.
        const auto marker = "m" + std::to_string(++n);
        EXPECT_EQ(log_messages(until_marker(child, marker)), c.logs);
    }
    // Text after the last line feed at end of input.
    ASSERT_TRUE(child.write(R"({"cmd":"fake_state","id":"tail"})"));
    child.close_stdin();
    std::vector<std::string> tail;
    for (const auto& line : child.read_to_end()) tail.push_back(line);
    // The error is all that comes out: the unfinished line gets no `fake_state` answer, so it is
    // reported but not carried out.
    EXPECT_EQ(tail, (std::vector<std::string>{
                        R"({"event":"log","level":"error","message":"contract: no line feed in fake_state"})"}));
    // Every line is recorded byte for byte.
    const auto recorded = fake.record_lines();
    // Each case recorded its own line and then its marker, and the tail adds one: 12 cases give 25
    // lines. Case i is therefore at index 2 * i, and index 2 is the carriage return case, its CR
    // still in place.
    ASSERT_EQ(recorded.size(), 2 * cases.size() + 1);
    EXPECT_EQ(recorded[2], cases[1].line);
    EXPECT_EQ(recorded.back(), R"({"cmd":"fake_state","id":"tail"})");
}

TEST(FakeSidecarTurns, HelloOpensWithDefaultsAndClosesWithUsageUnderTheQueryId) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    ASSERT_TRUE(child.send(query("w1__C__q_1", "hi")));
    // Reading stops at the first `turn_close` with this id, so the list of names below is the
    // whole turn and an extra line anywhere in it would fail.
    const auto events = child.read_until("turn_close", "w1__C__q_1");
    EXPECT_EQ(event_names(events), (std::vector<std::string>{"turn_open", "invocation", "block", "turn_close"}));
    for (const auto& e : events) {
        EXPECT_EQ(e.value("id", ""), "w1__C__q_1");
        EXPECT_FALSE(e.contains("timestamp"));
    }
    // Compared as a whole object, so a field that is added or lost fails as well as a wrong value.
    EXPECT_EQ(events[0], (json{{"event", "turn_open"}, {"id", "w1__C__q_1"}, {"model", "fake-model"},
                              {"provider", "claude"}, {"sessionId", "fake-session-1"}}));
    EXPECT_EQ(events[1]["prompt"], (json{{"layers", json::array()}, {"text", "hi"}}));
    // `resume` is null because the query named no session, although `turn_open` already reports
    // the number newly given to it.
    EXPECT_EQ(events[1]["params"], (json{{"model", "fake-model"}, {"resume", nullptr}}));
    EXPECT_EQ(events[2], (json{{"block", "b1"}, {"event", "block"}, {"final", true}, {"id", "w1__C__q_1"},
                              {"kind", "text"}, {"text", "Hello from the fake sidecar."}}));
    EXPECT_EQ(events[3]["status"], "complete");
    EXPECT_EQ(events[3]["usage"], (json{{"contextTokens", 1200}, {"contextWindow", 200000}}));

    // The next query without a session id gets the next session number; an unknown prompt runs hello.
    ASSERT_TRUE(child.send(query("w1__C__q_2", "@fake no-such-scenario")));
    const auto second = child.read_until("turn_close", "w1__C__q_2");
    EXPECT_EQ(second[0]["sessionId"], "fake-session-2");
    EXPECT_EQ(second[2]["text"], "Hello from the fake sidecar.");

    // At end of input it exits 0 once its output is out.
    child.close_stdin();
    // Nothing may follow the last `turn_close`; end of input makes the fake leave without a
    // farewell line.
    EXPECT_TRUE(child.read_to_end().empty());
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    ASSERT_EQ(fake.start_lines().size(), 1u);
    const auto start = json::parse(fake.start_lines()[0]);
    // The pid the script recorded for itself is that of the child started here, so signals and the
    // exit status in other tests concern the script and no process in between.
    EXPECT_EQ(start["pid"], child.child().pid());
    EXPECT_EQ(start["argv"][1], fake.script().string());
}

TEST(FakeSidecarTurns, TheQueryShapesTheInvocationAndNoSecretIsEverEchoed) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    json q = query("w1__C__q_1", "Please fix the tests");
    q["provider"] = "tolvane";
    q["model"] = "m-1";
    q["sessionId"] = "s-1";
    q["permissionMode"] = "plan";
    q["contextSnapshot"] = "open file: a.cpp";
    q["memories"] = json::array({"Likes tests.", "Uses C++."});
    q["binding"] = {{"access", "own-key"}, {"credential", {{"apiKey", "sk-fake-123"}}}, {"harness", "mastra"}};
    q["localApiKey"] = "sk-fake-local-456";
    q["contextWindow"] = 64000;
    // The folder and the preference value travel in one command, so the state dump further down
    // can be checked for showing the first and hiding the second.
    ASSERT_TRUE(child.send({{"cmd", "set_preferences"}, {"dataDir", "/data/tolvane-local"},
                            {"preferences", {{"secretPref", "pref-value-789"}}}}));
    ASSERT_TRUE(child.send(q));
    const auto events = child.read_until("turn_close", "w1__C__q_1");
    EXPECT_EQ(events[0]["provider"], "tolvane");
    EXPECT_EQ(events[0]["model"], "m-1");
    EXPECT_EQ(events[0]["sessionId"], "s-1");
    // Context comes before the memories, whose two entries are joined by a line feed in one layer
    // with `kept` 2 and `dropped` 0.
    const json layers = json::array({{{"body", "open file: a.cpp"}, {"kind", "context"}},
                                     {{"body", "Likes tests.\nUses C++."}, {"dropped", 0}, {"kind", "memories"}, {"kept", 2}}});
    EXPECT_EQ(events[1]["prompt"], (json{{"layers", layers}, {"text", "Please fix the tests"}}));
    // A session id in the query is used twice: as the session of the turn and as the one to
    // resume.
    EXPECT_EQ(events[1]["params"], (json{{"model", "m-1"}, {"resume", "s-1"}}));
    EXPECT_EQ(events[1]["permissionMode"], "plan");
    EXPECT_EQ(events[1]["access"], "own-key");
    EXPECT_EQ(events.back()["usage"]["contextWindow"], 64000);

    // A breached line, a line that is not JSON and the state dump mention no secret either.
    ASSERT_TRUE(child.write(R"({"binding":{"credential":{"apiKey":"sk-fake-123"}},"cmd":"query","id":"w1__C__q_2", "localApiKey":"sk-fake-local-456"})"
                            "\n"));
    // Cut off before its last brace, so it cannot be parsed. The warning for such a line can quote
    // it, as `{"cmd":` is quoted in the contract test, which makes it a path by which a key could
    // come out.
    ASSERT_TRUE(child.write(R"({"binding":{"credential":{"apiKey":"sk-fake-123"}},"cmd":"query")" "\n"));
    ASSERT_TRUE(child.send({{"cmd", "fake_state"}, {"id", "state"}}));
    ASSERT_TRUE(child.send({{"cmd", "unknown_thing"}, {"localApiKey", "sk-fake-local-456"}}));
    child.close_stdin();
    const auto rest = child.read_to_end();
    const auto err = child.read_stderr_to_end();
    // Standard error is searched together with the output, since a secret printed there would
    // count just as much.
    std::string all = err;
    for (const auto& e : events) all += e.dump() + "\n";
    for (const auto& line : rest) all += line + "\n";
    // These three finds prove that the breached line, the broken line and the state dump did
    // produce output; without them the search for secrets could pass on silence.
    EXPECT_NE(all.find("contract: white space outside a string in query"), std::string::npos) << all;
    EXPECT_NE(all.find("not JSON: "), std::string::npos) << all;
    EXPECT_NE(all.find(R"("dataDir":"/data/tolvane-local")"), std::string::npos) << all;
    // The field names `credential` and `localApiKey` are searched for as well as the values, so
    // not even an emptied field may be echoed.
    for (const char* secret : {"sk-fake-123", "sk-fake-local-456", "pref-value-789", "credential", "localApiKey"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
    }
}

TEST(FakeSidecarScenarios, AskPermissionWaitsForTheAnswerAndFollowsTheDecision) {
    struct Case {
        std::string decision;
        std::string status;
    };
    // Each decision gets a new fake, so the request id is "ask-1" both times and no answer can
    // leak from one case into the other.
    for (const auto& c : std::vector<Case>{{"allow", "ok"}, {"deny", "denied"}}) {
        SCOPED_TRACE(c.decision);
        FakeSidecar fake;
        FakeSidecarChild child(fake);
        ASSERT_TRUE(child.send(query("w1__C__q_1", "@fake ask-permission")));
        const auto asked = child.read_until("ask");
        const auto& ask = asked.back();
        EXPECT_EQ(ask["block"], "t1");
        EXPECT_EQ(ask["kind"], "permission");
        EXPECT_EQ(ask["payload"], (json{{"grantKey", "Bash(ls:*)"}, {"input", {{"command", "ls"}}}, {"toolName", "Bash"}}));
        const std::string request = ask.value("requestId", "");
        EXPECT_EQ(request, "ask-1");
        // The marker is answered while the turn is still waiting, which shows that an open ask
        // does not stop the fake from reading commands.
        const auto waiting = until_marker(child, "s");
        EXPECT_EQ(waiting.back()["waiting"], json::array({request}));
        EXPECT_EQ(waiting.back()["running"], json::array({"w1__C__q_1"}));

        // An answer under another id changes nothing; the right one resumes the turn.
        ASSERT_TRUE(child.send({{"answers", nullptr}, {"cmd", "answer"}, {"decision", "allow"}, {"requestId", "ask-9"}}));
        // The answer to "ask-9" before this one says "allow" in both cases, so if it were taken
        // for the open ask, the "deny" case would end with status "ok".
        ASSERT_TRUE(child.send({{"answers", nullptr}, {"cmd", "answer"}, {"decision", c.decision}, {"provider", "claude"},
                                {"requestId", request}}));
        const auto rest = child.read_until("turn_close", "w1__C__q_1");
        // The list starts right after the marker, so it also shows that the answer to "ask-9"
        // produced no line, not even a warning.
        ASSERT_EQ(event_names(rest), (std::vector<std::string>{"block", "block", "turn_close"}));
        EXPECT_EQ(tool_of(rest[0])["status"], c.status);
        EXPECT_EQ(rest[0]["final"], true);
        if (c.status == "denied") {
            EXPECT_EQ(tool_of(rest[0])["error"], "Denied");
        }
        EXPECT_EQ(rest[1]["text"], "After the ask.");
        EXPECT_EQ(rest[2]["status"], "complete");
    }
}

TEST(FakeSidecarScenarios, AbortOfAHangingTurnDeniesItsRunningToolAndClosesAborted) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    ASSERT_TRUE(child.send(query("w1__C__q_3", "@fake hang")));
    // The hanging turn stops after this block, so there is no `turn_close` to wait for until the
    // abort is sent.
    const auto started = child.read_until("block");
    EXPECT_EQ(tool_of(started.back())["status"], "run");
    // An abort for another query of the conversation does nothing.
    ASSERT_TRUE(child.send({{"cmd", "abort"}, {"id", "w1__C__q_0"}}));
    // The marker comes after the abort in the input, so a turn still listed as running here has
    // outlived it.
    EXPECT_EQ(until_marker(child, "s").back()["running"], json::array({"w1__C__q_3"}));
    ASSERT_TRUE(child.send({{"cmd", "abort"}, {"id", "w1__C__q_3"}}));
    const auto ended = child.read_until("turn_close");
    ASSERT_EQ(event_names(ended), (std::vector<std::string>{"block", "turn_close"}));
    EXPECT_EQ(ended[0]["block"], "t1");
    EXPECT_EQ(ended[0]["final"], true);
    // An interrupted tool shares the status "denied" with a refused permission; only the error
    // text, "Interrupted" against "Denied", tells them apart.
    EXPECT_EQ(tool_of(ended[0]), (json{{"error", "Interrupted"}, {"name", "Bash"}, {"status", "denied"}}));
    EXPECT_EQ(ended[1]["status"], "aborted");
    EXPECT_EQ(ended[1]["id"], "w1__C__q_3");
    // Once the turn is closed it must also leave the `running` list, not merely have written its
    // last line.
    EXPECT_EQ(until_marker(child, "s2").back()["running"], json::array());
}

TEST(FakeSidecarScenarios, AToolCallIsSettledOnlyByItsOwnWindow) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    ASSERT_TRUE(child.send(query("w1__conv-7__q_1", "@fake tool-call")));
    const auto call = child.read_until("tool_call").back();
    // Window and conversation come from the query's id: "w1__conv-7__q_1" gives the call id
    // "w1__conv-7__tool" and the conversation "conv-7".
    EXPECT_EQ(call["id"], "w1__conv-7__tool");
    EXPECT_EQ(call["conversationId"], "conv-7");
    EXPECT_EQ(call["toolName"], "list_sessions");
    EXPECT_EQ(call["input"], json::object());
    const std::string request = call.value("requestId", "");
    ASSERT_FALSE(request.empty());

    const json result = {{"sessions", json::array({"a"})}};
    // Three results that must not settle the call: a good one from window "w2", a plain string
    // from the right window, and one with an empty request id.
    ASSERT_TRUE(child.send({{"cmd", "tool_result"}, {"requestId", request}, {"result", result}, {"window", "w2"}}));
    ASSERT_TRUE(child.send({{"cmd", "tool_result"}, {"requestId", request}, {"result", "text"}, {"window", "w1"}}));
    ASSERT_TRUE(child.send({{"cmd", "tool_result"}, {"requestId", ""}, {"result", result}, {"window", "w1"}}));
    const auto refused = until_marker(child, "s");
    // The right request id from the wrong window is reported as an unknown request, the window
    // being part of what identifies a call.
    EXPECT_EQ(log_messages(refused), (std::vector<std::string>{"warn tool_result for unknown request " + request,
                                                               "warn tool_result refused: result is not an object or array",
                                                               "warn tool_result refused: empty requestId"}));
    // After three refusals the call is still open, so the good result that follows is what ends
    // the wait.
    EXPECT_EQ(refused.back()["waiting"], json::array({request}));

    ASSERT_TRUE(child.send({{"cmd", "tool_result"}, {"requestId", request}, {"result", result}, {"window", "w1"}}));
    const auto rest = child.read_until("turn_close");
    ASSERT_EQ(event_names(rest), (std::vector<std::string>{"block", "turn_close"}));
    // The result is put into the text as compact JSON, so the turn shows what the fake received.
    EXPECT_EQ(rest[0]["text"], std::string("Tool answered: ") + R"({"sessions":["a"]})");
    EXPECT_EQ(rest[1]["status"], "complete");
}

TEST(FakeSidecarScenarios, Stream5000SendsFiftyDeltasOfAHundredBytesThenAnEmptyFinalOne) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    ASSERT_TRUE(child.send(query("w1__C__q_1", "@fake stream5000")));
    const auto events = child.read_until("turn_close");
    const auto blocks = of_event(events, "block");
    // 50 pieces of 100 bytes make the 5000 bytes, and the closing block makes 51.
    ASSERT_EQ(blocks.size(), 51u);
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(blocks[i]["text"].get<std::string>().size(), 100u);
        EXPECT_EQ(blocks[i]["delta"], true);
        EXPECT_EQ(blocks[i]["final"], false);
    }
    // The last block is a delta with empty text: a reader that appends deltas keeps its 5000
    // bytes, while one that replaced the text by the final block would lose them.
    EXPECT_EQ(blocks[50], (json{{"block", "b1"}, {"delta", true}, {"event", "block"}, {"final", true}, {"id", "w1__C__q_1"},
                               {"kind", "text"}, {"text", ""}}));
}

TEST(FakeSidecarScenarios, ToolRunOkSendsAThreeHundredKilobyteInput) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    ASSERT_TRUE(child.send(query("w1__C__q_1", "@fake tool-run-ok")));
    const auto events = child.read_until("turn_close");
    EXPECT_EQ(event_names(events), (std::vector<std::string>{"turn_open", "invocation", "block", "block", "output", "block",
                                                             "turn_close"}));
    // The size is that of the input in compact JSON, not of one string inside it. The leading `::`
    // picks the project's `json` namespace, because plain `json` is the nlohmann type here.
    EXPECT_EQ(::json::compact(tool_of(events[2])["input"]).size(), 300000u);
    EXPECT_EQ(events[2]["final"], false);
    // The whole object is compared: the finished tool carries name and status and does not send
    // the large input a second time.
    EXPECT_EQ(tool_of(events[3]), (json{{"name", "Bash"}, {"status", "ok"}}));
    EXPECT_EQ(events[4]["text"], "done");
    EXPECT_EQ(events[4]["block"], "t1");
    EXPECT_EQ(events[5]["text"], "Ran the tool.");
}

TEST(FakeSidecarStepLists, StepsRunInOrderWithNothingAutomatic) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    // A step list writes what its steps say and no more: no `invocation` line appears, unlike in
    // the built-in scenarios. `sleep` and the two stderr steps add nothing to standard output.
    const json steps = json::array({
        {{"open", {{"provider", "gemini"}}}},
        {{"tool", {{"inputBytes", 100}}}},
        {{"raw", "not json at all"}},
        {{"b64", "/wo="}},  // 0xFF and a line feed
        {{"emit", {{"event", "note"}, {"reason", "compacted"}}}},
        {{"emit", {{"event", "note"}, {"id", "other__X"}, {"reason", "mode_unavailable"}}}},
        {{"sleep", 20}},
        {{"stream", {{"block", "k1"}, {"bytes", 250}, {"chunk", 100}, {"kind", "thinking"}}}},
        {{"stderr", "step list stderr"}},
        {{"stderrB64", "/wo="}},
        {{"close", {{"status", "failed"}, {"usage", nullptr}}}},
        {{"exit", 3}},
    });
    ASSERT_TRUE(child.send(query("w1__C__q_1", steps_prompt(steps))));
    const auto lines = child.read_to_end();
    // One line each for open, tool, raw, b64, the two emits and close makes 7; the stream adds 4,
    // since 250 bytes in chunks of 100 are 100, 100 and 50 and a final block follows.
    ASSERT_EQ(lines.size(), 11u);
    auto at = [&](std::size_t i) { return json::parse(lines[i]); };
    EXPECT_EQ(at(0)["event"], "turn_open");
    EXPECT_EQ(at(0)["provider"], "gemini");
    EXPECT_EQ(::json::compact(tool_of(at(1))["input"]).size(), 100u);
    EXPECT_EQ(tool_of(at(1))["status"], "run");
    EXPECT_EQ(at(1)["final"], false);
    EXPECT_EQ(lines[2], "not json at all");
    EXPECT_EQ(lines[3], "\xFF");
    EXPECT_EQ(at(4), (json{{"event", "note"}, {"id", "w1__C__q_1"}, {"reason", "compacted"}}));
    // An emitted event gets the query's id only if it names none; its own id is left as it is,
    // which lets a test send an event for another conversation.
    EXPECT_EQ(at(5)["id"], "other__X");
    EXPECT_EQ(at(6)["text"].get<std::string>().size(), 100u);
    EXPECT_EQ(at(7)["text"].get<std::string>().size(), 100u);
    EXPECT_EQ(at(8)["text"].get<std::string>().size(), 50u);
    EXPECT_EQ(at(9)["final"], true);
    EXPECT_EQ(at(9)["kind"], "thinking");
    EXPECT_EQ(at(10)["status"], "failed");
    EXPECT_TRUE(at(10)["usage"].is_null());
    // Standard error is a separate stream, so its two steps are checked together, in step order,
    // and their place among the output lines is not.
    EXPECT_EQ(child.read_stderr_to_end(), "step list stderr\n\xFF\n");
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3);
}

// The oversize shapes, here small: a text block of exactly the bytes asked (written in pieces of
// 1 MiB), and a line without a line feed that a later step ends; another turn's line never lands
// inside either.
TEST(FakeSidecarStepLists, BigTextAndAnUnendedLineAreWrittenWholeAndInOrder) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    // Three full pieces of 1 MiB and a rest of 5 bytes, 3145733 in all, so that both the joins
    // between pieces and a short last piece are tried.
    const std::size_t big = (3u << 20) + 5;
    const json steps = json::array({
        {{"open", json::object()}},
        {{"bigText", {{"block", "b1"}, {"bytes", big}}}},
        {{"unendedLine", {{"bytes", 10}}}},
        {{"unendedLine", {{"bytes", 5}}}},
        {{"raw", "!"}},
        {{"close", json::object()}},
        {{"exit", 0}},
    });
    ASSERT_TRUE(child.send(query("w1__C__q_1", steps_prompt(steps))));
    // Sent while the first turn is under way, so its lines compete with the long block and the
    // unended line for the same output.
    ASSERT_TRUE(child.send(query("w1__C__q_2", "@fake hello")));
    const auto lines = child.read_to_end();
    // The first turn accounts for four lines: open, the big block, the joined line and close. How
    // many the second adds is left open, as the first turn's `exit` step ends the process.
    ASSERT_GE(lines.size(), 4u);
    const json block = json::parse(lines[1]);
    EXPECT_EQ(block["event"], "block");
    EXPECT_EQ(block["id"], "w1__C__q_1");
    EXPECT_EQ(block["block"], "b1");
    EXPECT_EQ(block["final"], true);
    EXPECT_EQ(block["text"].get<std::string>(), std::string(big, 'x'));
    // The two unended pieces give 10 + 5 letters, and the `raw` step adds "!" and the line feed
    // that ends the line.
    EXPECT_EQ(lines[2], std::string(15, 'x') + "!");
    // The other turn's lines are whole lines of their own.
    for (const auto& line : lines) {
        // This line is made of bare letters and is the one that is not meant to be JSON; a
        // fragment of the other turn mixed into any line would fail the check below.
        if (line == lines[2]) continue;
        EXPECT_TRUE(json::accept(line)) << line.substr(0, 80);
    }
}

TEST(FakeSidecarStepLists, CloseStdinMakesTheNextWriteFailAndTheTurnRunsOn) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    const json steps = json::array({{{"open", json::object()}},
                                    {{"closeStdin", true}},
                                    {{"emit", {{"event", "log"}, {"level", "info"}, {"message", "stdin closed"}}}},
                                    {{"sleep", 50}},
                                    {{"close", json::object()}}});
    ASSERT_TRUE(child.send(query("w1__C__q_1", steps_prompt(steps))));
    // The log line is emitted after the `closeStdin` step, so waiting for it keeps the writes
    // below from starting too early.
    child.read_until("log");
    bool failed = false;
    // Stops at the first write that fails; the limit of 100 keeps the test from looping for good
    // if the input is still open.
    for (int i = 0; i < 100 && !failed; ++i) failed = !child.write(R"({"cmd":"fake_state","id":"s"})" "\n");
    EXPECT_TRUE(failed) << "writes after closeStdin should fail with EPIPE";
    EXPECT_EQ(child.read_until("turn_close").back()["status"], "complete");
    // Not ended by its own close of stdin: it runs until killed.
    EXPECT_FALSE(child.child().try_wait());
}

TEST(FakeSidecarHistory, ConfiguredExchangesReplayWithTheRequestIdThenReplayDone) {
    FakeSidecar fake;
    // The history is set before the child starts. The first exchange has a timestamp and the
    // second a null one, and the second also carries a settled ask.
    fake.set_history({{"s-1",
                       json::array({{{"request", "First"}, {"response", "One"}, {"timestamp", 1000}, {"uuid", "u-1"}},
                                    {{"request", "Second"},
                                     {"response", "Two"},
                                     {"timestamp", nullptr},
                                     {"uuid", "u-2"},
                                     {"ask",
                                      {{"kind", "question"},
                                       {"payload", {{"questions", json::array()}}},
                                       {"resolved", {{"answers", json::object()}, {"decision", "cancelled"}}}}}}})}});
    FakeSidecarChild child(fake);
    ASSERT_TRUE(child.send({{"cmd", "history"}, {"id", "w1__C"}, {"provider", "openai"}, {"sessionId", "s-1"}, {"workingDir", "/tmp"}}));
    const auto events = child.read_until("replay_done");
    // A plain exchange replays as four events. The one with an ask has six: a second block,
    // holding the tool, and the `ask` itself come before its `turn_close`.
    EXPECT_EQ(event_names(events), (std::vector<std::string>{"request", "turn_open", "block", "turn_close", "request",
                                                             "turn_open", "block", "block", "ask", "turn_close",
                                                             "replay_done"}));
    // Replayed lines carry the id of the `history` command, "w1__C", with no query part, since no
    // query is running.
    for (const auto& e : events) EXPECT_EQ(e["id"], "w1__C");
    EXPECT_EQ(events[0], (json{{"event", "request"}, {"id", "w1__C"}, {"replay", true}, {"text", "First"},
                              {"timestamp", 1000}, {"uuid", "u-1"}}));
    EXPECT_EQ(events[1], (json{{"event", "turn_open"}, {"id", "w1__C"}, {"provider", "openai"}, {"replay", true},
                              {"sessionId", "s-1"}, {"timestamp", 1000}}));
    EXPECT_EQ(events[2]["text"], "One");
    EXPECT_EQ(events[2]["final"], true);
    EXPECT_EQ(events[3], (json{{"event", "turn_close"}, {"id", "w1__C"}, {"status", "complete"}, {"timestamp", 1000},
                              {"uuid", "u-1"}}));
    // A null timestamp is left out of the replayed lines rather than sent as null; events 4, 5 and
    // 9 all belong to the second exchange.
    EXPECT_FALSE(events[4].contains("timestamp"));
    EXPECT_FALSE(events[5].contains("timestamp"));
    EXPECT_EQ(tool_of(events[7])["status"], "ok");
    EXPECT_EQ(events[8]["resolved"]["decision"], "cancelled");
    // The ask was settled long before the replay, so it shows its decision and offers no request
    // id to answer.
    EXPECT_FALSE(events[8].contains("requestId"));
    EXPECT_FALSE(events[9].contains("timestamp"));

    // Without a session id: only the end marker.
    ASSERT_TRUE(child.send({{"cmd", "history"}, {"id", "w1__D"}}));
    EXPECT_EQ(child.read_until("replay_done").size(), 1u);
}

TEST(FakeSidecarHistory, FinishedTurnsAreRememberedPerSession) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    json q = query("w1__C__q_1", "Say hello");
    // The session is named by the test so that the later `history` command can ask for the same
    // one; nothing is configured with `set_history` here.
    q["sessionId"] = "live-1";
    ASSERT_TRUE(child.send(q));
    child.read_until("turn_close");
    ASSERT_TRUE(child.send({{"cmd", "history"}, {"id", "w1__C"}, {"sessionId", "live-1"}}));
    const auto events = child.read_until("replay_done");
    ASSERT_EQ(event_names(events), (std::vector<std::string>{"request", "turn_open", "block", "turn_close", "replay_done"}));
    EXPECT_EQ(events[0]["text"], "Say hello");
    EXPECT_EQ(events[2]["text"], "Hello from the fake sidecar.");
    // The id is made by the fake, so its value is not known beforehand; what counts is that
    // request and close of one exchange share it.
    EXPECT_EQ(events[0]["uuid"], events[3]["uuid"]);
}

TEST(FakeSidecarHistory, CutReplayAfterExitsWithoutReplayDone) {
    FakeSidecar fake;
    const json exchange = {{"request", "Q"}, {"response", "A"}, {"timestamp", 5}, {"uuid", "u"}};
    // Three equal exchanges would replay as twelve events and a `replay_done`; with the cut after
    // one, the first four are all that may come.
    fake.set_history({{"s-1", json::array({exchange, exchange, exchange})}});
    fake.set_cut_replay_after(1);
    FakeSidecarChild child(fake);
    ASSERT_TRUE(child.send({{"cmd", "history"}, {"id", "w1__C"}, {"sessionId", "s-1"}}));
    std::vector<std::string> names;
    for (const auto& line : child.read_to_end()) names.push_back(json::parse(line).value("event", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"request", "turn_open", "block", "turn_close"}));
    const auto status = child.wait();
    ASSERT_TRUE(status);
    // The exit status is 0 as after a normal end, so only the missing `replay_done` tells a reader
    // that the history was cut.
    EXPECT_EQ(status->code, 0);
}

TEST(FakeSidecarFaults, StartFaultModes) {
    {
        SCOPED_TRACE("crash");
        FakeSidecar fake;
        fake.set_start("crash");
        FakeSidecarChild child(fake);
        EXPECT_EQ(child.read_stderr_to_end(), "Error: fake start failure\n");
        EXPECT_TRUE(child.read_to_end().empty());
        const auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 1);
        // The launch is recorded even though the start fails, so tests can count attempts to start
        // a sidecar that crashes.
        EXPECT_EQ(fake.start_lines().size(), 1u);
    }
    {
        SCOPED_TRACE("silent-exit");
        FakeSidecar fake;
        fake.set_start("silent-exit");
        FakeSidecarChild child(fake);
        EXPECT_TRUE(child.read_to_end().empty());
        EXPECT_EQ(child.read_stderr_to_end(), "");
        const auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }
    {
        SCOPED_TRACE("stderr-binary");
        FakeSidecar fake;
        fake.set_start("stderr-binary");
        FakeSidecarChild child(fake);
        // Unlike the two modes above, this one works normally apart from its standard error, so a
        // full turn must still complete.
        ASSERT_TRUE(child.send(query("w1__C__q_1", "hi")));
        EXPECT_EQ(child.read_until("turn_close").back()["status"], "complete");
        child.close_stdin();
        const auto err = child.read_stderr_to_end();
        // The first line feed is also the last byte, so there is exactly one line. An empty text
        // would pass this as well, because both sides would be `npos`; the search for 0xFF below
        // rules that out.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_NE(err.find('\xFF'), std::string::npos);
        const auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }
}

TEST(FakeSidecarFaults, IgnoreEofRunsOnAfterEndOfInput) {
    FakeSidecar fake;
    fake.set_start("ignore-eof");
    FakeSidecarChild child(fake);
    ASSERT_TRUE(child.send({{"cmd", "fake_state"}, {"id", "s"}}));
    // Waiting for an answer makes sure the fake is up and reading before its input is closed;
    // otherwise a slow start could look like ignoring the end.
    child.read_until("fake_state");
    child.close_stdin();
    // The timed wait gives no status while the child is alive. The mode has no end of its own
    // here, hence the kill that follows.
    EXPECT_FALSE(child.wait(std::chrono::milliseconds(1500))) << "it ended at end of input";
    ASSERT_TRUE(child.child().kill(9));
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, 9);
}

TEST(FakeSidecarFaults, NoReadLeavesTheCoresWritesInThePipe) {
    FakeSidecar fake;
    fake.set_start("no-read");
    FakeSidecarChild child(fake);
    // Without this wait the pipe could fill up merely because the script has not started yet, and
    // the test would prove nothing about the mode.
    ASSERT_TRUE(fake.wait_for_start_lines(1));
    // Nobody reads: a non-blocking writer finds the pipe full, and even `shutdown` stays unread.
    ASSERT_TRUE(child.send({{"cmd", "shutdown"}}));
    const int fd = child.child().stdin_fd();
    // With a blocking descriptor the write that finds the pipe full would hang the test, since no
    // reader will ever make room.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    const std::string chunk(65536, ' ');
    bool full = false;
    // At most 4096 chunks of 64 KiB, 256 MiB, are tried, so a fake that did read would end the
    // loop with `full` still false. A partial write counts as progress and the loop goes on.
    for (int i = 0; i < 4096 && !full; ++i) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EAGAIN) full = true;
        // Any other error, such as EPIPE from a child that has died, ends the loop without setting
        // `full`, so it is not mistaken for a full pipe.
        if (n < 0 && errno != EAGAIN) break;
    }
    EXPECT_TRUE(full);
    EXPECT_FALSE(child.child().try_wait());
    // The fake records the lines it reads, so an empty record confirms that `shutdown` never left
    // the pipe.
    EXPECT_TRUE(fake.record_lines().empty());
}

TEST(FakeSidecarScenarios, CrashStderrAndHoldStderrOrStdout) {
    {
        FakeSidecar fake;
        FakeSidecarChild child(fake);
        ASSERT_TRUE(child.send(query("w1__C__q_1", "@fake crash-stderr")));
        EXPECT_EQ(child.read_stderr_to_end(),
                  "Error: fake crash in /home/someone/project/file.js:12\n    at run (file:///srv/fake.mjs:1:1)\n");
        const auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 1);
    }
    {
        // The fake ends while a grandchild still holds its stderr open.
        FakeSidecar fake;
        FakeSidecarChild child(fake);
        ASSERT_TRUE(child.send(query("w1__C__q_1", "@fake hold-stderr")));
        const auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 1);
        // With no time to wait, `poll` returns 0 only if there is neither data nor a hang-up. Had
        // the last writer closed the pipe, POLLHUP would make it 1, so some process still holds
        // it.
        pollfd p{child.child().stderr_fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "stderr ended with the fake";
    }
    {
        // The same with stdout; the grandchild is recorded, and killed with the fake's folder.
        FakeSidecar fake;
        FakeSidecarChild child(fake);
        ASSERT_TRUE(child.send(query("w1__C__q_1", R"(@fake [{"holdStdout":60000},{"exit":1}])")));
        const auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 1);
        // The holder would sleep for 60 seconds, far longer than the test; its recorded pid is
        // what makes it possible to end it early.
        EXPECT_EQ(fake.holder_pids().size(), 1u);
        pollfd p{child.child().stdout_fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "stdout ended with the fake";
    }
}

TEST(FakeSidecarCommands, EachCommandAnswersWithItsReplyShape) {
    FakeSidecar fake;
    // One provider has a list and the other is told to fail, so the same command can be checked
    // for both outcomes.
    fake.set_connectors({{"claude", json::array({{{"name", "drive"}}})}, {"openai", "fail"}});
    fake.set_sandbox({{"available", true}, {"backend", "bwrap"}});
    FakeSidecarChild child(fake);
    struct Case {
        json command;
        // The event that ends the reply, also on failure: a failed `summarize` writes
        // `summary_error` and then a `summary` with empty fields, so reading has to go on to the
        // second.
        std::string last_event;
        std::vector<json> expected;  // every line up to the last event
    };
    // A working folder that does not exist makes the listing fail, while "/" gives an empty list.
    const std::string missing = (fake.resource_dir() / "no-such-folder").string();
    // In the conflict case the resolved text is "x", then ours "o", then theirs "t"; the base "b"
    // is dropped. The entry with an empty path and the bare 3 are skipped without an error. The
    // tab name keeps the first five words, with runs of white space made one space.
    const std::vector<Case> cases = {
        {{{"bin", ""}, {"cmd", "set_bin"}, {"provider", "tolvane"}},
         "log",
         {{{"event", "log"}, {"level", "warn"}, {"message", "set_bin refused: empty bin for tolvane"}}}},
        {{{"cmd", "nonsense"}}, "log", {{{"event", "log"}, {"level", "warn"}, {"message", "unknown command nonsense"}}}},
        {{{"cmd", "list_sessions"}, {"id", "w1__sessions_claude"}, {"provider", "claude"}, {"requestId", "r"}, {"workingDir", missing}},
         "list_sessions_error",
         {{{"error", "fake listing failed"}, {"event", "list_sessions_error"}, {"id", "w1__sessions_claude"}, {"requestId", "r"}}}},
        {{{"cmd", "list_sessions"}, {"id", "w1__sessions_claude"}, {"requestId", "r"}, {"workingDir", "/"}},
         "list_sessions",
         {{{"event", "list_sessions"}, {"id", "w1__sessions_claude"}, {"provider", "claude"}, {"requestId", "r"},
           {"sessions", json::array()}}}},
        {{{"cmd", "mcp_reconnect"}, {"id", "w1__mcp_auth_claude"}, {"provider", "claude"}, {"serverName", "fail-one"}, {"workingDir", "/w"}},
         "mcp_auth",
         {{{"event", "mcp_auth"}, {"id", "w1__mcp_auth_claude"}, {"message", "fake reconnect failed"}, {"outcome", "failed"},
           {"provider", "claude"}, {"serverName", "fail-one"}, {"workingDir", "/w"}}}},
        {{{"cmd", "sandbox_status"}, {"id", "w1__sandbox_status"}},
         "sandbox_status",
         {{{"available", true}, {"backend", "bwrap"}, {"event", "sandbox_status"}, {"id", "w1__sandbox_status"}}}},
        {{{"cmd", "tab_name"}, {"id", "t"}, {"prompt", "  one two\tthree four five six"}},
         "tab_name",
         {{{"event", "tab_name"}, {"id", "t"}, {"name", "one two three four five"}}}},
        {{{"cmd", "tab_name"}, {"id", "t"}, {"prompt", "x @fake empty"}}, "tab_name", {{{"event", "tab_name"}, {"id", "t"}, {"name", ""}}}},
        {{{"cmd", "extract_memories"}, {"id", "m"}, {"prompt", "p"}},
         "memory_facts",
         {{{"event", "memory_facts"}, {"facts", json::array({"The user likes tests."})}, {"id", "m"}}}},
        {{{"cmd", "summarize_activity"}, {"entryId", "e"}, {"id", "a"}, {"prompt", "p"}},
         "activity_why",
         {{{"answer", json::object()}, {"entryId", "e"}, {"event", "activity_why"}, {"id", "a"}, {"model", "fake-model"}}}},
        {{{"checkpointId", "abc12345"}, {"cmd", "summarize"}, {"files", json::array({"a.txt", "b.txt"})}, {"id", "w1__summarize"},
          {"userPrompt", "Fix the parser bug now please"}},
         "summary",
         {{{"checkpointId", "abc12345"}, {"description", "Changed a.txt, b.txt"}, {"event", "summary"}, {"id", "w1__summarize"},
           {"name", "Fix the parser bug now"}}}},
        {{{"cmd", "summarize"}, {"id", "w1__summarize"}, {"userPrompt", "@fake fail"}},
         "summary",
         {{{"error", "fake summary failed"}, {"event", "summary_error"}, {"id", "w1__summarize"}},
          {{"checkpointId", ""}, {"description", ""}, {"event", "summary"}, {"id", "w1__summarize"}, {"name", ""}}}},
        {{{"cmd", "resolve_conflict"},
          {"files", json::array({{{"conflicted", "x\n<<<<<<< ours\no\n||||||| base\nb\n=======\nt\n>>>>>>> theirs\n"}, {"path", "a.txt"}},
                                 {{"conflicted", "y"}, {"path", ""}},
                                 3})},
          {"id", "c"}},
         "conflict_resolution",
         {{{"event", "conflict_resolution"}, {"id", "c"},
           {"resolutions", json::array({{{"path", "a.txt"}, {"resolved", "x\no\nt\n"}, {"summary", "Kept both versions"}}})}}}},
        {{{"cmd", "resolve_conflict"}, {"files", json::array({{{"conflicted", "@fake fail"}, {"path", "a.txt"}}})}, {"id", "c"}},
         "conflict_resolution",
         {{{"error", "fake resolution failed"}, {"event", "conflict_resolution_error"}, {"id", "c"}},
          {{"event", "conflict_resolution"}, {"id", "c"}, {"resolutions", json::array()}}}},
        {{{"cmd", "connectors_refresh"}, {"id", "w1__connectors_openai"}, {"maxAgeMs", 0}, {"provider", "openai"}, {"workspaceDir", "/w"}},
         "supported_commands",
         {{{"claudeaiCount", 0}, {"count", 0}, {"event", "connectors_read"}, {"id", "w1__connectors_openai"}, {"ms", 0}, {"outcome", "failed"},
           {"provider", "openai"}, {"workspaceDir", "/w"}},
          {{"commands", json::array({"/help"})}, {"event", "supported_commands"}, {"id", "w1__connectors_openai"}, {"provider", "openai"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.dump());
        ASSERT_TRUE(child.send(c.command));
        // All cases share one child, so a surplus line left over by one case would turn up at the
        // front of the next one's reply and fail it there.
        EXPECT_EQ(child.read_until(c.last_event), c.expected);
    }
    // Failures on purpose.
    ASSERT_TRUE(child.send({{"cmd", "extract_memories"}, {"id", "m"}, {"prompt", "@fake fail"}}));
    EXPECT_TRUE(child.read_until("memory_facts_error").back().contains("error"));
    ASSERT_TRUE(child.send({{"cmd", "summarize_activity"}, {"entryId", "e"}, {"id", "a"}, {"prompt", "@fake fail"}}));
    EXPECT_TRUE(child.read_until("activity_why_error").back().contains("error"));

    // Connectors: a new list is announced, then a young read is held (and announced again).
    const json refresh = {{"cmd", "connectors_refresh"}, {"id", "w1__connectors_claude"}, {"maxAgeMs", 600000},
                          {"provider", "claude"}, {"workspaceDir", "/w"}};
    // `maxAgeMs` is ten minutes. The first command finds nothing read yet for this provider and
    // reads; the same command sent again at once finds that read young enough and reports "held".
    ASSERT_TRUE(child.send(refresh));
    auto first = child.read_until("supported_commands");
    ASSERT_EQ(event_names(first), (std::vector<std::string>{"connectors_changed", "connectors_read", "supported_commands"}));
    // The announcement has no command id, unlike the `connectors_read` line that follows it.
    EXPECT_FALSE(first[0].contains("id"));
    EXPECT_EQ(first[0]["connectors"], json::array({{{"name", "drive"}}}));
    EXPECT_EQ(first[1]["outcome"], "ok");
    EXPECT_EQ(first[1]["count"], 1);
    ASSERT_TRUE(child.send(refresh));
    auto second = child.read_until("supported_commands");
    ASSERT_EQ(event_names(second), (std::vector<std::string>{"connectors_changed", "connectors_read", "supported_commands"}));
    EXPECT_EQ(second[1]["outcome"], "held");
    EXPECT_EQ(second[1]["ms"], 0);

    // set_bin and set_preferences show in the state; shutdown ends it with 0.
    ASSERT_TRUE(child.send({{"bin", "/bin/claude"}, {"cmd", "set_bin"}, {"provider", "claude"}}));
    ASSERT_TRUE(child.send({{"cmd", "set_preferences"}, {"dataDir", nullptr}, {"preferences", json::object()}}));
    const auto state = until_marker(child, "s").back();
    // Only the provider set just now is listed: the refused empty `bin` for "tolvane" at the start
    // of the cases left no entry behind.
    EXPECT_EQ(state["bins"], (json{{"claude", "/bin/claude"}}));
    EXPECT_TRUE(state["dataDir"].is_null());
    ASSERT_TRUE(child.send({{"cmd", "shutdown"}}));
    EXPECT_TRUE(child.read_to_end().empty());
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST(FakeSidecarCommands, FakeEmitWritesObjectsStringsAndRawBytes) {
    FakeSidecar fake;
    FakeSidecarChild child(fake);
    // An object is written as compact JSON, a string as it stands, and `b64` as its bytes with no
    // line feed added, so that entry has to bring its own.
    ASSERT_TRUE(child.send({{"cmd", "fake_emit"},
                            {"lines", json::array({{{"event", "usage_update"}, {"id", "w1__C"}}, "plain text", {{"b64", "AP8K"}}})}}));
    EXPECT_EQ(child.read_line(), R"({"event":"usage_update","id":"w1__C"})");
    EXPECT_EQ(child.read_line(), "plain text");
    // The length is given because the text starts with a zero byte; as a plain C string it would
    // be empty.
    EXPECT_EQ(child.read_line(), std::string("\x00\xFF", 2));
}

// `summarizeActivity`: scripted replies in order (delayed, never, raw, error, answer), then the
// default answer once the list is used up.
TEST(FakeSidecarCommands, ScriptedSummarizeActivityRepliesAreUsedInOrder) {
    FakeSidecar fake;
    // A list entry is used up by each command, whatever it is: "never" takes the turn of "e2" and
    // gives no line at all, so "e3" gets the raw one.
    fake.set("summarizeActivity", json::array({{{"delayMs", 200}, {"answer", {{"d", 1}}}},
                                               "never",
                                               {{"raw", "not json"}},
                                               {{"error", "boom"}},
                                               {{"answer", {{"x", 1}}}, {"model", "m"}}}));
    FakeSidecarChild child(fake);
    // Six commands for five scripted replies, so "e6" is the one that falls back to the default
    // answer.
    for (const char* entry : {"e1", "e2", "e3", "e4", "e5", "e6"})
        ASSERT_TRUE(child.send({{"cmd", "summarize_activity"}, {"entryId", entry}, {"id", std::string("a-") + entry}, {"prompt", "p"}}));
    std::map<std::string, json> replies;  // by entry id; the raw line under "raw"
    // The reply for "e1" is held back by 200 ms, so it comes after the others and its arrival ends
    // the loop. That the others are there by then also shows that a delayed reply does not hold up
    // later ones.
    while (!replies.contains("e1")) {
        const auto line = child.read_line();
        ASSERT_TRUE(line.has_value());
        // With exceptions turned off, a line that is not JSON comes back as a discarded value,
        // which is how the raw reply is recognised.
        const json value = json::parse(*line, nullptr, false);
        if (value.is_discarded()) replies["raw"] = *line;
        else if (value.contains("entryId")) replies[value["entryId"].get<std::string>()] = value;
    }
    // There is no "e2", and comparing the whole map would catch a reply to it. `model` appears
    // only where the script gives one, as for "e5", or in the default answer of "e6".
    const std::map<std::string, json> expected = {
        {"e1", {{"answer", {{"d", 1}}}, {"entryId", "e1"}, {"event", "activity_why"}, {"id", "a-e1"}}},
        {"raw", "not json"},
        {"e4", {{"entryId", "e4"}, {"error", "boom"}, {"event", "activity_why_error"}, {"id", "a-e4"}}},
        {"e5", {{"answer", {{"x", 1}}}, {"entryId", "e5"}, {"event", "activity_why"}, {"id", "a-e5"}, {"model", "m"}}},
        {"e6", {{"answer", json::object()}, {"entryId", "e6"}, {"event", "activity_why"}, {"id", "a-e6"}, {"model", "fake-model"}}},
    };
    EXPECT_EQ(replies, expected);
}

TEST(FakeSidecarLaunch, AnArgumentThatIsNoModeIsRefused) {
    FakeSidecar fake;
    FakeSidecarChild child(fake, {"--protocol"});
    EXPECT_EQ(child.read_stderr_to_end(), "fake sidecar: unsupported mode --protocol\n");
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 2);
    // The argument is refused before the launch is recorded, so such a start does not count among
    // the start lines, unlike the "crash" mode.
    EXPECT_TRUE(fake.start_lines().empty());
}

}  // namespace fake_sidecar_test
}  // namespace
