// The browser sign-in on its port: the fixed port the product binds, another program holding the
// port, a flow that times out and leaves the port free at once, and another user of the machine who
// reads the waiting flow's address and delivers a code of their own. Each test but the first binds a
// port the system found free instead of 8920 (`auth::login_port`): the product's own 8920 may be
// held meanwhile by an app another test, or another test run on the machine, started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/auth_fixture.h"
#include "auth/claims.h"
#include "auth/login.h"
#include "auth/session.h"
#include "commands/commands.h"
#include "fakes/fake_api.h"
#include "fakes/fake_browser.h"
#include "fakes/port_holder.h"
#include "process/process.h"
#include "support/analytics_recorder.h"
#include "support/as_nobody.h"
#include "support/command_call.h"
#include "support/fake_opener.h"
#include "tolvane_http/tolvane_http.h"

namespace {
namespace login_port_test {

using namespace auth_testing;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeBrowser;

// A loopback port no socket is bound to now, as the system picks one; fails the test when none.
std::uint16_t a_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    EXPECT_TRUE(bound) << std::strerror(errno);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(LoginPortDefault, TheListenerBindsTheFixedPortTheProviderKnows) {
    EXPECT_EQ(auth::LOGIN_PORT, 8920);
    EXPECT_FALSE(auth::login_port.is_set());
    EXPECT_EQ(auth::login_port(), 8920);
}

class LoginPort : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        ASSERT_NE(port, 0);
        auth::login_port.set([port = port] { return port; });
        auth::register_login_commands(commands);
    }
    void TearDown() override {
        auth::flow_lifetime.reset();
        auth::login_port.reset();
        AuthTest::TearDown();
    }
    testing_support::CommandAnswer start(const std::string& source) {
        return testing_support::call_command(commands, "start_tolvane_login", {{"source", source}});
    }
    tolvane::Commands commands;
    const std::uint16_t port = a_free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // A provider's address of some kind: without one the start fails before it binds the port.
    testing_support::ScopedEnv some_idp{"TOLVANE_IDP_BASE", "http://127.0.0.1:9"};
};

// The built-in address names no provider: the start says so, binds nothing (the port stays free
// for another program) and opens no browser, and it counts as a start that failed.
TEST_F(LoginPort, WithoutAProviderTheStartFailsBeforeItBindsThePort) {
    testing_support::ScopedEnv no_idp{"TOLVANE_IDP_BASE", std::nullopt};
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    FakeBrowser browser(FakeBrowser::Mode::record_only);
    auto answer = start("settings");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value,
              "[rs:auth::start_tolvane_login] sign-in needs an identity provider: TOLVANE_IDP_BASE is not set (the "
              "built-in address is a placeholder)");
    EXPECT_TRUE(browser.opened().empty());
    EXPECT_FALSE(logs.contains("[sign-in] listening on"));
    EXPECT_FALSE(logs.contains("[sign-in] couldn't bind"));
    {
        testing_support::PortHolder holder(port);  // throws when the port is not free
    }
    const auto failures = recorder.named("tolvane_login_failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].properties["reason"], "start_failed");
}

TEST_F(LoginPort, APortHeldByAnotherProgramGivesTheUserMessage) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    FakeBrowser browser(FakeBrowser::Mode::record_only);
    {
        testing_support::PortHolder holder(port);
        auto answer = start("sidebar");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value,
                  "tolvane:user-message: Tolvane couldn't start sign-in: another program on this computer is using "
                  "the port it needs (" + std::to_string(port) + "). Quit Tolvane Desktop completely and open it again \u2014 if sign-in "
                  "still doesn't start, restarting your computer will free the port.");
    }
    EXPECT_TRUE(browser.opened().empty());
    EXPECT_TRUE(logs.contains("[sign-in] couldn't bind " + address + ": "));
    const auto failures = recorder.named("tolvane_login_failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].properties["source"], "sidebar");
    EXPECT_EQ(failures[0].properties["reason"], "start_failed");
}

TEST_F(LoginPort, AFlowWithoutRedirectTimesOutAndTheNextBindsAtOnce) {
    auth::flow_lifetime.set([] { return std::chrono::milliseconds(1000); });
    FakeBrowser browser(FakeBrowser::Mode::record_only);

    auto first = start("settings");
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_LE(first.value.get<std::uint64_t>(), 1000u);
    EXPECT_EQ(FakeBrowser::redirect_port(browser.opened().at(0)), port);
    auto done = events->wait_for("tolvane-login-done", 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, false);
    EXPECT_TRUE(logs.contains("tolvane login failed: login timed out waiting for redirect"));
    EXPECT_TRUE(logs.contains("[sign-in] " + address + " released (success=false)"));

    auth::flow_lifetime.set([] { return std::chrono::milliseconds(30000); });
    auto second = start("settings");
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(browser.opened().size(), 2u);
    EXPECT_NE(browser.opened()[1], browser.opened()[0]) << "a new flow, not a reopening";

    // End the second flow as a refusal at the identity provider does.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string refusal =
        "GET /callback?error=access_denied&state=" + FakeBrowser::state_of(browser.opened()[1]) + " HTTP/1.1\r\n\r\n";
    ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
    for (int i = 0; i < 600 && events->named("tolvane-login-done").size() < 2; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events->named("tolvane-login-done").size(), 2u);
}

