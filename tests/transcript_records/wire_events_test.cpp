// Turn events from the sidecar: what is not a turn event, the four refusals of `parse` and the
// decoder's messages, and the values a valid event carries.
#include "transcript/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace {
namespace wire_events_test {

using nlohmann::json;
using transcript::wire::InvalidEvent;
using transcript::wire::NotATurnEvent;
using transcript::wire::WireEvent;

// Turns a test text into the JSON value that `WireEvent::parse` takes, since that function starts
// from parsed JSON and not from text. A text that is not JSON records a failure and gives null, so
// a mistake in a row shows up here first.
json read(std::string_view text) {
    auto v = ::json::parse(text, {.duplicates = ::json::Duplicates::keep_last});
    EXPECT_TRUE(v) << text;
    return v ? *v : nlohmann::json();
}

// "not", "valid", or the exact invalid message (a prefix ending in "*" matches any message that
// starts with it: the decoder's own wording of wrong types is free).
std::string outcome(const WireEvent::Parsed& p) {
    // The result holds one of three alternatives. Two are tested by type, and what remains must be
    // a decoded event, which is why the last line needs no check.
    if (std::holds_alternative<NotATurnEvent>(p)) return "not";
    if (const auto* bad = std::get_if<InvalidEvent>(&p)) return bad->message;
    return "valid";
}

TEST(WireEventParse, TellsTurnEventsFromOtherLinesAndChecksThem) {
    struct Case {
        const char* line;
        const char* expected;
    };
    // The event name decides first: a name that is unknown, differs in case or is not a string
    // gives "not", whatever else the line holds. Once the name is known, a defect gives a message
    // instead. Wrong types are reported by the decoder before the checks on the whole block, so a
    // null `final` is a type error and not a missing `final`. A null `tool` or `requestId`,
    // however, counts as absent, while a null `replay` or `attachments` is refused. Keys that are
    // not known are ignored.
    const std::vector<Case> cases = {
        {R"({"event":"usage_update","provider":"claude","block":"b"})", "not"},
        {R"({"event":"Block","block":"b","kind":"text","text":"","final":true})", "not"},
        {R"({"event":7})", "not"},
        {R"(["event","block"])", "not"},
        {R"("block")", "not"},
        {R"({"kind":"text"})", "not"},
        {R"({"event":"turn_open"})", "missing field `provider`"},
        {R"({"event":"turn_open","provider":"claude"})", "valid"},
        {R"({"event":"block","block":"b1","kind":"text","text":"hi"})", "a block without `final`"},
        {R"({"event":"block","block":"b1","kind":"thinking","final":false})", "a text block without `text`"},
        {R"({"event":"block","block":"b1","kind":"text","final":false})", "a text block without `text`"},
        {R"({"event":"block","block":"b1","kind":"text","text":"","delta":true,"final":true})", "valid"},
        {R"({"event":"block","block":"t1","kind":"tool","final":true})", "a tool block without `tool`"},
        {R"({"event":"block","block":"t1","kind":"tool","final":true,"tool":null})", "a tool block without `tool`"},
        {R"({"event":"block","block":"t1","kind":"tool","final":true,"tool":{"name":"Bash","status":"run"}})",
         "valid"},
        {R"({"event":"block","block":"t1","kind":"tool","final":true,"tool":{"name":"Bash","status":"running"}})",
         "valid"},
        {R"({"event":"block","block":"t1","kind":"tool","final":true,"tool":{"name":"Bash","status":"done"}})",
         "unknown variant `done`*"},
        {R"({"event":"block","block":"t1","kind":"tool","final":true,"tool":{"status":"ok"}})",
         "missing field `name`"},
        // A tool block is not asked for `text`, and checks run tool before text before final.
        {R"({"event":"block","block":"t1","kind":"tool"})", "a tool block without `tool`"},
        {R"({"event":"block","block":"b1","kind":"text"})", "a text block without `text`"},
        {R"({"event":"block","block":"b1","kind":"text","text":"a","final":null})", "invalid type: null*"},
        {R"({"event":"block","block":"b1","kind":"image","text":"a","final":true})", "unknown variant `image`*"},
        {R"({"event":"block","kind":"text","text":"a","final":true})", "missing field `block`"},
        {R"({"event":"ask","block":"t1","kind":"permission","requestId":"r1"})", "valid"},
        {R"({"event":"ask","block":"t1","kind":"question","resolved":{"decision":"answered"}})", "valid"},
        {R"({"event":"ask","block":"t1","kind":"perm","requestId":"r1","resolved":{"decision":"allow"}})",
         "an ask needs a `requestId` or a `resolved`, not both"},
        {R"({"event":"ask","block":"t1","kind":"plan"})", "an ask needs a `requestId` or a `resolved`, not both"},
        {R"({"event":"ask","block":"t1","kind":"plan","requestId":null})",
         "an ask needs a `requestId` or a `resolved`, not both"},
        {R"({"event":"ask","block":"t1","kind":"poll","requestId":"r1"})", "unknown variant `poll`*"},
        {R"({"event":"note"})", "missing field `reason`"},
        {R"({"event":"note","reason":"compacted"})", "valid"},
        {R"({"event":"replay_done","id":"w__c","anything":[1,2]})", "valid"},
        {R"({"event":"turn_close","status":"done"})", "unknown variant `done`*"},
        {R"({"event":"turn_close","status":"failed","error":{"kind":"provider"}})", "missing field `message`"},
        {R"({"event":"turn_close","status":"failed","error":{"kind":"provider","status":70000,"message":"m"}})",
         "invalid value: integer `70000`*"},
        {R"({"event":"turn_close","status":"failed","error":{"kind":"provider","status":429,"message":"m"}})",
         "valid"},
        {R"({"event":"turn_close","status":"complete","connectorWaitMs":12,"id":"w__c"})", "valid"},
        {R"({"event":"turn_open","provider":"claude","timestamp":-1})", "invalid value: integer `-1`*"},
        {R"({"event":"turn_open","provider":"claude","timestamp":1.5})", "invalid type: floating point*"},
        {R"({"event":"turn_open","provider":"claude","timestamp":1e3})", "invalid type: floating point*"},
        {R"({"event":"turn_open","provider":"claude","timestamp":18446744073709551616})", "invalid type*"},
        {R"({"event":"turn_open","provider":"claude","timestamp":"2024-01-01"})", "invalid type: string*"},
        {R"({"event":"turn_open","provider":"claude","timestamp":0})", "valid"},
        {R"({"event":"turn_open","provider":"claude","replay":null})", "invalid type: null*"},
        {R"({"event":"request","text":"hi"})", "valid"},
        {R"({"event":"request","text":"hi","attachments":null})", "invalid type: null*"},
        {R"({"event":"request","text":"hi","origin":"robot"})", "unknown variant `robot`*"},
        {R"({"event":"invocation","prompt":{"text":"hi"}})", "valid"},
        {R"({"event":"invocation","prompt":{"layers":[]}})", "missing field `text`"},
        {R"({"event":"invocation","prompt":{"text":"hi","layers":[{"kind":"context"}]}})", "missing field `body`"},
        {R"({"event":"invocation","prompt":{"text":"hi","layers":[{"kind":"memories","body":"b","kept":-3}]}})",
         "invalid value: integer `-3`*"},
        {R"({"event":"invocation"})", "missing field `prompt`"},
        {R"({"event":"output","block":"t1"})", "missing field `text`"},
        {R"({"event":"output","block":"t1","text":"out","startedAt":1,"endedAt":2})", "valid"},
    };
    for (const auto& c : cases) {
        const json line = read(c.line);
        // The copy is taken before parsing so that the last check of the loop can show that
        // `parse` changed nothing in its argument.
        const json before = line;
        const std::string got = outcome(WireEvent::parse(line));
        const std::string expected = c.expected;
        // The emptiness test has to come first, because `back()` on an empty string is undefined.
        if (!expected.empty() && expected.back() == '*') {
            // Searching backwards from position 0 can match at the very start or not at all, so a
            // result of 0 means "starts with". For "invalid type: null*" the star is dropped and
            // the first 18 characters are compared.
            EXPECT_EQ(got.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << c.line << " gave: " << got;
        } else {
            EXPECT_EQ(got, expected) << c.line;
        }
        EXPECT_EQ(line, before) << "the line is left untouched: " << c.line;
    }
}

// Parses a text and returns the payload as a T. Two variants are opened in turn, the parse result
// and then the event's payload; if either holds something else, the failure is recorded and a
// default T is returned, so the caller's own checks can still run.
template <class T>
T parsed_as(std::string_view text) {
    // The JSON made by `read` is a temporary that is gone after this statement, so the event has
    // to own its strings and values and not refer to the input.
    auto parsed = WireEvent::parse(read(text));
    const auto* event = std::get_if<WireEvent>(&parsed);
    // On a mismatch `outcome` turns the result into "not" or the decoder's message, which tells
    // why there is no event.
    EXPECT_NE(event, nullptr) << outcome(parsed);
    if (!event) return T{};
    const T* payload = std::get_if<T>(&event->payload);
    EXPECT_NE(payload, nullptr) << text;
    // The payload is returned as a copy, because the pointer refers into the local `parsed`.
    return payload ? *payload : T{};
}

TEST(WireEventParse, CarriesTheDecodedValuesWithTheirDefaults) {
    using namespace transcript::wire;
    // With just the required key given, the optionals stay empty and `replay` falls back to false.
    const auto open = parsed_as<TurnOpenEvent>(R"({"event":"turn_open","provider":"claude"})");
    EXPECT_EQ(open.provider, "claude");
    EXPECT_FALSE(open.model);
    EXPECT_FALSE(open.session_id);
    EXPECT_FALSE(open.replay);
    EXPECT_FALSE(open.timestamp);

    // `parent` and `category` are given as null and must read the same as if they were missing.
    // The status uses the longer name "running" and gives the same enumerator as "run".
    const auto tool = parsed_as<BlockEvent>(
        R"({"event":"block","block":"t1","kind":"tool","final":false,"parent":null,)"
        R"("tool":{"name":"Bash","status":"running","input":{"cmd":"ls"},"category":null}})");
    EXPECT_EQ(tool.kind, BlockKind::tool);
    // The checks below dereference `tool`, so the test has to stop here when it is empty.
    ASSERT_TRUE(tool.tool);
    EXPECT_EQ(tool.tool->status, transcript::ToolStatus::run);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(tool.tool->input, (json{{"cmd", "ls"}}));
    EXPECT_FALSE(tool.tool->category);
    EXPECT_FALSE(tool.parent);

    // The wire kind "question" maps to the same `GateKind::ask` that the log writes as "ask". The
    // resolution likewise arrives under `decision` and `answers` and is stored in `dec` and `ans`.
    const auto ask = parsed_as<AskEvent>(
        R"({"event":"ask","block":"t1","kind":"question","timestamp":1000,)"
        R"("resolved":{"decision":"answered","answers":{"Q?":"A"}}})");
    EXPECT_EQ(ask.kind, transcript::GateKind::ask);
    ASSERT_TRUE(ask.resolved);
    EXPECT_EQ(ask.resolved->dec, "answered");
    EXPECT_EQ(ask.resolved->ans, (json{{"Q?", "A"}}));
    EXPECT_EQ(ask.timestamp, 1000u);

    const auto close = parsed_as<TurnCloseEvent>(
        R"({"event":"turn_close","status":"failed","error":{"kind":"usage_limit","retryAfter":60,"message":"m"},)"
        R"("usage":{"contextTokens":1200,"contextWindow":200000,"breakdown":{"b":1,"a":2}}})");
    // Both are checked at once, since the lines below dereference the error and the usage.
    ASSERT_TRUE(close.error && close.usage);
    EXPECT_EQ(close.error->retry_after, 60u);
    // `retryAfter` is given without a `status`, so the two are independent and one may be there
    // without the other.
    EXPECT_FALSE(close.error->status);
    EXPECT_EQ(close.usage->context_tokens, 1200u);
    EXPECT_EQ(close.usage->context_window, 200000u);

    // Attachments use the short keys `nm` and `k` of the log records, although the event around
    // them uses full words.
    const auto request = parsed_as<RequestEvent>(
        R"({"event":"request","text":"hi","replay":true,"attachments":[{"id":"a","nm":"x.txt","k":"file","path":"p"}]})");
    EXPECT_TRUE(request.replay);
    // A missing origin stays empty and is not filled with a default, which leaves that choice to
    // the code that receives the event.
    EXPECT_FALSE(request.origin);
    // The size is asserted before the list is indexed, because reading element 0 of an empty
    // vector is undefined.
    ASSERT_EQ(request.attachments.size(), 1u);
    EXPECT_EQ(request.attachments[0].k, transcript::AttachmentKind::file);

    // The counts belong to a layer and are optional: the context layer has none and stays empty,
    // while the memories layer has 3 kept and 1 dropped.
    const auto invocation = parsed_as<InvocationEvent>(
        R"({"event":"invocation","system":"S","prompt":{"text":"hi","layers":[)"
        R"({"kind":"context","body":"c"},{"kind":"memories","body":"m","kept":3,"dropped":1}]},)"
        R"("mcpServers":["linear"],"permissionMode":"default"})");
    ASSERT_EQ(invocation.prompt.layers.size(), 2u);
    EXPECT_FALSE(invocation.prompt.layers[0].kept);
    EXPECT_EQ(invocation.prompt.layers[1].kept, 3u);
    EXPECT_EQ(invocation.prompt.layers[1].dropped, 1u);
    EXPECT_EQ(invocation.mcp_servers, (std::vector<std::string>{"linear"}));

    // `name()` works from the payload type alone: the event is built here from a bare payload,
    // with no line behind it, and still gives the wire name.
    EXPECT_EQ(WireEvent{parsed_as<ReplayDoneEvent>(R"({"event":"replay_done","x":1})")}.name(), "replay_done");
}

}  // namespace wire_events_test
}  // namespace
