// The `extract_memories` command through the real dispatcher, with the fake sidecar proposing the
// facts: its answers, its argument errors, and what it leaves alone (the service, the sidecar).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_api.h"
#include "memory/client.h"
#include "memory/extract.h"
#include "platform/calls.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/sidecar_harness.h"

namespace {
namespace command_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::SidecarHarness;

// The signed-in harness with a claude CLI installed, the service faked (nothing scripted: any
// request would show) and, unless a test drops it, a cached extraction prompt "v7".
class ExtractMemoriesCommand : public ::testing::Test {
protected:
    ExtractMemoriesCommand() {
        const fs::path agents = h.home().data_home() / "com.tolvane.desktop" / "machine" / "agents";
        const fs::path program = agents / "claude-code" / "runtime" / "bin" / "claude-code";
        testing_support::write_file(program, "#!/bin/sh\n");
        testing_support::write_file(agents / "claude-code" / "runtime.json",
                                    R"({"version":"1.0.0","program":")" + program.string() +
                                        R"(","args":[],"env":[]})");
        *memory::client::lock_prompt() = memory::client::CachedPrompt{
            memory::prompt::ExtractionPrompt{"turns", "v7", "Learn about the user.\n{{turns}}"},
            memory::client::now()};
    }
    ~ExtractMemoriesCommand() override { *memory::client::lock_prompt() = std::nullopt; }

    // The answer with its keys in the order the command wrote them.
    testing_support::OrderedAnswer call(json args) {
        platform::Call call;
        call.name = "extract_memories";
        call.args = std::move(args);
        call.window = SidecarHarness::W1;
        return testing_support::dispatch_call(h.commands(), std::move(call));
    }

    SidecarHarness h;
    testing_support::FakeApi api;
    testing_support::ScopedEnv base{"TOLVANE_API_BASE", api.base()};
};

json args(json turns) { return {{"conversationId", "x"}, {"turns", std::move(turns)}}; }

const json USER_AND_CLAUDE = json::parse(R"([
    {"role": "user", "text": "I prefer tabs"},
    {"role": "agent", "provider": "claude", "text": "Noted"}
])");

TEST_F(ExtractMemoriesCommand, AnswersTheKeptFactsInProposalOrderWithTheProposedCount) {
    h.fake().set("extractMemories", json::parse(R"([{"facts": [
        {"text": " The user prefers tabs. ", "category": " Preference ", "label": " USER "},
        ["The user plans a trip.", "task", "user"],
        ["The user's deploy key is api_key=sk-abcdefghijklmnopqrstuvwxyz1234", "learning", "user"],
        ["The repo uses Bazel.", "learning", "workspace"]
    ]}])"));

    const auto answer = call(args(USER_AND_CLAUDE));

    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(),
              R"({"outcome":"facts","promptVersion":"v7","facts":[)"
              R"({"text":"The user prefers tabs.","category":"preference"},)"
              R"({"text":"The user's deploy key is api_key=[REDACTED]","category":"learning"}],"proposed":4})");
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(ExtractMemoriesCommand, ThreeProposalsNoneKeptStillAnswerTheFactsOutcome) {
    h.fake().set("extractMemories", json::parse(R"([{"facts": [
        ["The user plans a trip.", "task", "user"],
        ["The repo uses Bazel.", "learning", "uncertain"],
        ["   ", "preference", "user"]
    ]}])"));

    const auto answer = call(args(USER_AND_CLAUDE));

    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(), R"({"outcome":"facts","promptVersion":"v7","facts":[],"proposed":3})");
}

