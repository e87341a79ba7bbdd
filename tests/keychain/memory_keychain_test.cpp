// Memory end to end: the built app, with a sign-in in the real Secret Service keychain whose token
// carries "desktop-memory", fetches the account's memories once at start-up, and
// `tolvane call extract_memories` has the fake sidecar's agent propose facts that come back kept,
// while no log file holds the token or a fact.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_api.h"
#include "keychain/keychain_fixture.h"
#include "keychain/signed_in_app.h"
#include "support/app_process.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/installed_harness.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace memory_keychain_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::FakeApi;
using testing_support::FakeSidecar;
using testing_support::TempHome;
namespace fs = std::filesystem;

constexpr const char* ACCOUNT = "u1";
const std::string FACT = "The user prefers tabs for indentation.";

TEST(MemoryKeychain, StartUpFetchesTheMemoriesAndExtractMemoriesAnswersTheKeptFacts) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    TempHome home;
    const auto signed_in = keychain_testing::sign_in(home, ACCOUNT,
                                                     {{"userId", ACCOUNT},
                                                      {"organizationId", "o1"},
                                                      {"feature_flags", {"desktop-memory"}},
                                                      {"exp", 4102444800}},
                                                     "rt-memory");
    ASSERT_TRUE(signed_in);
    const std::string access = *signed_in;

    testing_support::install_claude_harness(home);

    FakeApi api;
    api.script("GET", "/memories/extraction-prompt", 200,
               R"({"fenceTag":"turns","version":"v3","prompt":"Learn about the user.\n{{turns}}"})");
    api.script("GET", "/memories", 200, R"({"rows":[{"memory":"Works in C++."}]})");
    FakeSidecar fake;
    fake.set("extractMemories",
             json::array({json{{"facts", {{{"text", FACT}, {"category", "preference"}, {"label", "user"}}}}}}));

    auto env = fake.env();
    env["TOLVANE_API_BASE"] = api.base();
    AppProcess app(home, env);
    ASSERT_TRUE(testing_support::poll_until([&] { return !api.requests_to("GET", "/memories").empty(); }, 60s));

    const auto extracted = app.run_cli(
        {"call", "extract_memories",
         R"({"conversationId":"x","turns":[{"role":"user","text":"I prefer tabs"},{"role":"agent","provider":"claude","text":"Noted"}]})"},
        90s);
    ASSERT_EQ(extracted.code, 0) << extracted.out << extracted.err;
    EXPECT_EQ(json::parse(extracted.out),
              (json{{"outcome", "facts"},
                    {"promptVersion", "v3"},
                    {"facts", {{{"text", FACT}, {"category", "preference"}}}},
                    {"proposed", 1}}))
        << extracted.out;

    const auto missing = app.run_cli({"call", "extract_memories", R"({"conversationId":"x"})"}, 30s);
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE((missing.out + missing.err).find("command extract_memories missing required key turns"),
              std::string::npos)
        << missing.out << missing.err;

    // Start-up fetched once; the command asked the service for nothing but the prompt.
    EXPECT_EQ(api.requests_to("GET", "/memories").size(), 1u);
    EXPECT_EQ(api.requests_to("GET", "/memories/extraction-prompt").size(), 1u);

    (void)app.terminate();
    const std::string logs = testing_support::read_folder(home.app_data() / "logs");
    EXPECT_FALSE(logs.empty());
    EXPECT_EQ(logs.find(access), std::string::npos);
    EXPECT_EQ(logs.find(FACT), std::string::npos);
}

}  // namespace memory_keychain_test
}  // namespace
