// Fact extraction through the sidecar: the planning of runs, the side-job lines the fake sidecar
// receives, the replies routed by id (late, malformed, unreadable) and the reply wait.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "memory/client.h"
#include "memory/extract.h"
#include "memory/turns.h"
#include "support/command_call.h"
#include "fakes/fake_api.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/sidecar_harness.h"
#include "tolvane_model/tolvane_model.h"

namespace {
namespace extract_test {

namespace fs = std::filesystem;
using memory::extract::ExtractError;
using memory::extract::RawFact;
using memory::prompt::Agent;
using memory::prompt::TurnText;
using memory::prompt::User;
using nlohmann::json;
using testing_support::SidecarHarness;

TurnText user(std::string text) { return {User{}, std::move(text)}; }
// Leaving the model out stores nullopt, which is how a turn without a named model looks to
// planning. For the tolvane provider that case falls back on the effective source.
TurnText agent(std::string provider, std::string text, std::optional<std::string> model = std::nullopt) {
    return {Agent{std::move(provider), std::move(model)}, std::move(text)};
}

// The cached extraction prompt the side jobs are filled from, so no test needs the service.
void cache_prompt(const std::string& version) {
    *memory::client::lock_prompt() = memory::client::CachedPrompt{
        memory::prompt::ExtractionPrompt{"turns", version, "Learn about the user.\n{{turns}}"},
        memory::client::now()};
}

// A harness whose claude and codex CLIs are installed and a cached prompt "v7"; replies are awaited
// 20 s (a slow machine starting Node) unless a test waits less on purpose.
class MemoryExtraction : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so h already exists when install writes below
    // its home directory. The cached prompt and the reply wait live outside the fixture, so the
    // destructor has to undo both.
    MemoryExtraction() {
        install("claude-code");
        install("codex");
        cache_prompt("v7");
        memory::extract::set_reply_wait(std::chrono::seconds(20));
    }
    // Runs before h is destroyed. Without the two resets, a short wait or the cached "v7" prompt
    // set by one test would still be in force for the next one in the same process.
    ~MemoryExtraction() override {
        memory::extract::set_reply_wait(std::chrono::milliseconds(-1));
        *memory::client::lock_prompt() = std::nullopt;
    }

    // Makes a CLI look installed by writing two files: the program, and a runtime.json whose
    // "program" entry holds its full path. The path is pasted into the JSON text unescaped, so
    // neither the home directory nor the harness name may contain a quote or a backslash.
    void install(const std::string& harness) {
        const fs::path agents = h.home().data_home() / "com.tolvane.desktop" / "machine" / "agents";
        const fs::path program = agents / harness / "runtime" / "bin" / harness;
        testing_support::write_file(program, "#!/bin/sh\n");
        testing_support::write_file(agents / harness / "runtime.json",
                                    R"({"version":"1.0.0","program":")" + program.string() +
                                        R"(","args":[],"env":[]})");
    }

    // The `extract_memories` lines the fake received, as sent.
    std::vector<std::string> extraction_lines() {
        // The lines are kept as text instead of parsed values because a test checks the order of
        // their keys, and a plain nlohmann::json object would sort them.
        std::vector<std::string> lines;
        for (const std::string& line : h.fake().record_lines()) {
            if (nlohmann::json::parse(line, nullptr, false).value("cmd", "") == "extract_memories")
                lines.push_back(line);
        }
        return lines;
    }

    // This value is the middle part of each side-job id, so the tests can build the expected id
    // prefix from it.
    const std::string conversation = "6a1f0d2c-4b3e-4c5d-8e9f-0a1b2c3d4e5f";
    SidecarHarness h;
};

// Searching from the right skips the separator after the fixed first part:
// "memory-extract__c1__12" gives 12. The text after the last "__" must begin with digits,
// otherwise stoull throws.
std::uint64_t counter_of(const std::string& id) { return std::stoull(id.substr(id.rfind("__") + 2)); }

