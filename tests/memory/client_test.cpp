// The memory service client against the fake API service: the hour-long prompt cache, the prompt's
// decoding, the facts in chunks of 50, and what each answer and each sign-in turns into.
#include "memory/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/memory_fixture.h"
#include "support/hook_override.h"

namespace {
namespace client_test {

using namespace std::chrono_literals;
using memory::client::Clock;
using nlohmann::json;
using testing_support::ApiAnswer;
using testing_support::HookOverride;

const char* PROMPT_BODY = R"({"fenceTag":"turns","version":"v2","prompt":"Facts from {{turns}}","later":1})";

// A clock the test moves.
class MemoryClient : public memory_testing::MemoryApiTest {
protected:
    Clock::time_point t0 = Clock::now();
    Clock::time_point at = t0;
    HookOverride<Clock::time_point()> clock{memory::client::now, [this] { return at; }};
};

std::vector<std::string> bearers(const std::vector<testing_support::ApiRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.header("Authorization").value_or(""));
    return out;
}

TEST_F(MemoryClient, ThePromptIsCachedForAnHour) {
    const std::string token = sign_in("u1", "o1");
    const memory::prompt::ExtractionPrompt cached{"old", "v1", "Old {{turns}}"};
    *memory::client::PROMPT.lock() = memory::client::CachedPrompt{cached, t0};
    api.script("GET", "/memories/extraction-prompt", 200, PROMPT_BODY);

    at = t0 + 3599s + 999ms;
    EXPECT_EQ(memory::client::extraction_prompt().value(), cached);
    EXPECT_TRUE(api.requests().empty());

    at = t0 + 3600s;
    const memory::prompt::ExtractionPrompt fetched{"turns", "v2", "Facts from {{turns}}"};
    EXPECT_EQ(memory::client::extraction_prompt().value(), fetched);
    EXPECT_EQ(bearers(api.requests_to("GET", "/memories/extraction-prompt")), std::vector<std::string>{"Bearer " + token});

    // A failed fetch of a stale entry is the answer; the entry stays as it was.
    at = t0 + 3600s + 3600s;
    api.script("GET", "/memories/extraction-prompt", 500, R"({"error":"prompt store down"})");
    EXPECT_EQ(memory::client::extraction_prompt().error(), "server_error: prompt store down");
    EXPECT_EQ(memory::client::PROMPT.lock()->value().fetched_at, t0 + 3600s);

    // A clock that reads earlier than the fetch counts as no time at all.
    at = t0;
    EXPECT_EQ(memory::client::extraction_prompt().value(), fetched);
    EXPECT_EQ(api.requests().size(), 2u);
}

TEST_F(MemoryClient, APromptThatDoesNotDecodeFails) {
    sign_in("u1", "o1");
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"fenceTag":"t","prompt":"p"})", "decode_error: missing field `version`"},
        {R"({"fenceTag":"t","version":2,"prompt":"p"})", "decode_error: invalid type: integer `2`, expected a string"},
        {R"({"fenceTag":"t","version":"v","version":"w","prompt":"p"})", "decode_error: duplicate key \"version\""},
        {R"({"fenceTag":"t","version":"v","prompt":"p"} x)", "decode_error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        api.script("GET", "/memories/extraction-prompt", 200, c.body);
        auto got = memory::client::extraction_prompt();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
        EXPECT_EQ(*memory::client::PROMPT.lock(), std::nullopt);
    }
}

memory::client::Submission submission_of(std::size_t facts) {
    memory::client::Submission s;
    s.owner = {"u1", "o1"};
    s.conversation_id = "4f1c2e9a-0000-4000-8000-000000000001";
    s.prompt_version = "v2";
    s.agent_id = "claude-code";
    s.source = {3, 9};
    for (std::size_t i = 0; i < facts; ++i) {
        s.facts.push_back({"fact " + std::to_string(i),
                           i % 2 ? memory::extract::Category::Learning : memory::extract::Category::Preference});
    }
    return s;
}

TEST_F(MemoryClient, FactsGoInChunksOfFifty) {
    const std::string token = sign_in("u1", "o1");
    api.script("POST", "/memories/facts", 200, "{}");

    ASSERT_TRUE(memory::client::send_facts(submission_of(120)));

    const auto posts = api.requests_to("POST", "/memories/facts");
    ASSERT_EQ(posts.size(), 3u);
    std::size_t next = 0;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posts[i].header("Authorization"), "Bearer " + token);
        EXPECT_EQ(posts[i].header("Content-Type"), "application/json");
        const json body = json::parse(posts[i].body);
        EXPECT_EQ(body["conversationId"], "4f1c2e9a-0000-4000-8000-000000000001");
        EXPECT_EQ(body["agentId"], "claude-code");
        EXPECT_EQ(body["promptVersion"], "v2");
        EXPECT_EQ(body["facts"].size(), std::vector<std::size_t>({50, 50, 20})[i]);
        for (const auto& fact : body["facts"]) {
            EXPECT_EQ(fact["text"], "fact " + std::to_string(next++));
            EXPECT_EQ(fact["sourceSeq"], json::parse(R"({"from":3,"to":9})"));
        }
    }
    EXPECT_EQ(next, 120u);
    EXPECT_EQ(posts[0].body.rfind(R"({"conversationId":"4f1c2e9a-0000-4000-8000-000000000001","agentId":"claude-code",)"
                                  R"("promptVersion":"v2","facts":[{"text":"fact 0","category":"preference",)"
                                  R"("sourceSeq":{"from":3,"to":9}},{"text":"fact 1","category":"learning",)",
                                  0),
              0u)
        << posts[0].body;

    // No facts: nothing is sent, but nobody signed in still fails.
    ASSERT_TRUE(memory::client::send_facts(submission_of(0)));
    EXPECT_EQ(api.requests().size(), 3u);
    sign_out();
    EXPECT_EQ(memory::client::send_facts(submission_of(0)).error(), "signed out");
}

