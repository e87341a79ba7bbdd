// Memory end to end: the built app, with a sign-in in the real Secret Service keychain whose token
// carries "desktop-memory", fetches the account's memories once at start-up, and
// `tolvane call extract_memories` has the fake sidecar's agent propose facts that come back kept,
// while no log file holds the token or a fact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
// One text used three times: the fake agent proposes it, the answer has to return it unchanged,
// and the logs are searched for it.
const std::string FACT = "The user prefers tabs for indentation.";

TEST(MemoryKeychain, StartUpFetchesTheMemoriesAndExtractMemoriesAnswersTheKeptFacts) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    TempHome home;
    // The sign-in and its feature flag must be in the keychain before the app starts, because the
    // fetch under test happens at start-up.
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
    // The version given here has to come back as `promptVersion` in the answer, which shows that
    // the command used this prompt.
    api.script("GET", "/memories/extraction-prompt", 200,
               R"({"fenceTag":"turns","version":"v3","prompt":"Learn about the user.\n{{turns}}"})");
    api.script("GET", "/memories", 200, R"({"rows":[{"memory":"Works in C++."}]})");
    FakeSidecar fake;
    // The fact is proposed with a label, but the answer expected below has only its text and
    // category.
    fake.set("extractMemories",
             json::array({json{{"facts", {{{"text", FACT}, {"category", "preference"}, {"label", "user"}}}}}}));

    auto env = fake.env();
    // Sends the app's requests to the fake service. It has to be set before the app is built, as
    // the app gets its environment at start.
    env["TOLVANE_API_BASE"] = api.base();
    AppProcess app(home, env);
    // Waits for the start-up fetch before any command runs. Otherwise the count at the end could
    // not tell a fetch made at start-up from one made by the command.
    ASSERT_TRUE(testing_support::poll_until([&] { return !api.requests_to("GET", "/memories").empty(); }, 60s));

    const auto extracted = app.run_cli(
        {"call", "extract_memories",
         R"({"conversationId":"x","turns":[{"role":"user","text":"I prefer tabs"},{"role":"agent","provider":"claude","text":"Noted"}]})"},
        90s);
    ASSERT_EQ(extracted.code, 0) << extracted.out << extracted.err;
    // Compared as a whole, so a missing or an additional key fails too. `proposed` counts what the
    // agent offered, not what was kept; here both are one.
    EXPECT_EQ(json::parse(extracted.out),
              (json{{"outcome", "facts"},
                    {"promptVersion", "v3"},
                    {"facts", {{{"text", FACT}, {"category", "preference"}}}},
                    {"proposed", 1}}))
        << extracted.out;

    // The same command without its turns has to fail with exit code 1 and name the missing key.
    const auto missing = app.run_cli({"call", "extract_memories", R"({"conversationId":"x"})"}, 30s);
    EXPECT_EQ(missing.code, 1);
    // Both streams are joined, so the test does not depend on which of them carries the message.
    EXPECT_NE((missing.out + missing.err).find("command extract_memories missing required key turns"),
              std::string::npos)
        << missing.out << missing.err;

    // Start-up fetched once; the command asked the service for nothing but the prompt.
    EXPECT_EQ(api.requests_to("GET", "/memories").size(), 1u);
    // The command has been called twice by now, so a count of one also shows that the refused call
    // did not fetch the prompt again.
    EXPECT_EQ(api.requests_to("GET", "/memories/extraction-prompt").size(), 1u);

    (void)app.terminate();
    // Read after the app has ended, so that what it logs while shutting down is searched as well.
    const std::string logs = testing_support::read_folder(home.app_data() / "logs");
    // An empty text would let both searches below pass without having looked at anything.
    EXPECT_FALSE(logs.empty());
    EXPECT_EQ(logs.find(access), std::string::npos);
    EXPECT_EQ(logs.find(FACT), std::string::npos);
}