// What another user of the machine (nobody) does to a flow whose browser never opened: finds the
// sign-in address on the command line of the opener, which every user can read in /proc, signs in
// at the identity provider as themselves against the user's challenge, and delivers that code with
// the user's state to the listener's port. Prints the listener's answer and curl's exit status as
// "ANSWER[<status>]" after it.
constexpr const char* OTHER_USERS_DELIVERY = R"sh(
url=
for i in $(seq 1 600); do
  for f in /proc/[0-9]*/cmdline; do
    u=$(tr '\0' '\n' < "$f" 2>/dev/null | grep -m1 '^http.*code_challenge=' | grep -F "$IDP_BASE")
    if [ -n "$u" ]; then url=$u; break 2; fi
  done
  sleep 0.1
done
[ -n "$url" ] || { echo "no sign-in address in view"; exit 2; }
redirect=$(curl --noproxy '*' -s -o /dev/null -w '%{redirect_url}' "$url")
curl --noproxy '*' -s -i -m 60 "$redirect"
echo "ANSWER[$?]"
)sh";

class LoginPortAgainstAnotherUser : public LoginPort {
protected:
    void SetUp() override {
        LoginPort::SetUp();
        api.script("POST", "/onboarding/provision", 200, R"({"organization":{"workOsOrganizationId":"org_1"}})");
    }
    void TearDown() override {
        tolvane_http::forget_client_for_tests();
        LoginPort::TearDown();
    }
    testing_support::FakeIdp idp;
    testing_support::FakeApi api;
    testing_support::ScopedEnv idp_base{"TOLVANE_IDP_BASE", idp.base()};
    testing_support::ScopedEnv api_base{"TOLVANE_API_BASE", api.base()};
};

// The browser never opens (xdg-open stays running with the address, as in a session without a
// desktop); another user delivers a code for their own account with the user's state. The listener
// closes that connection unanswered and logs who made it, the flow goes on waiting, and the user's
// own browser, opening the address afterwards, signs the user in.
TEST_F(LoginPortAgainstAnotherUser, ACodeDeliveredByAnotherUserDoesNotSignIn) {
    testing_support::FakeOpener opener;
    opener.hold();
    idp.set_claims({{"userId", "user_intruder"}, {"organizationId", "org_intruder"}});

    auto started = start("settings");
    ASSERT_TRUE(started.ok) << started.value;
    ASSERT_EQ(opener.calls().size(), 1u);
    const std::string url = opener.calls()[0].at(0);
    EXPECT_EQ(FakeBrowser::redirect_port(url), port);

    // Only this test's address: other tests running beside it have sign-in addresses of their own
    // on command lines too.
    auto delivered = process::run({.argv = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "sh",
                                            "-c", OTHER_USERS_DELIVERY},
                                   .env_set = {{"IDP_BASE", idp.base()}}},
                                  std::chrono::milliseconds(120s));
    ASSERT_TRUE(delivered) << delivered.error();
    ASSERT_TRUE(testing_support::printed_answer(delivered->out)) << delivered->out << delivered->err;
    EXPECT_EQ(delivered->out.find("Signed in"), std::string::npos) << delivered->out;
    EXPECT_EQ(delivered->out.find("HTTP/1.1"), std::string::npos) << "closed unanswered: " << delivered->out;
    EXPECT_TRUE(auth::in_flight_flow()) << "the flow still waits for the user's own redirect";
    EXPECT_TRUE(events->named("tolvane-login-done").empty());
    EXPECT_FALSE(auth::load_session()) << "no session of the other user's";

    // The user's own browser, at last.
    idp.set_claims({{"userId", ACCOUNT}, {"organizationId", "org_1"}});
    FakeBrowser own(FakeBrowser::Mode::record_only);
    const std::string page = own.visit(url);
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    auto done = events->wait_for("tolvane-login-done", 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, true);
    EXPECT_EQ(idp.code_exchanges(), 1) << "the other user's code was never exchanged";
    const auto session = auth::load_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(auth::token_user_and_organization(session->access_token).user_id, std::optional<std::string>(ACCOUNT));

    const auto warnings = logs.lines();
    int refused = 0;
    for (const auto& line : warnings) {
        if (line.message.find("uid 65534") == std::string::npos) continue;
        ++refused;
        EXPECT_EQ(line.level, logging::Level::warn) << line.message;
        EXPECT_EQ(line.message.find(FakeBrowser::state_of(url)), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("code_"), std::string::npos) << line.message;
    }
    EXPECT_EQ(refused, 1) << "one line for the one connection";
}

}  // namespace login_port_test
}  // namespace
