// Model sources seen from their callers: the parse of a source's name, the fields a side job
// carries (`utility_model`) and the model id and key of a chat (`local_runtime_extras`).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "auth/session.h"
#include "config/settings.h"
#include "credentials/credentials.h"
#include "fakes/fake_idp.h"
#include "fakes/memory_secret_store.h"
#include "lib/managed.h"
#include "preferences/preferences.h"
#include "support/build_paths.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/process_scan.h"
#include "support/temp_home.h"
#include "tolvane_model/models.h"
#include "tolvane_model/slot.h"
#include "tolvane_model/tolvane_model.h"

namespace {
namespace tolvane_model_test {

using nlohmann::json;
using testing_support::HookOverride;
using testing_support::ScopedEnv;
using tolvane_model::Source;

// Surrounding blanks are expected to be dropped, so "\non-device " still parses, while case and
// inner characters must match: "Cloud" and "cloud x" give nothing. The spellings "local" and
// "on-device" lead to the same source.
TEST(ModelSource, ParsesTheThreeNamesTrimmedAndExact) {
    const std::vector<std::pair<std::string, std::optional<Source>>> cases = {
        {"cloud", Source::cloud},
        {"  cloud\t", Source::cloud},
        {"local", Source::on_device},
        {"\non-device ", Source::on_device},
        {"self-hosted", Source::self_hosted},
        {"Cloud", std::nullopt},
        {"on device", std::nullopt},
        {"selfHosted", std::nullopt},
        {"cloud x", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The quotes in the failure message tell the empty text from the one of three blanks.
        EXPECT_EQ(tolvane_model::parse_source(text), expected) << '"' << text << '"';
    }
}

// Whole seconds since the epoch, the unit of a token's `exp` claim.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A temporary home with account "u1" current, its `preferences.json` written by hand, an
// in-memory keychain, and the sign-in cache set directly: signed out unless `sign_in` is called.
class SideJobModel : public ::testing::Test {
protected:
    // The fixture's members are constructed before this runs, so the temporary home and the memory
    // keychain are in place when the account is chosen. A failed ASSERT here skips the test body,
    // but TearDown still runs.
    void SetUp() override {
        preferences::unload();
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        *auth::SESSION_CACHE.lock() = auth::SessionCache{true, std::nullopt};
        // Keys read by an earlier test stay cached for the process otherwise.
        credentials::forget_all();
    }
    // Resets the state shared by the whole process while the temporary home and keychain still
    // exist, since members are destroyed after this.
    void TearDown() override {
        credentials::forget_all();
        *auth::SESSION_CACHE.lock() = {};
        accounts::set_current(std::nullopt);
        preferences::unload();
    }

    // `expires_in` counts seconds from now and may be negative: -10 gives a token that ran out ten
    // seconds ago. The refresh token is "rt-1" each time, which the failed-refresh test relies on.
    void sign_in(std::int64_t expires_in) {
        auth::StoredSession session{
            testing_support::FakeIdp::make_token({{"userId", "u1"}, {"exp", unix_now() + expires_in}}), "rt-1",
            std::nullopt};
        *auth::SESSION_CACHE.lock() = auth::SessionCache{true, session};
    }
    // Call it after `sign_in`: it dereferences the optional session without a check. The string is
    // copied out before the temporary from `lock()` goes away.
    std::string access_token() const { return auth::SESSION_CACHE.lock()->session->access_token; }

    // Takes the value stored under `agents.mastra`. The preferences are unloaded first so that
    // values read earlier don't stand in for the new file, and the "u1" in the path must match the
    // account chosen in SetUp.
    void write_mastra(const json& mastra) {
        preferences::unload();
        testing_support::write_file(home.data_home() / "com.tolvane.desktop" / "accounts" / "u1" / "preferences.json",
                                    json{{"version", 1}, {"agents", {{"mastra", mastra}}}}.dump());
    }

    // Members are destroyed in reverse order, so the home outlives the keychain, the log capture
    // and the environment guard.
    testing_support::TempHome home;
    testing_support::ScopedMemoryStore keychain;
    testing_support::LogCapture logs;
    ScopedEnv no_override{"TOLVANE_LOCAL_OPENAI_BASE_URL", std::nullopt};
};

// Each row checks all four fields and which sources the server hook was asked for. A readable
// source text outranks the stored `activeSource`; a missing or unreadable one falls back to it. A
// provider other than exactly "tolvane" leaves every field empty.
TEST_F(SideJobModel, TheFourFieldsFollowTheProviderAndTheSource) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::string provider;
        bool signed_in;
        // The endpoint double's answer for a source other than the cloud; none: the real hook.
        std::optional<tolvane::Result<std::string>> server;
        tolvane_model::UtilityModel expected;  // "{api}" in base_url stands for the service's address
        std::vector<Source> asked;             // the sources the endpoint double was asked for
    };
    // Port 5 differs from the stored self-hosted URL (7) and the service's address (9), so
    // `base_url` shows which route was taken.
    const std::string served = "http://127.0.0.1:5/v1";
    const tolvane::Result<std::string> not_downloaded = tolvane::fail("The on-device model isn't downloaded yet.");
    // The first three rows have a double ready to answer, so their empty last list proves the
    // server wasn't asked for at all, not merely that its answer was dropped.
    const std::vector<Case> cases = {
        {"another provider with a source text", "on-device", "claude", true, served, {}, {}},
        {"another provider without one", std::nullopt, "codex", true, served, {}, {}},
        {"a provider id of another case", "cloud", "Tolvane", true, served, {}, {}},
        {"on-device while the cloud is chosen", "on-device", "tolvane", true, served,
         {served, std::nullopt, std::nullopt, Source::on_device}, {Source::on_device}},
        {"on-device whose server cannot start", " local ", "tolvane", true, not_downloaded,
         {std::nullopt, std::nullopt, std::nullopt, Source::on_device}, {Source::on_device}},
        {"no text: the chosen cloud, its blank model and the token", std::nullopt, "tolvane", true, std::nullopt,
         {"{api}/llm/v1", std::nullopt, "{token}", Source::cloud}, {}},
        {"cloud signed out: no key", "cloud", "tolvane", false, std::nullopt,
         {"{api}/llm/v1", std::nullopt, std::nullopt, Source::cloud}, {}},
        {"self-hosted: the stored URL, its trimmed model and the key as stored", "self-hosted", "tolvane", false,
         std::nullopt, {"http://127.0.0.1:7/v1", "m", " k ", Source::self_hosted}, {}},
        {"an unread text: the chosen cloud", "on device", "tolvane", true, std::nullopt,
         {"{api}/llm/v1", std::nullopt, "{token}", Source::cloud}, {}},
    };
    ScopedEnv api{"TOLVANE_API_BASE", "http://127.0.0.1:9"};
    // The blanks are deliberate: " m " must come out as "m", and the cloud's " \t" must count as
    // no model. The local model is set although the on-device rows expect no model id.
    write_mastra({{"selection",
                   {{"activeSource", "cloud"}, {"models", {{"local", "qwen3.5-9b"}, {"selfHosted", " m "}, {"cloud", " \t"}}}}},
                  {"selfHosted", {{"baseUrl", "http://127.0.0.1:7/v1"}}}});
    // Unlike the model name, the key must keep its blanks: " k " is expected back unchanged.
    ASSERT_TRUE(credentials::set_provider_credential("tolvane-self-hosted", {{"TOLVANE_SELF_HOSTED_API_KEY", " k "}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *auth::SESSION_CACHE.lock() = auth::SessionCache{true, std::nullopt};
        if (c.signed_in) sign_in(3600);
        // Declared before `server` because the double captures it by reference; the override is
        // destroyed first.
        std::vector<Source> asked;
        std::optional<HookOverride<tolvane::Result<std::string>(Source)>> server;
        if (c.server) {
            server.emplace(tolvane_model::ensure_local_server, [&](Source source) {
                asked.push_back(source);
                return *c.server;
            });
        }
        // A copy, as the table is const. The placeholders are filled in here because the token
        // exists only once this row has signed in.
        auto expected = c.expected;
        if (expected.base_url == "{api}/llm/v1") expected.base_url = config::api_base() + "/llm/v1";
        if (expected.api_key == "{token}") expected.api_key = access_token();

        const auto got = tolvane_model::utility_model(c.model, c.provider);
        EXPECT_EQ(got.base_url, expected.base_url);
        EXPECT_EQ(got.model_id, expected.model_id);
        EXPECT_EQ(got.api_key, expected.api_key);
        EXPECT_EQ(got.source, expected.source);
        // Comparing the whole list also catches a second call for the same source.
        EXPECT_EQ(asked, c.asked);
    }
    // The expected URLs were built from `config::api_base()` itself and would follow a wrong
    // answer, so its value is pinned once here.
    EXPECT_EQ(config::api_base() + "/llm/v1", "http://127.0.0.1:9/llm/v1");
    // Only a failed refresh is worth a line; a failed start or a signed-out cloud is not.
    EXPECT_FALSE(logs.contains("tolvane cloud: "));
}

// The side job of an on-device conversation starts the local server (here the fake
// `llama-server`) and goes to it; neither a model id nor a key goes along.
TEST_F(SideJobModel, AnOnDeviceSideJobStartsTheLocalServerAndGoesToIt) {
    // The cloud is chosen, has a model and is signed in, so a job sent there by mistake would show
    // up as a model id "c" and a token.
    write_mastra({{"selection", {{"activeSource", "cloud"}, {"models", {{"local", "qwen3.5-4b"}, {"cloud", "c"}}}}}});
    sign_in(3600);
    auto folder = tolvane_model::models_dir();
    ASSERT_TRUE(folder.ok()) << folder.error();
    // The process counts below search for this path, so the first catalog entry has to be the file
    // that "qwen3.5-4b" leads to.
    const auto model_file = *folder / std::string(tolvane_model::catalog()[0].file);
    std::ofstream(model_file).close();
    // Gives the empty file the catalog's full size without writing the content; the added bytes
    // read as zeros.
    std::filesystem::resize_file(model_file, tolvane_model::catalog()[0].size_bytes);
    ScopedEnv bin{"TOLVANE_LLAMA_SERVER_BIN", (testing_support::tests_dir() / "fakes" / "llama-server").string()};
    ScopedEnv libdir{"TOLVANE_LLAMA_SERVER_LIBDIR", std::nullopt};
    ScopedEnv mode{"FAKE_LLAMA_MODE", std::nullopt};
    ScopedEnv health_after{"FAKE_LLAMA_HEALTH_AFTER", "1"};
    tolvane_model::ServerPacing pacing;
    // Whatever wait is asked for, 5 ms pass, which keeps the polling for the server's start short.
    pacing.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    // A day between rounds keeps the reaper out of a test that counts running servers.
    pacing.reaper_period = std::chrono::hours(24);
    tolvane::managed::manage(std::make_shared<tolvane_model::LocalServerState>(std::move(pacing)));
    // A destructor, so that a failed ASSERT, which returns early, still ends the server. It is
    // declared after the environment guards and therefore runs before they restore the variables.
    struct Cleanup {
        std::string model;
        ~Cleanup() {
            tolvane::managed::clear();
            testing_support::kill_processes_with_argument(model);
        }
    } cleanup{model_file.string()};

    const auto got = tolvane_model::utility_model(std::string("on-device"), "tolvane");
    // Must be an ASSERT: the next line dereferences the value.
    ASSERT_TRUE(got.base_url.has_value());
    EXPECT_TRUE(std::regex_match(*got.base_url, std::regex(R"(http://127\.0\.0\.1:[0-9]+/v1)"))) << *got.base_url;
    EXPECT_EQ(got.model_id, std::nullopt);
    EXPECT_EQ(got.api_key, std::nullopt);
    EXPECT_EQ(got.source, Source::on_device);
    // The model's path lies in this test's own temporary home, so servers of other runs aren't
    // counted.
    EXPECT_EQ(testing_support::processes_with_argument(model_file.string()).size(), 1u);
    // A second job reuses the running server.
    EXPECT_EQ(tolvane_model::utility_model(std::string("local"), "tolvane").base_url, got.base_url);
    EXPECT_EQ(testing_support::processes_with_argument(model_file.string()).size(), 1u);
}

TEST_F(SideJobModel, AChatGetsTheChosenModelIdAndTheKeyOfItsSource) {
    // No `activeSource` is stored, as the source is passed in directly. The local model is set,
    // yet no id is expected for it.
    write_mastra({{"selection", {{"models", {{"local", "qwen3.5-4b"}, {"selfHosted", "\tm1 "}, {"cloud", " c1"}}}}}});
    struct Case {
        Source source;
        std::optional<std::string> model_id;
        std::optional<std::string> api_key;
    };
    // Signed out and no key stored.
    for (const Case& c : std::vector<Case>{{Source::on_device, std::nullopt, std::nullopt},
                                           {Source::self_hosted, "m1", std::nullopt},
                                           {Source::cloud, "c1", std::nullopt}}) {
        SCOPED_TRACE(std::string(tolvane_model::source_text(c.source)));
        const auto extras = tolvane_model::local_runtime_extras(c.source);
        EXPECT_EQ(extras.model_id, c.model_id);
        EXPECT_EQ(extras.api_key, c.api_key);
    }
    sign_in(3600);
    ASSERT_TRUE(credentials::set_provider_credential("tolvane-self-hosted", {{"TOLVANE_SELF_HOSTED_API_KEY", "sk-self"}}));
    // This list is built after `sign_in` because `access_token()` reads the session at that
    // moment.
    for (const Case& c : std::vector<Case>{{Source::on_device, std::nullopt, std::nullopt},
                                           {Source::self_hosted, "m1", "sk-self"},
                                           {Source::cloud, "c1", access_token()}}) {
        SCOPED_TRACE(std::string(tolvane_model::source_text(c.source)));
        const auto extras = tolvane_model::local_runtime_extras(c.source);
        EXPECT_EQ(extras.model_id, c.model_id);
        EXPECT_EQ(extras.api_key, c.api_key);
    }
}

TEST_F(SideJobModel, AFailedRefreshGivesNoKeyAndLogsNoSecret) {
    testing_support::FakeIdp idp;
    // The same token `sign_in` stores, so the refresh fails through the queued server error and
    // not through an unknown token.
    idp.set_refresh_token("rt-1");
    idp.fail_next(testing_support::FakeIdp::Failure::server_error);
    ScopedEnv base{"TOLVANE_IDP_BASE", idp.base()};
    ScopedEnv client{"TOLVANE_IDP_CLIENT_ID", "client_test"};
    sign_in(-10);
    // Kept before the call under test, so the search below uses the token as it was then.
    const std::string expired = access_token();

    auto extras = tolvane_model::local_runtime_extras(Source::cloud);
    EXPECT_FALSE(extras.api_key);
    EXPECT_TRUE(logs.contains("tolvane cloud: access-token refresh failed, chat will 401: "));
    // Every captured message is searched for both tokens, the failure line above included, since
    // its ending isn't pinned.
    for (const auto& message : logs.messages()) {
        EXPECT_EQ(message.find(expired), std::string::npos) << message;
        EXPECT_EQ(message.find("rt-1"), std::string::npos) << message;
    }
}

}  // namespace tolvane_model_test
}  // namespace
