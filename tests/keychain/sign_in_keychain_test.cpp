// The sign-in status and sign-out end to end, with the session in the real Secret Service
// keychain: the built app reads an item `secret-tool` stored, answers the status with its keys in
// order, and signing out deletes the item.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_idp.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AppProcess;
using testing_support::TempHome;
namespace fs = std::filesystem;

constexpr const char* ITEM = "user_01:workos-session";

process::Output sign_in_secret_tool(std::vector<std::string> args, std::string_view input = {}) {
    process::Options options;
    options.argv = {"secret-tool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdin_mode = input.empty() ? process::Stdio::null : process::Stdio::pipe;
    auto out = process::run(options, 30s, input);
    if (!out) throw std::runtime_error("secret-tool: " + out.error());
    return std::move(out).value();
}

void name_the_account(const TempHome& home) {
    const fs::path machine = home.data_home() / "com.tolvane.desktop" / "machine";
    fs::create_directories(machine);
    std::ofstream(machine / "install.json") << R"({"version":1,"account":"user_01","windows":[],"update":{}})";
}

TEST(SignInKeychain, StatusComesFromTheItemAndSignOutDeletesIt) {
    TempHome home;
    name_the_account(home);
    const std::string access = testing_support::FakeIdp::make_token({{"userId", "user_01"},
                                                                     {"firstName", "Ada"},
                                                                     {"organizationId", "org_1"},
                                                                     {"feature_flags", {"beta", "labs"}},
                                                                     {"permissions", {"workspace:read"}},
                                                                     {"picture", "https://img.example/ada.png"},
                                                                     {"exp", 4102444800}});
    const std::string session =
        nlohmann::json{{"access_token", access}, {"refresh_token", "rt-keychain"}, {"email", "ada@example.com"}}.dump();
    auto stored = sign_in_secret_tool({"store", "--label=s", "service", "com.tolvane.desktop", "account", ITEM}, session);
    ASSERT_EQ(stored.status.code, 0) << stored.err;

    AppProcess app(home);
    auto client = app.client();
    auto status = client.call("check_tolvane_auth", nlohmann::json::object(), 60s);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->ok) << status->value;
    EXPECT_EQ(status->value_text(),
              R"({"loggedIn":true,"userId":"user_01","email":"ada@example.com","firstName":"Ada",)"
              R"("avatarUrl":"https://img.example/ada.png","organizationId":"org_1",)"
              R"("featureFlags":["beta","labs"],"permissions":["workspace:read"]})");

    auto signed_out = client.call("sign_out_tolvane", nlohmann::json::object(), 60s);
    ASSERT_TRUE(signed_out) << signed_out.error();
    EXPECT_TRUE(signed_out->ok);
    EXPECT_EQ(signed_out->value, nullptr);
    bool heard = false;
    while (!heard) {
        auto message = client.next_message(30s);
        ASSERT_TRUE(message) << message.error();
        if ((*message).value("event", "") == "tolvane-login-done") {
            EXPECT_EQ((*message)["payload"], false);
            heard = true;
        }
    }

    auto lookup = sign_in_secret_tool({"lookup", "service", "com.tolvane.desktop", "account", ITEM});
    EXPECT_NE(lookup.status.code, 0) << "the item is still there";

    auto after = app.run_cli({"call", "check_tolvane_auth", "{}"});
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(after.out, "{\"loggedIn\":false,\"featureFlags\":[],\"permissions\":[]}\n");
}

}  // namespace