// The built app's `extract_memories` with the fake sidecar proposing secrets of every shape a
// review found passing the filter, beside ordinary code facts it used to drop: the answer holds
// every ordinary fact whole and no secret's value.
TEST(MemoryKeychain, ExtractMemoriesAnswersOrdinaryFactsWholeAndNoSecretValue) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    TempHome home;
    ASSERT_TRUE(keychain_testing::sign_in(home, ACCOUNT,
                                          {{"userId", ACCOUNT},
                                           {"organizationId", "o1"},
                                           {"feature_flags", {"desktop-memory"}},
                                           {"exp", 4102444800}},
                                          "rt-memory"));
    testing_support::install_claude_harness(home);
    FakeApi api;
    api.script("GET", "/memories/extraction-prompt", 200,
               R"({"fenceTag":"turns","version":"v3","prompt":"Learn about the user.\n{{turns}}"})");
    api.script("GET", "/memories", 200, R"({"rows":[]})");
    // Facts that resemble secrets on the surface: long hexadecimal digests, a UUID, a base64
    // checksum, and the words pass, pin and password in harmless senses. Each has to come back
    // letter for letter, so a filter that is tightened too far fails here.
    const std::vector<std::string> ordinary = {
        "The workflows pin actions/checkout@v4 and actions/setup-node@v4",
        "All tests must pass on x86_64 and aarch64",
        "CI must pass with Clang17 and GCC13",
        "Release builds pass -march=x86-64-v3 to the compiler",
        "Builds pass with -std=gnu++20",
        "The status LED is on pin GPIO17",
        "Secrets live in Vault under kv/staging-2024",
        "The staging tenant id is 0b3f5c2e-8d71-4a9e-b6c4-2f1e9d8a7c35",
        "The fix landed in commit 3f9a2b7c1d4e5f60718293a4b5c6d7e8f9012345",
        "The release tarball's sha256 is 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "golang.org/x/text v0.14.0 h1:UagjNKlKntYXZGZZV56ksErd25BH2rnkf+0/64Wxb7I=",
        "The brand colour is #a1b2c3 and the hover colour #1f6feb",
        "Use `--password-stdin` instead of -p with docker login",
    };
    // Each text carries a password, a key or a password hash in a different form. A new entry also
    // needs its sensitive part in `values` below, or only its number is checked and a leak would
    // go unseen.
    const std::vector<std::string> secrets = {
        "Le mot de passe du serveur de staging est Winter2024!",
        "staging 数据库的密码是 Winter2024!",
        "The pusher app key is 7ad3773142a6692b25b8",
        "The api key: Xk29mQp7zL4w",
        "password: >-\n  Winter2024!",
        "SMTP_PASS=Xy;7k#Lm9!2Q",
        "{\n  \"user\": \"admin\",\n  \"pass\":\n    \"Winter2024!\"\n}",
        "Staging login:\nuser admin\npass\nWinter2024!",
        "sshpass -p 'Winter2024!' ssh deploy@staging",
        "redis-cli -a Winter2024!",
        "htpasswd -b .htpasswd admin Winter2024!",
        "https://bob:Win/ter2024@git.example.com/repo",
        "The user logs into staging as admin / Winter2024!",
        // Look-alike letters, a language, shapes of SQL, server configs and clients, a command in a
        // code span and over lines, a value in quoted pieces and a JSON escape in a key.
        "p\u0430ssword: Qm7!vR2pLx",
        "Adgangskoden til testserveren er K0benhavn!",
        "GRANT ALL ON shop.* TO 'app'@'%' IDENTIFIED BY 'Qm7!vR2pLx';",
        "cqlsh -u cassandra -p Qm7!vR2pLx; mosquitto_pub -u app -P Qm7!vR2pLx -t t",
        "admin:$apr1$Xk29mQp7$zL4wAb12Cd34Ef56Gh78I/",
        "Run `mysql -u root -pK0benhavn!` there",
        "cqlsh -u cassandra \\\n  -p K0benhavn! cass01",
        "DB_PASSWORD = \"K0ben\" \"havn2024!\"",
        "{\"pass\\u0077ord\": \"Qm7!vR2pLx\"}",
    };
    // The parts that must not appear anywhere. Some are only pieces of a longer secret: if a
    // filter stopped at the semicolon inside a password, the rest would slip through and a search
    // for the full password would miss it. The password given in two quoted pieces is covered by
    // its second piece for the same reason. No ordinary fact may contain one of these, since it
    // could then satisfy only one of the two checks.
    const std::vector<std::string> values = {"Winter2024!", "7ad3773142a6692b25b8", "Xk29mQp7zL4w", "Xy;7k#Lm9!2Q",
                                             "7k#Lm9", "Win/ter2024", "Qm7!vR2pLx", "K0benhavn!",
                                             "zL4wAb12Cd34Ef56Gh78I", "havn2024!"};
    // All proposals get the same category and label, so only the text can make the difference
    // between a fact that is kept and one that is not.
    json proposed = json::array();
    for (const auto& text : ordinary) proposed.push_back({{"text", text}, {"category", "learning"}, {"label", "user"}});
    for (const auto& text : secrets) proposed.push_back({{"text", text}, {"category", "learning"}, {"label", "user"}});
    FakeSidecar fake;
    fake.set("extractMemories", json::array({json{{"facts", proposed}}}));
    auto env = fake.env();
    env["TOLVANE_API_BASE"] = api.base();
    AppProcess app(home, env);

    const auto extracted = app.run_cli(
        {"call", "extract_memories",
         R"({"conversationId":"x","turns":[{"role":"user","text":"notes"},{"role":"agent","provider":"claude","text":"Noted"}]})"},
        90s);
    ASSERT_EQ(extracted.code, 0) << extracted.out << extracted.err;
    const json answer = json::parse(extracted.out);
    EXPECT_EQ(answer["outcome"], "facts");
    // The count includes what the filter held back: 13 ordinary facts and 22 secrets give 35. It
    // shows that all proposals reached the filter, so a value missing from the answer was removed
    // there and not lost on the way.
    EXPECT_EQ(answer["proposed"], ordinary.size() + secrets.size());
    std::vector<std::string> kept;
    for (const auto& fact : answer["facts"]) kept.push_back(fact["text"]);
    // Looks for the exact text, so a fact that was shortened or partly masked counts as missing.
    // Other kept facts are allowed, as long as they hold none of the values.
    for (const auto& text : ordinary) EXPECT_NE(std::find(kept.begin(), kept.end(), text), kept.end()) << text;
    // Searches the raw output and not just the kept facts, so a value in any other field is found
    // too. None of the values has a quote or a backslash, so JSON escaping cannot hide one.
    for (const auto& value : values) EXPECT_EQ(extracted.out.find(value), std::string::npos) << value;
    (void)app.terminate();
    // The logs are read once the app has ended. A secret kept out of the answer must not survive
    // in a log line about the proposal either.
    const std::string logs = testing_support::read_folder(home.app_data() / "logs");
    for (const auto& value : values) EXPECT_EQ(logs.find(value), std::string::npos) << value;
}

}  // namespace memory_keychain_test
}  // namespace
