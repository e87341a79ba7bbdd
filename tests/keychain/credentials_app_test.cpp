// Provider keys end to end: the built app, with user_01 recorded as its account, stores a key in
// the real keyring (where secret-tool finds it), tells the windows, and leaves no trace of the
// key in its files or logs; without a session bus the store is refused and nothing is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "keychain_fixture.h"
#include "support/app_process.h"
#include "support/command_call.h"
#include "support/temp_home.h"

namespace {
namespace credentials_app_test {

using namespace std::chrono_literals;
using nlohmann::json;

const json STORE_ARGS = {{"access", "anthropic-api-key"}, {"fields", {{"ANTHROPIC_API_KEY", " sk-test "}}}};

// Whether any file under `folder` holds `text` (grep exits 1 when nothing matches).
bool any_file_holds(const std::filesystem::path& folder, const std::string& text) {
    process::Options options;
    options.argv = {"grep", "-rlF", text, folder.string()};
    auto out = process::run(options, std::chrono::seconds(30));
    EXPECT_TRUE(out.ok());
    if (!out) return true;
    EXPECT_TRUE(out->status.code == 0 || out->status.code == 1) << out->err;
    return out->status.code != 1;
}

// The next event frame named `name`.
std::optional<json> next_event(bridge::Client& client, const std::string& name) {
    for (;;) {
        auto frame = client.next_message(20s);
        if (!frame) return std::nullopt;
        if (frame->value("event", "") == name) return frame->at("payload");
    }
}

TEST(CredentialsApp, StoresTheKeyInTheKeyringOnly) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    testing_support::TempHome home;
    testing_support::record_current_account(home, "user_01");
    testing_support::AppProcess app(home);
    auto client = app.client();

    auto stored = client.call("set_provider_credential", STORE_ARGS, 30s);
    ASSERT_TRUE(stored.ok()) << stored.error();
    ASSERT_TRUE(stored->ok) << stored->value.dump();
    EXPECT_EQ(stored->value, nullptr);
    EXPECT_EQ(next_event(client, "provider-credential-changed"), json({{"access", "anthropic-api-key"}}));

    EXPECT_EQ(keychain_testing::lookup("user_01:cred:anthropic-api-key"), R"({"ANTHROPIC_API_KEY":" sk-test "})");

    auto has = client.call("has_provider_credential", {{"access", "anthropic-api-key"}}, 30s);
    ASSERT_TRUE(has.ok());
    EXPECT_EQ(has->value, true);

    auto refused = client.call(
        "set_provider_credential", {{"access", "mistral-api-key"}, {"fields", {{"MISTRAL_API_KEY", "sk-test"}}}}, 30s);
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, "unsupported credential access: mistral-api-key");

    // The app's folder, its logs included, while it runs and after it has ended.
    const auto app_folder = home.data_home() / "com.tolvane.desktop";
    ASSERT_TRUE(std::filesystem::exists(app_folder));
    EXPECT_FALSE(any_file_holds(app_folder, "sk-test"));
    app.terminate();
    EXPECT_FALSE(any_file_holds(app_folder, "sk-test"));
    EXPECT_FALSE(any_file_holds(home.root(), "sk-test"));
}

TEST(CredentialsApp, WithNoSessionBusTheStoreIsRefused) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    testing_support::TempHome home;
    testing_support::record_current_account(home, "user_02");
    {
        // With the bus, the account is current and a key can be stored and cleared: the refusal
        // below comes from the missing keychain, not from a missing account.
        testing_support::AppProcess app(home);
        auto client = app.client();
        auto stored = client.call(
            "set_provider_credential", {{"access", "openai-api-key"}, {"fields", {{"OPENAI_API_KEY", "sk-o"}}}}, 30s);
        ASSERT_TRUE(stored.ok() && stored->ok) << (stored.ok() ? stored->value.dump() : stored.error());
        auto cleared = client.call("clear_provider_credential", {{"access", "openai-api-key"}}, 30s);
        ASSERT_TRUE(cleared.ok() && cleared->ok);
        app.terminate();
    }

    // The app inherits this environment: no session bus to find, no display to start one for.
    testing_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testing_support::ScopedEnv no_display("DISPLAY", std::nullopt);
    testing_support::AppProcess app(home);
    auto client = app.client();

    auto stored = client.call("set_provider_credential", STORE_ARGS, 30s);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_FALSE(stored->ok);
    EXPECT_EQ(stored->value, "Couldn't store credential \u2014 keychain rejected the write");
    auto has = client.call("has_provider_credential", {{"access", "anthropic-api-key"}}, 30s);
    ASSERT_TRUE(has.ok());
    EXPECT_EQ(has->value, false);

    app.terminate();
    EXPECT_FALSE(any_file_holds(home.root(), "sk-test"));
}

}  // namespace credentials_app_test
}  // namespace
