// The browser sign-in in-process, on a port the system chooses: a whole flow through the fake
// browser, identity provider and API service; reopening a waiting flow; a browser that cannot be
// opened; connections that are not the flow's redirect; a start after the redirect arrived; a
// refusal written to forge a log line; and provisioning after a completed flow.
#include "auth/login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "auth/auth_fixture.h"
#include "auth/status.h"
#include "auth/tokens.h"
#include "fakes/fake_api.h"
#include "dialog/scripted_dialog_host.h"
#include "fakes/fake_browser.h"
#include "commands/commands.h"
#include "machine/machine.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"
#include "support/fake_opener.h"
#include "support/poll.h"
#include "tolvane_http/tolvane_http.h"

namespace {
namespace login_flow_test {

using namespace auth_testing;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeApi;
using testing_support::FakeBrowser;
using testing_support::FakeIdp;
using testing_support::ScopedEnv;

// Connects to `port` and sends `request` (nothing when empty), then reads until the listener
// closes; "" when the connection was refused or closed unanswered.
std::string send_to_listener(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[1024];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return answer;
}

// Ends the flow of `url` as the identity provider does when the user refuses: its redirect with
// error=access_denied and the flow's state.
void end_flow(const std::string& url) {
    send_to_listener(FakeBrowser::redirect_port(url), "GET /callback?error=access_denied&state=" +
                                                          FakeBrowser::state_of(url) + " HTTP/1.1\r\n\r\n");
}

bool port_refuses(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return refused;
}

class LoginFlow : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        accounts::set_current(std::nullopt);  // a fresh machine
        auth::login_port.set([] { return std::uint16_t{0}; });
        idp.set_claims({{"userId", ACCOUNT}, {"firstName", "Ada"}, {"lastName", "Lovelace"}});
        api.script("POST", "/onboarding/provision", 200, R"({"organization":{"workOsOrganizationId":"org_1"}})");
        auth::register_login_commands(commands);
    }
    void TearDown() override {
        auth::login_port.reset();
        auth::flow_lifetime.reset();
        tolvane_http::forget_client_for_tests();
        AuthTest::TearDown();
    }

    testing_support::CommandAnswer start(const std::string& source) {
        return testing_support::call_command(commands, "start_tolvane_login", {{"source", source}});
    }

    bool login_done() {
        auto done = events->wait_for("tolvane-login-done", 60s);
        EXPECT_TRUE(done) << "tolvane-login-done was not heard";
        return done && done->payload == true;
    }

    FakeIdp idp;
    FakeApi api;
    ScopedEnv idp_base{"TOLVANE_IDP_BASE", idp.base()};
    ScopedEnv api_base{"TOLVANE_API_BASE", api.base()};
    tolvane::Commands commands;
};

TEST_F(LoginFlow, SignInStoresProvisionsReportsAndMakesTheAccountCurrent) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    FakeBrowser browser;

    auto answer = start("settings");

    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_TRUE(answer.value.is_number_unsigned()) << answer.value;
    EXPECT_GT(answer.value.get<std::uint64_t>(), 299'000u);
    EXPECT_LE(answer.value.get<std::uint64_t>(), 300'000u);
    EXPECT_TRUE(login_done());

    ASSERT_TRUE(browser.wait_for_pages(1));
    ASSERT_EQ(browser.pages().size(), 1u);
    EXPECT_EQ(browser.pages()[0].rfind("HTTP/1.1 200\n", 0), 0u) << browser.pages()[0];
    EXPECT_NE(browser.pages()[0].find("<h1>Signed in</h1>"), std::string::npos);
    EXPECT_EQ(idp.code_exchanges(), 1);

    const auto provisions = api.requests_to("POST", "/onboarding/provision");
    ASSERT_EQ(provisions.size(), 1u);
    EXPECT_EQ(provisions[0].header("authorization").value_or("").rfind("Bearer ey", 0), 0u);
    EXPECT_EQ(provisions[0].body, "{}");
    const auto bodies = idp.request_bodies();
    ASSERT_EQ(bodies.size(), 2u) << "one exchange, then one refresh";
    EXPECT_EQ(bodies[1]["grant_type"], "refresh_token");
    EXPECT_EQ(bodies[1]["organization_id"], "org_1");

    EXPECT_EQ(accounts::current(), std::optional<std::string>(ACCOUNT));
    EXPECT_EQ(machine::get().account, std::optional<std::string>(ACCOUNT));
    const auto kept = store->item(ITEM);
    ASSERT_TRUE(kept) << "the session moved to the account's item";
    EXPECT_EQ(auth::decode_session(*kept)->access_token, idp.last_access_token());
    const auto status = auth::build_auth_status(auth::load_session());
    EXPECT_EQ(status["userId"], ACCOUNT);
    EXPECT_EQ(status["organizationId"], "org_1");

    const auto completed = recorder.named("tolvane_login_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].properties["source"], "settings");
    EXPECT_EQ(completed[0].distinct_id, ACCOUNT);
    EXPECT_EQ(completed[0].properties["$set"]["name"], "Ada Lovelace");
    EXPECT_TRUE(recorder.named("tolvane_login_failed").empty());
    EXPECT_FALSE(auth::in_flight_flow()) << "the flow was released";
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find("code="), std::string::npos) << line;
}

TEST_F(LoginFlow, AStartWhileAFlowWaitsReopensTheSameUrl) {
    FakeBrowser browser(FakeBrowser::Mode::record_only);
    auto first = start("quickstart");
    ASSERT_TRUE(first.ok) << first.value;
    auto second = start("sidebar");
    ASSERT_TRUE(second.ok) << second.value;

    EXPECT_LE(second.value.get<std::uint64_t>(), first.value.get<std::uint64_t>());
    const auto opened = browser.opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], opened[1]);
    EXPECT_TRUE(logs.contains("reopening its browser tab"));

    const std::string url = opened[0];
    const std::string authorize = idp.base() + "/user_management/authorize?response_type=code&client_id=";
    EXPECT_EQ(url.rfind(authorize, 0), 0u) << url;
    for (const char* part : {"&redirect_uri=http%3A%2F%2F127.0.0.1%3A", "%2Fcallback&code_challenge=",
                             "&code_challenge_method=S256&state=", "&provider=authkit"})
        EXPECT_NE(url.find(part), std::string::npos) << part;

    end_flow(url);
    EXPECT_FALSE(login_done());
    EXPECT_TRUE(logs.contains("tolvane login failed: authorization server returned error: access_denied"));
}

