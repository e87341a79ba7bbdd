// The decoded turns as the UI receives them: exact compact JSON, keys in order, absent values
// left out rather than written as null.
#include "transcript/decode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace {
namespace ui_json_test {

using nlohmann::json;
using namespace transcript;

// Each value is turned into JSON and compared as exact text, so a moved key, an extra null or a
// missing default fails the row. The values come in pairs of sparse and full, which shows for each
// optional key both that it can appear and that it can be absent.
TEST(TurnJson, WritesKeysInOrderAndLeavesAbsentOnesOut) {
    // With its optionals empty, a tool block still writes `children` as an empty list and
    // `streaming` as false. Emptiness alone does not drop a key; an empty optional does.
    ToolBlock bare_tool{"t1", "Bash", std::nullopt, ToolState::ok, std::nullopt, std::nullopt, {}, false, std::nullopt};
    ToolBlock full_tool{"t2",
                        "Task",
                        "agent",
                        ToolState::error,
                        json{{"b", 1}, {"a", 2}},
                        "Interrupted",
                        {Block{TextBlock{true, "k1", "hmm", true}}},
                        false,
                        Ask{AskKind::question, json{{"questions", json::array({"Q?"})}}, 10, 11,
                            Resolved{"answered", json{{"Q?", "A"}}}}};
    // The two copies differ from the bare block in `ask` alone, so the rest of their expected text
    // is the same and a failure points at the ask.
    ToolBlock waiting = bare_tool;
    // An ask without an answer has neither a time nor a result, and shrinks to `kind` and
    // `askedAt`.
    waiting.ask = Ask{AskKind::permission, std::nullopt, 10, std::nullopt, std::nullopt};
    ToolBlock expired = bare_tool;
    // The result and its time are independent: this ask has `resolved` but no `resolvedAt`, and
    // the writer must not invent the time or wait for it. The missing answers are left out of
    // `resolved` in the same way.
    expired.ask = Ask{AskKind::plan, std::nullopt, 10, std::nullopt, Resolved{"expired", std::nullopt}};

    // This turn has nothing beyond what is written in any case: the empty block list appears as
    // [], while the missing end time leaves no key.
    AgentTurn minimal{2, "t2", "claude", std::nullopt, std::nullopt, {}, AgentStatus::aborted, 10,
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The first flag of a text block selects its kind: false is written as "text" here, and true
    // as "thinking" in the child of the full tool block above.
    AgentTurn full{3,
                   "t3",
                   "openai",
                   "gpt",
                   "ps-1",
                   {Block{TextBlock{false, "b1", "hi", false}}},
                   AgentStatus::failed,
                   10,
                   20,
                   AgentError{"usage_limit", 429, 60, "limit"},
                   AgentUsage{1200, 200000, json{{"z", 1}, {"a", 2}}},
                   "u-1",
                   "ck-1"};
    // Here the error and the usage are present but their own optionals are not, so the rule for
    // absent keys is checked one level deeper as well.
    AgentTurn bare_error = minimal;
    bare_error.error = AgentError{"provider", std::nullopt, std::nullopt, "m"};
    bare_error.usage = AgentUsage{5, std::nullopt, std::nullopt};

    RequestTurn plain{1, "t1", Origin::user, std::nullopt, "hi", 5, std::nullopt, {}};
    // The attachments differ in their optionals: the file has neither size nor file count and the
    // folder has both, 10 and 2. The keys are spelled out here, `name` and `kind`, where the log
    // lines use `nm` and `k`.
    RequestTurn rich{1, "t1", Origin::system, "conflict", "fix", 5, "u-0",
                     {RequestAttachment{"a1", "x.txt", AttachmentKind::file, std::nullopt, std::nullopt, "/p/x.txt"},
                      RequestAttachment{"a2", "dir", AttachmentKind::folder, 10, 2, "/p/dir"}}};

    struct Case {
        const char* name;
        // `ordered_json` keeps keys in the order they were added, so the expected text checks the
        // order chosen by the writer. Plain `json` would sort them and hide a change.
        nlohmann::ordered_json value;
        const char* expected;
    };
    // Free-form values such as the tool input and the usage breakdown start as plain `json` and
    // come out sorted: b, a is written as a, b. An empty slice leaves out `oldest` but writes its
    // counters as 0 and `hasMore` as false. `attachments_json` gives the bare list, with no turn
    // around it.
    const std::vector<Case> cases = {
        {"bare agent turn", to_json(Turn{minimal}),
         R"({"role":"agent","seq":2,"id":"t2","provider":"claude","blocks":[],"status":"aborted","startedAt":10})"},
        {"full agent turn", to_json(Turn{full}),
         R"({"role":"agent","seq":3,"id":"t3","provider":"openai","model":"gpt","providerSessionId":"ps-1",)"
         R"("blocks":[{"kind":"text","id":"b1","text":"hi","streaming":false}],"status":"failed","startedAt":10,"endedAt":20,)"
         R"("error":{"kind":"usage_limit","code":429,"retryAfter":60,"message":"limit"},)"
         R"("usage":{"contextTokens":1200,"contextWindow":200000,"breakdown":{"a":2,"z":1}},)"
         R"("messageUuid":"u-1","checkpointId":"ck-1"})"},
        {"error and usage without optional keys", to_json(Turn{bare_error}),
         R"({"role":"agent","seq":2,"id":"t2","provider":"claude","blocks":[],"status":"aborted","startedAt":10,)"
         R"("error":{"kind":"provider","message":"m"},"usage":{"contextTokens":5}})"},
        {"plain request", to_json(Turn{plain}),
         R"({"role":"request","seq":1,"id":"t1","origin":"user","text":"hi","sentAt":5})"},
        {"request with everything", to_json(Turn{rich}),
         R"({"role":"request","seq":1,"id":"t1","origin":"system","reason":"conflict","text":"fix","sentAt":5,)"
         R"("messageUuid":"u-0","attachments":[{"id":"a1","name":"x.txt","kind":"file","path":"/p/x.txt"},)"
         R"({"id":"a2","name":"dir","kind":"folder","size":10,"files":2,"path":"/p/dir"}]})"},
        {"notice without facts", to_json(Turn{NoticeTurn{4, "t4", "cancelled", 9, {}}}),
         R"({"role":"notice","seq":4,"id":"t4","reason":"cancelled","at":9})"},
        {"notice with facts", to_json(Turn{NoticeTurn{4, "t4", "memory_saved", 9, {"a"}}}),
         R"({"role":"notice","seq":4,"id":"t4","reason":"memory_saved","at":9,"facts":["a"]})"},
        {"bare tool block", to_json(Block{bare_tool}),
         R"({"kind":"tool","id":"t1","name":"Bash","status":"ok","children":[],"streaming":false})"},
        {"full tool block", to_json(Block{full_tool}),
         R"({"kind":"tool","id":"t2","name":"Task","category":"agent","status":"error","input":{"a":2,"b":1},)"
         R"("error":"Interrupted","children":[{"kind":"thinking","id":"k1","text":"hmm","streaming":true}],"streaming":false,)"
         R"("ask":{"kind":"question","payload":{"questions":["Q?"]},"askedAt":10,"resolvedAt":11,)"
         R"("resolved":{"decision":"answered","answers":{"Q?":"A"}}}})"},
        {"waiting ask", to_json(Block{waiting}),
         R"({"kind":"tool","id":"t1","name":"Bash","status":"ok","children":[],"streaming":false,)"
         R"("ask":{"kind":"permission","askedAt":10}})"},
        {"expired ask", to_json(Block{expired}),
         R"({"kind":"tool","id":"t1","name":"Bash","status":"ok","children":[],"streaming":false,)"
         R"("ask":{"kind":"plan","askedAt":10,"resolved":{"decision":"expired"}}})"},
        {"empty slice", to_json(Slice{}), R"({"turns":[],"hasMore":false,"orphans":0,"duplicates":0})"},
        {"slice with turns", to_json(Slice{{Turn{NoticeTurn{4, "t4", "x", 9, {}}}}, 4, true, 1, 2}),
         R"({"turns":[{"role":"notice","seq":4,"id":"t4","reason":"x","at":9}],"oldest":4,"hasMore":true,)"
         R"("orphans":1,"duplicates":2})"},
        {"attachments for the request event", attachments_json(rich.attachments),
         R"([{"id":"a1","name":"x.txt","kind":"file","path":"/p/x.txt"},)"
         R"({"id":"a2","name":"dir","kind":"folder","size":10,"files":2,"path":"/p/dir"}])"},
    };
    // The leading :: is needed because `json` alone names the nlohmann type in this namespace, not
    // the project's own namespace.
    for (const auto& c : cases) EXPECT_EQ(::json::compact(c.value), c.expected) << c.name;
}

}  // namespace ui_json_test
}  // namespace
