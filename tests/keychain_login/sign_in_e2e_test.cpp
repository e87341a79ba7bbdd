// Browser sign-in end to end: the built app on a fresh machine, with the real keychain, the fake
// identity provider, the fake API service and a fake `xdg-open` first on PATH that plays the
// browser, and lets a web page's guess at the callback reach the listener before the real
// redirect. Binds the fixed port 8920 (this group holds its CTest resource lock).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fakes/fake_api.h"
#include "fakes/fake_idp.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/fixed_port.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AppProcess;
using testing_support::FakeApi;
using testing_support::FakeIdp;
using testing_support::TempDir;
using testing_support::TempHome;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error: a page that was never written
// fails the prefix checks below, and a missing install.json makes the JSON parse throw.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SignInEndToEnd, BrowserSignInStoresProvisionsAndMakesTheAccountCurrent) {
    if (auto taken = testing_support::fixed_port_taken(8920)) GTEST_SKIP() << *taken;
    TempHome home;
    TempDir browser;
    FakeIdp idp;
    idp.set_claims({{"userId", "user_01"}, {"firstName", "Ada"}});
    FakeApi api;
    // The org_1 answered here is followed through the rest of the test: it has to come back in the
    // refresh request and in the final auth status.
    api.script("POST", "/onboarding/provision", 200, R"({"organization":{"workOsOrganizationId":"org_1"}})");
    const fs::path page = browser.path() / "page.txt";
    const fs::path stray_page = browser.path() / "stray.txt";
    // getenv returns null when PATH is unset, hence the fallback. The old value stays behind the
    // fake browser's folder, so other programs are still found.
    const char* path = std::getenv("PATH");
    AppProcess app(home, {{"TOLVANE_IDP_BASE", idp.base()},
                          {"TOLVANE_API_BASE", api.base()},
                          {"FAKE_BROWSER_PAGE", page.string()},
                          {"FAKE_BROWSER_STRAY_PAGE", stray_page.string()},
                          {"PATH", testing_support::tests_dir().string() + "/fakes/browser:" + (path ? path : "/usr/bin:/bin")}});
    auto client = app.client();

    auto started = client.call("start_tolvane_login", {{"source", "settings"}}, 120s);
    // The outer result must be checked before it is dereferenced; ok then tells whether the
    // command itself succeeded.
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->ok) << started->value;
    ASSERT_TRUE(started->value.is_number()) << started->value;
    // The value may fall short of 300000 by less than 1000: 300000 passes, 299000 does not.
    EXPECT_GT(started->value.get<double>(), 299000);
    EXPECT_LE(started->value.get<double>(), 300000);

    bool heard = false;
    // Other events may arrive first and are dropped. The 60s limit applies to each wait, not to
    // the whole loop.
    while (!heard) {
        auto message = client.next_message(60s);
        ASSERT_TRUE(message) << message.error();
        if ((*message).value("event", "") == "tolvane-login-done") {
            EXPECT_EQ((*message)["payload"], true);
            heard = true;
        }
    }

    const std::string answered = read_file(page);
    // rfind from position 0 can match only at the start, so it returns 0 for a matching prefix and
    // npos otherwise.
    EXPECT_EQ(answered.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answered;
    EXPECT_NE(answered.find("Signed in"), std::string::npos);
    EXPECT_EQ(idp.code_exchanges(), 1) << "one code exchanged, with the verifier of its challenge";
    const std::string stray = read_file(stray_page);
    EXPECT_EQ(stray.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << "the guess is refused and the flow goes on: "
                                                                     << stray;

    const auto provisions = api.requests_to("POST", "/onboarding/provision");
    ASSERT_EQ(provisions.size(), 1u);
    EXPECT_EQ(provisions[0].header("authorization").value_or("").rfind("Bearer ", 0), 0u);
    const auto bodies = idp.request_bodies();
    // Order matters: the code is exchanged first, and the refresh can name org_1 only after
    // provisioning has answered with it.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["grant_type"], "authorization_code");
    EXPECT_EQ(bodies[1]["grant_type"], "refresh_token");
    EXPECT_EQ(bodies[1]["organization_id"], "org_1");

    const auto install =
        nlohmann::json::parse(read_file(home.data_home() / "com.tolvane.desktop" / "machine" / "install.json"));
    EXPECT_EQ(install["account"], "user_01");

    process::Options lookup;
    // The lookup runs in a separate process, so it sees what reached the keychain, not what the
    // app holds in memory. The account key is the userId claim followed by ":workos-session".
    lookup.argv = {"secret-tool", "lookup", "service", "com.tolvane.desktop", "account", "user_01:workos-session"};
    auto stored = process::run(lookup, 30s);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status.code, 0) << stored->err;
    // Two token requests were made, so the stored session must hold the latest access token, not
    // one the refresh replaced.
    EXPECT_EQ(nlohmann::json::parse(stored->out)["access_token"], idp.last_access_token());

    auto status = client.call("check_tolvane_auth", nlohmann::json::object(), 60s);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->ok) << status->value;
    EXPECT_EQ(status->value["userId"], "user_01");
    EXPECT_EQ(status->value["organizationId"], "org_1");
}

}  // namespace