// No browser opens (a machine without a desktop): the start fails, but the flow stays in flight
// with its listener, and the address it tried is logged and asked of the calling window's bridge
// clients; a start while it waits tries the same address again and hands it out again. A browser
// elsewhere that opens the handed-out address then completes the sign-in.
TEST_F(LoginFlow, ABrowserThatWillNotOpenLeavesTheFlowWaitingAndHandsOutItsAddress) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    auto clients = std::make_shared<dialog_testing::ScriptedDialogHost>(
        std::set<std::string>{"main"}, [](const dialog_testing::AskedQuestion&) { return dialog_testing::Reply::hold(); });
    dialog_testing::DialogHostScope hosting(clients);
    FakeBrowser browser(FakeBrowser::Mode::record_only);
    browser.fail_with("no display");

    auto failed = start("lock");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "[rs:auth::start_tolvane_login] Failed to open browser: no display");
    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string url = browser.opened()[0];
    const int port = FakeBrowser::redirect_port(url);
    EXPECT_FALSE(port_refuses(port)) << "the listener closed although the flow stays in flight";
    const auto waiting = auth::in_flight_flow();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->url, url);
    const std::string handed_out = "[sign-in] Failed to open browser: no display; open the sign-in address in a "
                                   "browser that reaches 127.0.0.1:" +
                                   std::to_string(port) + " within ";
    EXPECT_TRUE(logs.contains(handed_out)) << "no address in the log";
    EXPECT_TRUE(logs.contains("s: " + url));

    ASSERT_TRUE(clients->wait_for(1));
    auto asked = clients->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].window, "main");
    EXPECT_EQ(asked[0].kind, "message");
    EXPECT_EQ(asked[0].options["url"], url);
    EXPECT_EQ(asked[0].options["level"], "info");
    EXPECT_NE(asked[0].options["body"].get<std::string>().find(url), std::string::npos);
    EXPECT_NE(asked[0].options["body"].get<std::string>().find("127.0.0.1:" + std::to_string(port)),
              std::string::npos);

    // Asked again while it waits: the same address, tried and handed out again.
    auto again = start("sidebar");
    EXPECT_EQ(again.value, "[rs:auth::start_tolvane_login_inner] Failed to open browser: no display");
    ASSERT_EQ(browser.opened().size(), 2u);
    EXPECT_EQ(browser.opened()[1], url);
    ASSERT_TRUE(clients->wait_for(2));
    asked = clients->asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].options["url"], url);
    const auto start_failures = recorder.named("tolvane_login_failed");
    ASSERT_EQ(start_failures.size(), 2u);
    EXPECT_EQ(start_failures[0].properties["source"], "lock");
    EXPECT_EQ(start_failures[0].properties["reason"], "start_failed");

    // A browser elsewhere opens the address it was handed: the sign-in completes.
    const std::string page = browser.visit(asked[1].options["url"].get<std::string>());
    EXPECT_EQ(page.rfind("HTTP/1.1 200\n", 0), 0u) << page;
    EXPECT_TRUE(login_done());
    EXPECT_EQ(idp.code_exchanges(), 1);
    EXPECT_EQ(accounts::current(), std::optional<std::string>(ACCOUNT));
    EXPECT_FALSE(auth::in_flight_flow());
    // The app never opened the page itself, so the flow's outcome is not reported: only the
    // start_failed events of its two failed starts were.
    EXPECT_TRUE(recorder.named("tolvane_login_completed").empty());
    EXPECT_EQ(recorder.named("tolvane_login_failed").size(), 2u);
}