TEST_F(MemoryExtraction, TwoProvidersSendTwoLinesInTurnAndTheirFactsInOrder) {
    // The array holds one reply per run, used in the order the runs are sent. It mixes both
    // accepted fact shapes, an object with named keys and a list of three strings. An unknown key
    // such as "extra" is ignored, while an object without a label, a list of two, a number and a
    // bare string are skipped without failing the reply.
    h.fake().set("extractMemories",
                 nlohmann::json::parse(R"([
        {"facts": [{"text": "The user prefers tabs.", "category": "preference", "label": "user", "extra": 1}]},
        {"facts": [["The user learns Rust.", "learning", "user"], {"text": "no label", "category": "learning"},
                   ["two", "strings"], 5, "The user likes tests."]}
    ])"));
    // The provider changes between the two agent turns, which splits the four turns into two runs
    // of one user turn and one agent turn.
    const std::vector<TurnText> turns = {user("I prefer tabs"), agent("claude", "Noted"), user("I am learning Rust"),
                                         agent("openai", "Nice")};

    auto result = memory::extract::extract(conversation, turns);

    ASSERT_TRUE(result) << result.error().text;
    const auto& proposed = std::get<memory::extract::Proposed>(*result);
    EXPECT_EQ(proposed.prompt_version, "v7");
    // Of the six items in both replies two survive, and the first run's fact stands before the
    // second's.
    EXPECT_EQ(proposed.facts, (std::vector<RawFact>{{"The user prefers tabs.", "preference", "user"},
                                                    {"The user learns Rust.", "learning", "user"}}));

    const auto lines = extraction_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Byte order compares characters by code, so "localApiKey" comes before "localBaseUrl" and
    // "modelSource" before "prompt".
    const std::vector<std::string> byte_order = {"binding",      "cmd",         "id",     "localApiKey", "localBaseUrl",
                                                 "localModelId", "modelSource", "prompt", "provider"};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        // ordered_json keeps the keys as they were received. A plain json would sort them while
        // parsing, and the comparison below could then never fail because of their order.
        const auto line = nlohmann::ordered_json::parse(lines[i]);
        std::vector<std::string> keys;
        for (const auto& item : line.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, byte_order);
        EXPECT_EQ(line["provider"], i == 0 ? "claude" : "openai");
        // These runs use no local model, yet the four keys must still be sent, with null as their
        // value, so the line has the same shape for each provider.
        for (const char* local : {"localApiKey", "localBaseUrl", "localModelId", "modelSource"})
            EXPECT_TRUE(line[local].is_null()) << local;
        EXPECT_TRUE(line["binding"].contains("credential"));
        ids.push_back(line["id"].get<std::string>());
    }
    // Each run carries its own turns: the second starts after the first run's agent turn.
    const auto first = nlohmann::json::parse(lines[0])["prompt"].get<std::string>();
    const auto second = nlohmann::json::parse(lines[1])["prompt"].get<std::string>();
    // The whole prompt is compared, so this also fixes the message markup, the line breaks and the
    // fact that the cached template's own text is kept in front of the turns.
    EXPECT_EQ(first, "Learn about the user.\n<message role=\"user\">\nI prefer tabs\n</message>\n"
                     "<message role=\"agent\">\nNoted\n</message>\n");
    EXPECT_EQ(second.find("I prefer tabs"), std::string::npos);
    EXPECT_NE(second.find("I am learning Rust"), std::string::npos);

    const std::string prefix = "memory-extract__" + conversation + "__";
    ASSERT_EQ(ids[0].rfind(prefix, 0), 0u) << ids[0];
    ASSERT_EQ(ids[1].rfind(prefix, 0), 0u) << ids[1];
    // Only the step between the two counters is checked, so the test does not depend on where the
    // counter stood when it began.
    EXPECT_EQ(counter_of(ids[1]), counter_of(ids[0]) + 1);
    // Each answered run must have removed its entry from the shared table; an entry left here
    // would also upset the counts that other tests check.
    EXPECT_EQ(memory::extract::REPLIES().waiting(), 0u);

    // No line of the log carries a prompt, a fact or a turn.
    for (const std::string& message : h.logs().messages()) {
        // "prefers tabs" is wording from the first fact and "learning Rust" is wording from the
        // second user turn, whose fact says "learns Rust" instead. The two searches therefore
        // cover the replies and the turns separately.
        EXPECT_EQ(message.find("prefers tabs"), std::string::npos) << message;
        EXPECT_EQ(message.find("learning Rust"), std::string::npos) << message;
    }
}