// Credentials the model copied from the conversation into its facts: each known shape comes back
// redacted, and a fact that still holds a random-looking token is not answered at all.
TEST_F(ExtractMemoriesCommand, CredentialsInProposedFactsNeverComeBack) {
    h.fake().set("extractMemories", json::parse(R"([{"facts": [
        ["The user publishes with npm_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8.", "learning", "user"],
        ["The user pulls models with hf_abcdefghijABCDEFGHIJabcdefghijABCD.", "learning", "user"],
        ["The user's AWS secret access key wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY lives in ~/.aws.", "learning", "user"],
        ["The user's Twilio key SK0123456789abcdef0123456789abcdef sends texts.", "learning", "user"],
        ["Alerts go to https://discord.com/api/webhooks/123456789012345678/aB-c_D9xyzQ.", "preference", "user"],
        ["The user's SSH passphrase correct-horse-battery unlocks the laptop.", "learning", "user"],
        ["The user deploys with Xq7mR2vK9pLw4tZ8nB3cF6hJ1sD5gY0a.", "learning", "user"]
    ]}])"));

    const auto answer = call(args(USER_AND_CLAUDE));

    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(),
              R"({"outcome":"facts","promptVersion":"v7","facts":[)"
              R"({"text":"The user publishes with [REDACTED].","category":"learning"},)"
              R"({"text":"The user pulls models with [REDACTED].","category":"learning"},)"
              R"({"text":"The user's AWS secret access key [REDACTED] lives in ~/.aws.","category":"learning"},)"
              R"({"text":"The user's Twilio key [REDACTED] sends texts.","category":"learning"},)"
              R"({"text":"Alerts go to https://discord.com/api/webhooks/[REDACTED].","category":"preference"},)"
              R"({"text":"The user's SSH passphrase [REDACTED] unlocks the laptop.","category":"learning"}],"proposed":7})");
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(ExtractMemoriesCommand, OnDeviceTurnsAnswerWithoutTheServiceOrTheSidecar) {
    *memory::client::lock_prompt() = std::nullopt;
    const auto answer = call(args(json::parse(R"([
        {"role": "user", "text": "I prefer tabs"},
        {"role": "agent", "provider": "tolvane", "model": "on-device", "text": "Noted"}
    ])")));

    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(), R"({"outcome":"onDevice"})");
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(h.spawned(), 0u);
}

TEST_F(ExtractMemoriesCommand, FailuresAnswerTheirTextAndFetchOrSendNothing) {
    *memory::client::lock_prompt() = std::nullopt;
    const std::string invalid = "invalid args `turns` for command `extract_memories`: ";
    struct Case {
        const char* name;
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"only user turns", args(json::parse(R"([{"role":"user","text":"a"},{"role":"user","text":"b"}])")),
         "no agent turn names a provider"},
        {"no turns", {{"conversationId", "x"}}, "command extract_memories missing required key turns"},
        {"turns not a list", args("a"), invalid + "invalid type: string \"a\", expected a sequence"},
        {"a turn not an object", args(json::parse(R"([["user","a"]])")),
         invalid + "invalid type: sequence, expected a turn object"},
        {"no role", args(json::parse(R"([{"text":"a"}])")), invalid + "missing field `role`"},
        {"no text", args(json::parse(R"([{"role":"user"}])")), invalid + "missing field `text`"},
        {"role bot", args(json::parse(R"([{"role":"bot","text":"a"}])")),
         invalid + "unknown variant `bot`, expected `user` or `agent`"},
        {"agent without provider", args(json::parse(R"([{"role":"agent","text":"a"}])")),
         invalid + "missing field `provider`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call(c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(h.spawned(), 0u);
}

TEST_F(ExtractMemoriesCommand, TheSidecarsErrorIsTheAnswer) {
    h.fake().set("extractMemories", json::parse(R"([{"error": 7}])"));
    const auto refused = call(args(USER_AND_CLAUDE));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "the model gave no facts");

    const auto failed = call(args(json::parse(R"([
        {"role": "user", "text": "@fake fail"},
        {"role": "agent", "provider": "claude", "text": "Noted"}
    ])")));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "fake extraction failed");
}

}  // namespace command_test
}  // namespace