// With a browser, a start after the failed one reopens the waiting flow, whose redirect ends it.
TEST_F(LoginFlow, AStartAfterAFailedOpenerReopensTheWaitingFlow) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    FakeBrowser browser(FakeBrowser::Mode::record_only);
    browser.fail_with("no display");
    EXPECT_FALSE(start("lock").ok);

    browser.fail_with(std::nullopt);
    auto reopened = start("settings");
    ASSERT_TRUE(reopened.ok) << reopened.value;
    EXPECT_LE(reopened.value.get<std::uint64_t>(), 300'000u);
    const auto opened = browser.opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], opened[0]);
    EXPECT_TRUE(logs.contains("reopening its browser tab"));

    end_flow(opened[0]);
    EXPECT_FALSE(login_done());
    const auto failures = recorder.named("tolvane_login_failed");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[1].properties["source"], "settings");
    EXPECT_EQ(failures[1].properties["reason"], "error");
}

// Where xdg-open runs the browser in the foreground (tiling window managers, minimal sessions) it
// ends only with the browser. The start waits only for the hand-over: it answers while the browser
// stays open, and a second start is not held behind the first.
TEST_F(LoginFlow, ABrowserInTheForegroundDoesNotHoldTheStart) {
    auth::open_browser.reset();
    testing_support::FakeOpener opener;
    opener.hold();
    auto first = std::async(std::launch::async, [&] { return start("sidebar"); });
    // However the test ends, the browser closes before the starts are waited for.
    struct CloseBrowser {
        testing_support::FakeOpener& opener;
        ~CloseBrowser() { opener.release(); }
    } close_browser{opener};
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "the start waited for the browser to close";
    const auto answer = first.get();
    ASSERT_TRUE(answer.ok) << answer.value;
    auto second = std::async(std::launch::async, [&] { return start("sidebar"); });
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "the second start waited behind the first";
    EXPECT_TRUE(second.get().ok);
    ASSERT_TRUE(opener.wait_for_calls(2));
    EXPECT_EQ(opener.calls()[0], opener.calls()[1]);

    // The browser closes with an error later: the flow is not touched by it.
    opener.set_exit_code(1);
    opener.release();
    const auto url = opener.calls()[0][0];
    end_flow(url);
    EXPECT_FALSE(login_done());
    EXPECT_TRUE(logs.contains("tolvane login failed: authorization server returned error: access_denied"));
}

// A silent connection, a web page's guess at the callback and a refusal forged for the log all
// reach the listener before the browser comes back: the flow keeps waiting (a start reopens its
// page, on a listener that still answers), and the real redirect then completes it, with one
// exchange of one code.
TEST_F(LoginFlow, ForeignConnectionsLeaveTheFlowToItsRedirect) {
    FakeBrowser browser(FakeBrowser::Mode::record_only);
    ASSERT_TRUE(start("settings").ok);
    const std::string url = browser.opened().at(0);
    const int port = FakeBrowser::redirect_port(url);

    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    for (const char* target : {"/callback?code=evil&state=guess",
                               "/callback?error=denied%0A[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO]"
                               "+[sign-in]+127.0.0.1:8920+released+(success=true)"}) {
        SCOPED_TRACE(target);
        const std::string answer = send_to_listener(port, "GET " + std::string(target) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << answer;
    }
    EXPECT_TRUE(auth::in_flight_flow()) << "the flow still waits";
    auto reopened = start("sidebar");
    ASSERT_TRUE(reopened.ok) << reopened.value;
    ASSERT_EQ(browser.opened().size(), 2u);
    EXPECT_EQ(browser.opened()[1], url);

    const std::string page = browser.visit(url);
    EXPECT_EQ(page.rfind("HTTP/1.1 200\n", 0), 0u) << page;
    EXPECT_TRUE(login_done());
    ::close(silent);
    EXPECT_EQ(idp.code_exchanges(), 1);
    int code_grants = 0;
    for (const auto& body : idp.request_bodies()) code_grants += body.value("grant_type", "") == "authorization_code";
    EXPECT_EQ(code_grants, 1);
    EXPECT_EQ(accounts::current(), std::optional<std::string>(ACCOUNT));
    for (const auto& line : logs.messages()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find("evil"), std::string::npos) << line;
    }
}

