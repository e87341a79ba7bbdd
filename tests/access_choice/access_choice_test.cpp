// The access binding: which access a request runs on (given, kept or default), the credential it
// carries, and the two commands that keep the UI's choices.
//
// The kept choices live for the whole process and are never emptied, so each test that keeps a
// choice uses provider ids of its own (any id outside the table runs on the `claude` record) and
// only the tests that keep nothing use `claude` itself.
#include "access_choice/access_choice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "credentials/credentials_fixture.h"
#include "support/command_call.h"

namespace {
namespace access_choice_access_choice_test {

namespace access_choice_test {

using nlohmann::json;

class Binding : public credentials_testing::CredentialsTest {};

json binding(std::string_view access, const json& credential, std::string_view harness) {
    return json{{"access", access}, {"credential", credential}, {"harness", harness}};
}

TEST_F(Binding, TheGeminiKeyTravelsInTheBindingUntilCleared) {
    ASSERT_TRUE(credentials::set_provider_credential("google-api-key", {{"GEMINI_API_KEY", " g-key "}}));
    const json with_key = access_choice::binding_json("gemini");
    EXPECT_EQ(with_key, binding("google-api-key", {{"GEMINI_API_KEY", " g-key "}}, "gemini"));
    // Keys in the order access, credential, harness.
    EXPECT_EQ(with_key.dump(), R"({"access":"google-api-key","credential":{"GEMINI_API_KEY":" g-key "},"harness":"gemini"})");

    ASSERT_TRUE(credentials::clear_provider_credential("google-api-key"));
    EXPECT_EQ(access_choice::binding_json("gemini"), binding("google-api-key", nullptr, "gemini"));
}

TEST_F(Binding, ChoosingTheAccess) {
    store->put("user_01:cred:anthropic-api-key", R"({"ANTHROPIC_API_KEY":"sk-a"})");
    store->put("user_01:cred:mistral-api-key", R"({"MISTRAL_API_KEY":"sk-m"})");
    store->put("user_01:cred:tolvane-local", R"({"ANTHROPIC_API_KEY":"sk-a"})");
    access_choice::set_access_choice("kept-api-key", "anthropic-api-key");
    access_choice::set_access_choice("kept-foreign", "openai-api-key");
    access_choice::set_access_choice("tolvane", "anthropic-api-key");

    const json anthropic_key = {{"ANTHROPIC_API_KEY", "sk-a"}};
    struct Case {
        std::string provider;
        std::optional<std::string> access;
        json expected;
    };
    const std::vector<Case> cases = {
        {"claude", std::nullopt, binding("anthropic-subscription", nullptr, "claude-code")},
        {"claude", "anthropic-api-key", binding("anthropic-api-key", anthropic_key, "claude-code")},
        {"claude", "openai-api-key", binding("anthropic-subscription", nullptr, "claude-code")},
        // Exact, case-sensitive comparison.
        {"claude", "Anthropic-API-Key", binding("anthropic-subscription", nullptr, "claude-code")},
        // Outside the table: the claude record, and its kept choice is found by the id as given.
        {"kept-api-key", std::nullopt, binding("anthropic-api-key", anthropic_key, "claude-code")},
        {"kept-api-key", "anthropic-subscription", binding("anthropic-subscription", nullptr, "claude-code")},
        {"kept-api-key", "openai-api-key", binding("anthropic-api-key", anthropic_key, "claude-code")},
        {"kept-foreign", std::nullopt, binding("anthropic-subscription", nullptr, "claude-code")},
        {"", std::nullopt, binding("anthropic-subscription", nullptr, "claude-code")},
        {"tolvane", std::nullopt, binding("tolvane-local", nullptr, "mastra")},
        {"tolvane", "anthropic-api-key", binding("tolvane-local", nullptr, "mastra")},
        {"openai", std::nullopt, binding("openai-subscription", nullptr, "codex")},
        // The access keeps its choice with no key stored: never a fallback to the subscription.
        {"openai", "openai-api-key", binding("openai-api-key", nullptr, "codex")},
        {"gemini", std::nullopt, binding("google-api-key", nullptr, "gemini")},
        // The Mistral agent keeps its key itself.
        {"mistral", std::nullopt, binding("mistral-api-key", nullptr, "mistral")},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> access;
        if (c.access) access = *c.access;
        EXPECT_EQ(access_choice::binding_json(c.provider, access), c.expected)
            << "provider '" << c.provider << "' access " << c.access.value_or("(none)");
    }
}

TEST_F(Binding, NoCurrentAccountMeansNoCredential) {
    store->put("user_01:cred:anthropic-api-key", R"({"ANTHROPIC_API_KEY":"sk-a"})");
    accounts::set_current(std::nullopt);
    EXPECT_EQ(access_choice::binding_json("claude", "anthropic-api-key"),
              binding("anthropic-api-key", nullptr, "claude-code"));
}

TEST_F(Binding, AWarmBindingDoesNotAskTheKeychain) {
    store->put("user_01:cred:anthropic-api-key", R"({"ANTHROPIC_API_KEY":"sk-a"})");
    for (int i = 0; i < 3; ++i) {
        (void)access_choice::binding_json("claude", "anthropic-api-key");
        (void)access_choice::binding_json("claude");
    }
    // One read of the key, one (cached) absence for the subscription.
    EXPECT_EQ(store->gets, 1);
}

TEST_F(Binding, SeedKeepsWhatWasSetAndSetReplacesTheSeed) {
    access_choice::set_access_choice("set-then-seed", "anthropic-api-key");
    access_choice::seed_access_choices({{"set-then-seed", "anthropic-subscription"}, {"seed-then-set", "anthropic-api-key"}});
    access_choice::set_access_choice("seed-then-set", "anthropic-subscription");
    access_choice::seed_access_choices({{"seed-then-set", "anthropic-api-key"}});

    EXPECT_EQ(access_choice::binding_json("set-then-seed")["access"], "anthropic-api-key");
    EXPECT_EQ(access_choice::binding_json("seed-then-set")["access"], "anthropic-subscription");
}

TEST_F(Binding, Commands) {
    tolvane::Commands commands;
    access_choice::register_commands(commands);
    auto set = testing_support::call_command(commands, "set_access_choice",
                                             {{"provider", "by-command"}, {"access", "anthropic-api-key"}});
    ASSERT_TRUE(set.ok) << set.value.dump();
    EXPECT_EQ(set.value, nullptr);
    auto seeded = testing_support::call_command(
        commands, "seed_access_choices",
        {{"choices", {{"by-command", "anthropic-subscription"}, {"seeded-by-command", "anthropic-api-key"}}}});
    ASSERT_TRUE(seeded.ok) << seeded.value.dump();
    EXPECT_EQ(seeded.value, nullptr);
    EXPECT_EQ(access_choice::binding_json("by-command")["access"], "anthropic-api-key");
    EXPECT_EQ(access_choice::binding_json("seeded-by-command")["access"], "anthropic-api-key");

    // Arguments of the wrong shape are refused before anything is kept.
    auto wrong = testing_support::call_command(commands, "seed_access_choices",
                                               {{"choices", {{"wrong-shape", 1}}}});
    EXPECT_FALSE(wrong.ok);
    auto missing = testing_support::call_command(commands, "set_access_choice", {{"provider", "wrong-shape"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command set_access_choice missing required key access");
}

}  // namespace access_choice_test

}  // namespace access_choice_access_choice_test
}  // namespace