TEST_F(MemoryExtraction, TheInProcessAgentOnTheCloudCarriesItsSideJobModel) {
    std::vector<std::pair<std::optional<std::string>, std::string>> asked;
    // The lambda answers in place of utility_model and records its arguments. The comparison with
    // asked below then proves that it was called exactly once, with the model and provider of the
    // run.
    testing_support::HookOverride<tolvane_model::UtilityModel(const std::optional<std::string>&, const std::string&)>
        model(tolvane_model::utility_model, [&](const std::optional<std::string>& name, const std::string& provider) {
            asked.emplace_back(name, provider);
            return tolvane_model::UtilityModel{"http://127.0.0.1:9/v1", "side-model", "key-1",
                                               tolvane_model::Source::cloud};
        });
    // The model name "cloud" settles the source by itself, so this tolvane run is sent to the
    // sidecar instead of ending in the on-device outcome.
    const std::vector<TurnText> turns = {user("I prefer tabs"), agent("tolvane", "Noted", "cloud")};

    auto result = memory::extract::extract(conversation, turns);

    // No reply was set for this test, so success here rests on the answer the fake gives by
    // default.
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(asked, (std::vector<std::pair<std::optional<std::string>, std::string>>{{"cloud", "tolvane"}}));
    const auto lines = extraction_lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto line = json::parse(lines[0]);
    EXPECT_EQ(line["provider"], "tolvane");
    EXPECT_EQ(line["localBaseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(line["localModelId"], "side-model");
    EXPECT_EQ(line["localApiKey"], "key-1");
    EXPECT_EQ(line["modelSource"], "cloud");
    // The key has to cross to the sidecar in the line checked above, but it must not show up in a
    // log message.
    for (const std::string& message : h.logs().messages()) EXPECT_EQ(message.find("key-1"), std::string::npos);
}

TEST_F(MemoryExtraction, ASecondRunFailingDiscardsTheFirstRunsFacts) {
    // The first job succeeds and the second is refused. Extraction is all or nothing: the caller
    // gets the second run's error and no partial list of facts.
    h.fake().set("extractMemories", nlohmann::json::parse(R"([
        {"facts": [["The user prefers tabs.", "preference", "user"]]},
        {"error": "the model refused"}
    ])"));
    const std::vector<TurnText> turns = {user("I prefer tabs"), agent("claude", "Noted"), user("more"),
                                         agent("openai", "Sure")};

    auto result = memory::extract::extract(conversation, turns);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ExtractError::other("the model refused"));
    // Two lines prove that the first run was answered and the second was really sent, so the error
    // does not come from stopping at the first run.
    EXPECT_EQ(extraction_lines().size(), 2u);
}

TEST_F(MemoryExtraction, SilenceEndsAtTheWaitLimitAndALateReplyIsDropped) {
    // The first extraction gets no reply at all. The second gets a valid one 1200 ms after its
    // line is read, which is 800 ms or so past the 400 ms limit set below.
    h.fake().set("extractMemories", nlohmann::json::parse(R"([
        "never",
        {"facts": [["The user prefers tabs.", "preference", "user"]], "delayMs": 1200}
    ])"));
    const std::vector<TurnText> turns = {user("I prefer tabs"), agent("claude", "Noted")};
    // The late reply comes 1.2 s after the fake read its line, so always after this limit.
    memory::extract::set_reply_wait(std::chrono::milliseconds(400));

    auto silent = memory::extract::extract(conversation, turns);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), (ExtractError{ExtractError::Kind::time_out, "no facts within 0.4s"}));
    // A timed-out wait must take its entry out of the table. That is also what makes a reply
    // arriving later count as one nobody waits on.
    EXPECT_EQ(memory::extract::REPLIES().waiting(), 0u);

    auto late = memory::extract::extract(conversation, turns);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "no facts within 0.4s");
    // The second extraction has already returned when its reply arrives, so the test has to wait
    // for the log line instead of looking for it at once.
    ASSERT_TRUE(h.wait_log("[memory] an extraction reply arrived that nobody waits on (late or unknown)"));
    const auto dropped = h.log_lines_with("nobody waits on");
    // One line and not two, because the first extraction's "never" reply does not arrive at all.
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, logging::Level::info);
}

TEST_F(MemoryExtraction, OnDeviceRunsFetchNothingAndSendNothing) {
    *memory::client::lock_prompt() = std::nullopt;
    // With the prompt cache emptied, an attempt to get the prompt would have to go to the service.
    // Pointing the base address at this fake makes such a request visible in api.requests().
    testing_support::FakeApi api;
    testing_support::ScopedEnv base("TOLVANE_API_BASE", api.base());
    // The second model name has blanks around it and must still be recognised as the device, so
    // names are trimmed before they are compared.
    const std::vector<TurnText> turns = {user("I prefer tabs"), agent("tolvane", "Noted", "on-device"),
                                         agent("tolvane", "Sure", " local ")};

    auto result = memory::extract::extract(conversation, turns);

    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(std::holds_alternative<memory::extract::OnDevice>(*result));
    EXPECT_TRUE(api.requests().empty());
    // Nothing spawned means that planning ended the extraction before the sidecar was needed.
    EXPECT_EQ(h.spawned(), 0u);
}