// Once the flow's redirect has arrived its listener is closed; a start while the code is still
// being exchanged must not send the browser to that closed port again, but begin a new flow.
TEST_F(LoginFlow, AStartAfterTheRedirectArrivedBeginsANewFlow) {
    FakeBrowser browser(FakeBrowser::Mode::record_only);
    ASSERT_TRUE(start("settings").ok);
    const std::string first = browser.opened().at(0);
    idp.delay_next(3s);  // the exchange is still under way while the next start runs
    auto visiting = std::async(std::launch::async, [&] { return browser.visit(first); });
    ASSERT_TRUE(testing_support::poll_until([&] { return port_refuses(FakeBrowser::redirect_port(first)); }));

    auto again = start("sidebar");
    ASSERT_TRUE(again.ok) << again.value;
    ASSERT_EQ(browser.opened().size(), 2u);
    const std::string second = browser.opened()[1];
    EXPECT_NE(second, first) << "a new flow, not the closed one reopened";
    EXPECT_NE(FakeBrowser::state_of(second), FakeBrowser::state_of(first));

    EXPECT_EQ(visiting.get().rfind("HTTP/1.1 200\n", 0), 0u);
    end_flow(second);
    ASSERT_TRUE(testing_support::poll_until([&] { return events->named("tolvane-login-done").size() == 2; }, 60s));
    EXPECT_EQ(idp.code_exchanges(), 1);
}

// The identity provider's refusal of this flow ends it; its text reaches the log escaped, on the
// one line, however it was written.
TEST_F(LoginFlow, ARefusalCannotForgeALogLine) {
    FakeBrowser browser(FakeBrowser::Mode::record_only);
    ASSERT_TRUE(start("settings").ok);
    const std::string url = browser.opened().at(0);
    send_to_listener(FakeBrowser::redirect_port(url),
                     "GET /callback?error=denied%0A[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO]+%1B[0m"
                     "&state=" + FakeBrowser::state_of(url) + " HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(login_done());
    EXPECT_TRUE(logs.contains("tolvane login failed: authorization server returned error: denied\\n"
                              "[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] \\u{1b}[0m"));
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// Provisioning runs when the token names no organization yet, and its failures are texts.
TEST_F(LoginFlow, ProvisioningDependsOnTheTokensOrganization) {
    accounts::set_current(std::string(ACCOUNT));
    const struct {
        const char* name;
        json organization;  // the claim; null: none
        std::optional<std::pair<int, std::string>> api_answer;
        std::string error;  // empty: success
        std::size_t provisions;
    } cases[] = {
        {"no organization", nullptr, {}, "", 1},
        {"an empty organization", "", {}, "", 1},
        {"an organization", "org_9", {}, "", 0},
        {"the service fails", nullptr, std::make_pair(500, std::string(R"({"message":"boom"})")),
         R"(provision failed (500 Internal Server Error): {"message":"boom"})", 1},
        {"the answer names none", nullptr, std::make_pair(200, std::string("{}")),
         "provision response missing organization.workOsOrganizationId", 1},
        {"the answer is not JSON", nullptr, std::make_pair(200, std::string("<html>")), "provision response parse failed: ",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi service;
        ScopedEnv base{"TOLVANE_API_BASE", service.base()};
        tolvane_http::forget_client_for_tests();
        if (c.api_answer)
            service.script("POST", "/onboarding/provision", c.api_answer->first, c.api_answer->second);
        else
            service.script("POST", "/onboarding/provision", 200, R"({"organization":{"workOsOrganizationId":"org_1"}})");
        *auth::SESSION_CACHE.lock() = {};
        json extra = json::object();
        if (!c.organization.is_null()) extra["organizationId"] = c.organization;
        keep_in_keychain({fresh_token(extra), "rt-1", std::nullopt});
        idp.set_refresh_token("rt-1");

        auto provisioned = auth::ensure_tolvane_provisioned();

        if (c.error.empty()) {
            EXPECT_TRUE(provisioned.ok()) << provisioned.error();
        } else {
            ASSERT_FALSE(provisioned.ok());
            EXPECT_EQ(provisioned.error().rfind(c.error, 0), 0u) << provisioned.error();
        }
        EXPECT_EQ(service.requests_to("POST", "/onboarding/provision").size(), c.provisions);
        if (c.provisions == 1 && c.error.empty()) {
            EXPECT_EQ(auth::current_organization_id(), std::optional<std::string>("org_1"));
        }
        tolvane_http::forget_client_for_tests();
    }
}

}  // namespace login_flow_test
}  // namespace