TEST_F(MemoryClient, EachAnswerAndEachSignInHasItsOutcome) {
    struct Case {
        const char* name;
        std::vector<ApiAnswer> answers;        // in order, for the POSTs
        std::optional<std::string> refreshed;  // the refresh's token ("" for the first's account)
        std::optional<std::string> organization;  // of the signed-in token
        std::string result;                    // "" for success
        std::vector<std::string> bearers;      // "first", "refreshed": the tokens the POSTs carried
        int refreshes;
    };
    const ApiAnswer ok{200, "{}"};
    const ApiAnswer unauthorized{401, ""};
    const Case cases[] = {
        {"a 500 on the second chunk stops the third",
         {ok, {500, R"({"error":"facts store down"})"}}, std::nullopt, "o1", "server_error: facts store down",
         {"first", "first"}, 0},
        {"a 500 without a body", {{500, ""}}, std::nullopt, "o1", "server_error", {"first"}, 0},
        {"a 401 then 200 refreshes once; later chunks use the new token",
         {unauthorized, ok, ok, ok}, "", "o1", "", {"first", "refreshed", "refreshed", "refreshed"}, 1},
        {"two 401s", {unauthorized, unauthorized}, "", "o1", "unauthorized after a token refresh",
         {"first", "refreshed"}, 1},
        {"a 401 and no token to retry with", {unauthorized}, std::nullopt, "o1",
         "unauthorized, and no token to retry with", {"first"}, 1},
        {"a refresh that lands on another organization", {unauthorized}, "o2", "o1",
         "the session changed to another account", {"first"}, 1},
        {"a token of another organization", {}, std::nullopt, "o2", "the session changed to another account", {}, 0},
        {"a token without an organization", {}, std::nullopt, std::nullopt, "the session changed to another account",
         {}, 0},
        {"a 403 with a message", {{403, R"({"message":"memory is off for this organization"})"}}, std::nullopt, "o1",
         "forbidden: memory is off for this organization", {"first"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::FakeApi service;
        testing_support::ScopedEnv at_service{"TOLVANE_API_BASE", service.base()};
        service.script_sequence("POST", "/memories/facts", c.answers);
        const std::string first = sign_in_with("u1", memory_testing::access_token("u1", c.organization));
        std::string refreshed_token;
        if (c.refreshed) {
            refreshed_token = memory_testing::access_token("u1", c.refreshed->empty() ? "o1" : *c.refreshed,
                                                           {"desktop-memory", "again"});
        }
        int refreshes = 0;
        HookOverride<std::optional<std::string>()> refresh{memory::client::refresh, [&]() -> std::optional<std::string> {
            ++refreshes;
            if (!c.refreshed) return std::nullopt;
            return refreshed_token;
        }};

        auto sent = memory::client::send_facts(submission_of(120));

        EXPECT_EQ(sent ? std::string() : sent.error(), c.result);
        std::vector<std::string> expected;
        for (const auto& which : c.bearers) expected.push_back("Bearer " + (which == "first" ? first : refreshed_token));
        EXPECT_EQ(bearers(service.requests_to("POST", "/memories/facts")), expected);
        EXPECT_EQ(refreshes, c.refreshes);
        tolvane_http::forget_client_for_tests();
    }
}

TEST_F(MemoryClient, APromptFetchRetriesOnceAfterARefresh) {
    const std::string first = sign_in("u1", "o1");
    const std::string second = memory_testing::access_token("u1", "o1", {"desktop-memory", "again"});
    HookOverride<std::optional<std::string>()> refresh{memory::client::refresh, [&] { return second; }};
    api.script_sequence("GET", "/memories/extraction-prompt", {{401, ""}, {200, PROMPT_BODY}});

    EXPECT_EQ(memory::client::extraction_prompt().value().version, "v2");
    EXPECT_EQ(bearers(api.requests()), (std::vector<std::string>{"Bearer " + first, "Bearer " + second}));

    sign_out();
    *memory::client::PROMPT.lock() = std::nullopt;
    EXPECT_EQ(memory::client::extraction_prompt().error(), "signed out");
}

}  // namespace client_test
}  // namespace
