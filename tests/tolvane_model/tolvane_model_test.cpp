// Model sources: the parse of a source's name, and the interim seams that serve the cloud only:
// the source from the stored selection or the sign-in, the endpoint, the key and the window.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "auth/session.h"
#include "config/settings.h"
#include "fakes/fake_idp.h"
#include "preferences/preferences.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tolvane_model/tolvane_model.h"

namespace {

using tolvane_model::Source;
using testing_support::ScopedEnv;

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
        EXPECT_EQ(tolvane_model::parse_source(text), expected) << '"' << text << '"';
    }
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A temporary home with account "u1" current, its preferences fresh, and the sign-in cache set
// directly (no keychain): signed out unless `sign_in` is called.
class InterimSources : public ::testing::Test {
protected:
    void SetUp() override {
        preferences::unload();
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        *auth::SESSION_CACHE.lock() = auth::SessionCache{true, std::nullopt};
    }
    void TearDown() override {
        *auth::SESSION_CACHE.lock() = {};
        accounts::set_current(std::nullopt);
        preferences::unload();
    }

    void sign_in(std::int64_t expires_in) {
        auth::StoredSession session{testing_support::FakeIdp::make_token({{"userId", "u1"}, {"exp", unix_now() + expires_in}}),
                                    "rt-1", std::nullopt};
        *auth::SESSION_CACHE.lock() = auth::SessionCache{true, session};
    }
    std::string access_token() const { return auth::SESSION_CACHE.lock()->session->access_token; }

    // Replaces the stored selection whole (an update merges objects key by key).
    void store_selection(const nlohmann::json& selection) {
        ASSERT_TRUE(preferences::update({{"agents", {{"mastra", {{"selection", nullptr}}}}}}).ok());
        ASSERT_TRUE(preferences::update({{"agents", {{"mastra", {{"selection", selection}}}}}}).ok());
    }

    testing_support::TempHome home;
    testing_support::LogCapture logs;
};

TEST_F(InterimSources, TheStoredSelectionWhenItReadsElseTheCloudWhenSignedInElseNone) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> selection;
        std::optional<Source> signed_out;
        std::optional<Source> signed_in;
    };
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, std::nullopt, Source::cloud},
        {"self-hosted chosen", nlohmann::json{{"activeSource", "self-hosted"}}, Source::self_hosted,
         Source::self_hosted},
        {"local chosen", nlohmann::json{{"activeSource", "local"}, {"models", {{"local", "qwen3.5-4b"}}}},
         Source::on_device, Source::on_device},
        {"cloud chosen with its window", nlohmann::json{{"activeSource", "cloud"}, {"cloudContextWindow", 128000}},
         Source::cloud, Source::cloud},
        {"a selection without a source is the on-device default", nlohmann::json{{"models", nlohmann::json::object()}},
         Source::on_device, Source::on_device},
        {"the older form wins over the current form's default",
         nlohmann::json{{"source", "self-hosted"}, {"modelId", "m"}}, Source::self_hosted, Source::self_hosted},
        {"a picker value is not a stored source", nlohmann::json{{"activeSource", "on-device"}}, std::nullopt,
         Source::cloud},
        {"a bad window spoils the selection", nlohmann::json{{"activeSource", "local"}, {"cloudContextWindow", -1}},
         std::nullopt, Source::cloud},
        {"a model that is not text spoils the selection",
         nlohmann::json{{"activeSource", "local"}, {"models", {{"cloud", 7}}}}, std::nullopt, Source::cloud},
        {"not an object", nlohmann::json("cloud"), std::nullopt, Source::cloud},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_selection(c.selection ? *c.selection : nlohmann::json(nullptr));
        *auth::SESSION_CACHE.lock() = auth::SessionCache{true, std::nullopt};
        EXPECT_EQ(tolvane_model::effective_source(), c.signed_out.value_or(Source::cloud));
        sign_in(3600);
        EXPECT_EQ(tolvane_model::effective_source(), c.signed_in);
    }
}

TEST_F(InterimSources, TheEndpointIsTheOverrideElseTheServiceForTheCloudElseNotAvailable) {
    ScopedEnv api{"TOLVANE_API_BASE", "http://127.0.0.1:9"};
    const std::string service = config::api_base() + "/llm/v1";
    const std::string unavailable = "this model source is not available yet";
    const std::vector<Source> every = {Source::cloud, Source::on_device, Source::self_hosted};
    for (const char* blank : {static_cast<const char*>(nullptr), "", "  \t"}) {
        ScopedEnv local{"TOLVANE_LOCAL_OPENAI_BASE_URL", blank ? std::optional<std::string>(blank) : std::nullopt};
        SCOPED_TRACE(blank ? std::string("override '") + blank + "'" : "no override");
        for (auto source : every) {
            auto url = tolvane_model::ensure_local_server(source);
            if (source == Source::cloud) {
                ASSERT_TRUE(url.ok()) << url.error();
                EXPECT_EQ(*url, service);
            } else {
                ASSERT_FALSE(url.ok());
                EXPECT_EQ(url.error(), unavailable);
            }
        }
    }
    // Set and not blank: every source answers it exactly as set, spaces included.
    ScopedEnv local{"TOLVANE_LOCAL_OPENAI_BASE_URL", " http://127.0.0.1:8080/v1"};
    for (auto source : every) {
        auto url = tolvane_model::ensure_local_server(source);
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(*url, " http://127.0.0.1:8080/v1");
    }
}

TEST_F(InterimSources, OnlyTheCloudGetsAKeyAndItIsTheAccountsAccessToken) {
    for (Source source : {Source::cloud, Source::on_device, Source::self_hosted}) {
        auto extras = tolvane_model::local_runtime_extras(source);
        EXPECT_FALSE(extras.model_id);
        EXPECT_FALSE(extras.api_key) << "signed out";
    }
    sign_in(3600);
    auto cloud = tolvane_model::local_runtime_extras(Source::cloud);
    EXPECT_FALSE(cloud.model_id);
    EXPECT_EQ(cloud.api_key, access_token());
    for (Source source : {Source::on_device, Source::self_hosted}) {
        auto extras = tolvane_model::local_runtime_extras(source);
        EXPECT_FALSE(extras.model_id);
        EXPECT_FALSE(extras.api_key);
    }
}

TEST_F(InterimSources, AFailedRefreshGivesNoKeyAndLogsNoSecret) {
    testing_support::FakeIdp idp;
    idp.set_refresh_token("rt-1");
    idp.fail_next(testing_support::FakeIdp::Failure::server_error);
    ScopedEnv base{"TOLVANE_IDP_BASE", idp.base()};
    ScopedEnv client{"TOLVANE_IDP_CLIENT_ID", "client_test"};
    sign_in(-10);
    const std::string expired = access_token();

    auto extras = tolvane_model::local_runtime_extras(Source::cloud);
    EXPECT_FALSE(extras.api_key);
    EXPECT_TRUE(logs.contains("tolvane cloud: access-token refresh failed, chat will 401: "));
    for (const auto& message : logs.messages()) {
        EXPECT_EQ(message.find(expired), std::string::npos) << message;
        EXPECT_EQ(message.find("rt-1"), std::string::npos) << message;
    }
}

TEST(ModelSource, TheContextWindowIsTwoHundredThousandForTheCloudElse8192) {
    EXPECT_EQ(tolvane_model::context_window_for(Source::cloud), 200000u);
    EXPECT_EQ(tolvane_model::context_window_for(Source::on_device), 8192u);
    EXPECT_EQ(tolvane_model::context_window_for(Source::self_hosted), 8192u);
}

}  // namespace