TEST_F(MemoryExtraction, OnlyUserTurnsNameNoProvider) {
    auto result = memory::extract::extract(conversation, std::vector<TurnText>{user("hello"), user("again")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ExtractError::no_run());
    EXPECT_EQ(result.error().text, "no agent turn names a provider");
    // The missing provider is found while planning, so the error comes back without starting a
    // sidecar.
    EXPECT_EQ(h.spawned(), 0u);
}

// Planning: only the in-process agent on the on-device source stays home; its model names the
// source, else the effective source decides (asked once per such run).
TEST(MemoryExtractPlan, OnlyTheInProcessAgentOnTheDeviceStaysHome) {
    using tolvane_model::Source;
    struct Case {
        const char* name;
        std::vector<TurnText> turns;
        Source effective;
        std::vector<std::string> providers;  // the runs kept; empty: the on-device outcome
        int asked;                           // how often the effective source was asked
    };
    // A model that names a source wins over the effective one, so those rows expect no question.
    // The name counts only for tolvane: claude with "on-device" is still sent. In "mixed", the
    // tolvane runs without a model and with "x" each ask once, giving 2; both stay on the device,
    // and openai alone is kept.
    const std::vector<Case> cases = {
        {"on-device model", {user("u"), agent("tolvane", "a", "on-device")}, Source::cloud, {}, 0},
        {"local model", {user("u"), agent("tolvane", "a", "local")}, Source::cloud, {}, 0},
        {"cloud model", {user("u"), agent("tolvane", "a", "cloud")}, Source::on_device, {"tolvane"}, 0},
        {"no model, on device", {user("u"), agent("tolvane", "a")}, Source::on_device, {}, 1},
        {"other model, cloud", {user("u"), agent("tolvane", "a", "gemma")}, Source::cloud, {"tolvane"}, 1},
        {"other provider", {user("u"), agent("claude", "a", "on-device")}, Source::on_device, {"claude"}, 0},
        {"mixed",
         {user("u"), agent("tolvane", "a"), user("v"), agent("openai", "b"), agent("tolvane", "c", "x")},
         Source::on_device,
         {"openai"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        // The effective source is passed as a function and not as a value, which lets the test
        // count how often planning needs it.
        auto planned = memory::extract::plan(c.turns, [&] {
            ++asked;
            return c.effective;
        });
        ASSERT_TRUE(planned);
        EXPECT_EQ(asked, c.asked);
        if (c.providers.empty()) {
            EXPECT_TRUE(std::holds_alternative<memory::extract::OnDevice>(*planned));
            // The outcome holds no list of runs here, so the std::get below would throw.
            continue;
        }
        std::vector<std::string> providers;
        for (const auto& run : std::get<std::vector<memory::prompt::Run>>(*planned)) providers.push_back(run.provider);
        EXPECT_EQ(providers, c.providers);
    }
    // Without an agent turn there is no run to judge. That is an error, distinct from the
    // on-device outcome, where runs existed and none was left to send.
    auto none = memory::extract::plan(std::vector<TurnText>{user("u")}, [] { return Source::cloud; });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ExtractError::Kind::no_run);
}

// A reply line handed to the table as the sidecar's reader hands it.
struct Routed {
    // Also used as the last part of the waiting id, so each case waits under an id of its own.
    const char* name;
    nlohmann::json line;                      // "ID" in `id` is replaced by the waiting id
    std::optional<std::vector<RawFact>> facts;  // the delivered facts, or
    std::optional<std::string> error;           // the delivered error, or neither: nobody woken
    const char* logged;                         // the log line, or ""
};

TEST(MemoryExtractReplies, EachLineReachesItsWaiterOrTheLog) {
    const char* malformed = "[memory] an extraction reply is malformed; dropped";
    // Kept as a named string because the last case stores a pointer to its characters; it must
    // live as long as the table of cases.
    const std::string nobody = "[memory] an extraction reply arrived that nobody waits on (late or unknown)";
    // Built explicitly because an empty pair of braces would not give an empty JSON list.
    const json none = json::array();
    // A reply with a known event and a waiting id wakes its waiter even when its body is wrong,
    // with an error in place of facts. A wrong id or event wakes nobody and is logged. In "facts
    // not a list", the braces around the pair of "text" and "a" build an object, since a list of
    // pairs that begin with strings becomes one.
    const std::vector<Routed> cases = {
        {"facts", {{"event", "memory_facts"}, {"id", "ID"}, {"facts", {{"a", "b", "user"}}}},
         std::vector<RawFact>{{"a", "b", "user"}}, {}, ""},
        {"empty facts", {{"event", "memory_facts"}, {"id", "ID"}, {"facts", none}}, std::vector<RawFact>{}, {}, ""},
        {"facts not a list", {{"event", "memory_facts"}, {"id", "ID"}, {"facts", {{"text", "a"}}}}, {},
         "the reply carries no facts list", ""},
        {"no facts", {{"event", "memory_facts"}, {"id", "ID"}}, {}, "the reply carries no facts list", ""},
        {"error", {{"event", "memory_facts_error"}, {"id", "ID"}, {"error", "refused"}}, {}, "refused", ""},
        {"error a number", {{"event", "memory_facts_error"}, {"id", "ID"}, {"error", 7}}, {},
         "the model gave no facts", ""},
        {"id a number", {{"event", "memory_facts"}, {"id", 3}, {"facts", none}}, {}, {}, malformed},
        {"no event", {{"id", "ID"}, {"facts", none}}, {}, {}, malformed},
        {"another event", {{"event", "tab_name"}, {"id", "ID"}}, {}, {}, malformed},
        {"unknown id", {{"event", "memory_facts"}, {"id", "memory-extract__x__999999"}, {"facts", none}}, {}, {},
         nobody.c_str()},
    };
    for (const Routed& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture logs;
        const std::string id = std::string("memory-extract__routing__") + c.name;
        // The entry must exist before the line is routed, otherwise each case would end as an
        // unknown id.
        memory::extract::ReplyReceiver receiver = memory::extract::REPLIES().expect(id);
        nlohmann::json line = c.line;
        if (line.value("id", nlohmann::json()) == "ID") line["id"] = id;

        memory::extract::on_reply(line);

        // A wait of zero is enough because on_reply delivers before it returns. The result has two
        // levels: the outer one tells whether anything came, the inner one whether it is facts or
        // an error.
        auto reply = receiver.wait(std::chrono::milliseconds(0));
        if (c.facts) {
            ASSERT_TRUE(reply && *reply);
            EXPECT_EQ(reply->value(), *c.facts);
        } else if (c.error) {
            ASSERT_TRUE(reply && !*reply);
            EXPECT_EQ(reply->error(), *c.error);
        } else {
            EXPECT_FALSE(reply);
            // Nobody used up this entry, so it is removed by hand; otherwise the count after the
            // loop would not be zero.
            memory::extract::REPLIES().forget(id);
        }
        const auto messages = logs.messages();
        // An empty text means the case must log nothing at all. Otherwise the whole list is
        // compared, so a second message fails the test too.
        if (*c.logged) {
            EXPECT_EQ(messages, std::vector<std::string>{c.logged});
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
    EXPECT_EQ(memory::extract::REPLIES().waiting(), 0u);
}

TEST(MemoryExtractReplies, AForgottenReplacedOrUnsentEntryEndsItsWaitAndAGoneWaiterGetsNothing) {
    auto& replies = memory::extract::REPLIES();
    memory::extract::ReplyReceiver forgotten = replies.expect("memory-extract__table__0");
    // The waiter is still holding its receiver when the entry goes. Its wait must end with an
    // error and not look like a timeout, which would come back as no reply.
    replies.forget("memory-extract__table__0");
    auto dropped = forgotten.wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(dropped && !*dropped);
    EXPECT_EQ(dropped->error(), "the wait for the facts was dropped");

    memory::extract::ReplyReceiver replaced = replies.expect("memory-extract__table__1");
    // Registering the same id again replaces the first entry. The earlier receiver is ended with
    // the same error as a forgotten one, and the delivery below reaches the newer receiver.
    memory::extract::ReplyReceiver current = replies.expect("memory-extract__table__1");
    auto ended = replaced.wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(ended && !*ended);
    EXPECT_EQ(ended->error(), "the wait for the facts was dropped");
    EXPECT_TRUE(replies.deliver("memory-extract__table__1", std::vector<RawFact>{}));

    {
        // The receiver is destroyed at the end of this block, before the delivery. deliver then
        // reports false, and no entry for the id is left in the table.
        memory::extract::ReplyReceiver abandoned = replies.expect("memory-extract__table__2");
    }
    EXPECT_FALSE(replies.deliver("memory-extract__table__2", std::vector<RawFact>{}));
    EXPECT_EQ(replies.waiting(), 0u);

    // A send that fails forgets its entry and is the error.
    bool registered = false;
    // The send function runs after the entry is registered, which it checks by seeing a count of
    // 1. In the opposite order, a quick reply could arrive before anyone was waiting for it.
    auto unsent = memory::extract::await_reply("memory-extract__table__3", [&]() -> tolvane::Status {
        registered = replies.waiting() == 1;
        return tolvane::fail("Failed to send to sidecar: Broken pipe");
    });
    EXPECT_TRUE(registered);
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error(), ExtractError::other("Failed to send to sidecar: Broken pipe"));
    EXPECT_EQ(replies.waiting(), 0u);
}

TEST(MemoryExtractLine, KeysInByteOrderWithTheLocalModelOrNulls) {
    const nlohmann::json binding = {{"access", "subscription"}, {"credential", nullptr}};
    tolvane_model::UtilityModel local{"http://127.0.0.1:9/v1", "gemma", "k-1", tolvane_model::Source::on_device};
    // The whole text is compared, so key order and values are fixed together. The source on_device
    // is written as "local" in the line.
    EXPECT_EQ(memory::extract::extract_command("memory-extract__c__4", "tolvane", "P", binding, local).dump(),
              R"({"binding":{"access":"subscription","credential":null},"cmd":"extract_memories",)"
              R"("id":"memory-extract__c__4","localApiKey":"k-1","localBaseUrl":"http://127.0.0.1:9/v1",)"
              R"("localModelId":"gemma","modelSource":"local","prompt":"P","provider":"tolvane"})");
    // Without a local model the four keys stay in place as nulls, and "id" keeps its position
    // between "cmd" and "localApiKey".
    EXPECT_EQ(memory::extract::extract_command("i", "claude", "P", binding, {}).dump(),
              R"({"binding":{"access":"subscription","credential":null},"cmd":"extract_memories","id":"i",)"
              R"("localApiKey":null,"localBaseUrl":null,"localModelId":null,"modelSource":null,"prompt":"P",)"
              R"("provider":"claude"})");
    EXPECT_EQ(memory::extract::extraction_id("c1", 12), "memory-extract__c1__12");
    // The limit is written in seconds with a fraction where needed: 60 seconds gives "60s" and 250
    // ms gives "0.25s".
    EXPECT_EQ(ExtractError::time_out(memory::extract::REPLY_WAIT).text, "no facts within 60s");
    EXPECT_EQ(ExtractError::time_out(std::chrono::milliseconds(250)).text, "no facts within 0.25s");
}

TEST(MemoryExtractOutcome, FactsOfCountsEveryProposalAndTheAnswerKeepsItsKeyOrder) {
    // The first fact passes once its text is trimmed and its category and label are trimmed and
    // lowercased. The second has the category "task" and the third the label "workspace", and
    // neither is kept.
    const auto outcome = memory::extract::facts_of(
        "v3", {{" The user prefers tabs. ", " Preference ", " USER "}, {"The user plans a trip.", "task", "user"},
               {"The repo uses Bazel.", "learning", "workspace"}});
    // proposed counts the facts before filtering, so it is 3 here although one fact remains.
    EXPECT_EQ(outcome.proposed, 3u);
    ASSERT_EQ(outcome.facts.size(), 1u);
    // ordered_json shows the keys as they were inserted; a plain json would put "facts" first. The
    // label serves the filtering and is not part of the answer.
    EXPECT_EQ(nlohmann::ordered_json(memory::extract::Extracted{outcome}).dump(),
              R"({"outcome":"facts","promptVersion":"v3",)"
              R"("facts":[{"text":"The user prefers tabs.","category":"preference"}],"proposed":3})");
    // The on-device answer has the outcome alone, with no prompt version, facts or count.
    EXPECT_EQ(nlohmann::ordered_json(memory::extract::Extracted{memory::extract::OnDevice{}}).dump(),
              R"({"outcome":"onDevice"})");
}

}  // namespace extract_test
}  // namespace
