// The browser sign-in on its fixed port 8920 (these tests hold the port's CTest resource lock):
// another program holding the port, and a flow that times out and leaves the port free at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth/auth_fixture.h"
#include "auth/login.h"
#include "fakes/fake_browser.h"
#include "fakes/port_holder.h"
#include "lib/commands.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"

namespace {
namespace login_port_test {

using namespace auth_testing;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeBrowser;

class LoginPort : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        auth::register_login_commands(commands);
    }
    void TearDown() override {
        auth::flow_lifetime.reset();
        AuthTest::TearDown();
    }
    testing_support::CommandAnswer start(const std::string& source) {
        return testing_support::call_command(commands, "start_tolvane_login", {{"source", source}});
    }
    tolvane::Commands commands;
};

TEST_F(LoginPort, APortHeldByAnotherProgramGivesTheUserMessage) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    FakeBrowser browser(FakeBrowser::Mode::record_only);
    {
        testing_support::PortHolder holder(8920);
        auto answer = start("sidebar");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value,
                  "tolvane:user-message: Tolvane couldn't start sign-in: another program on this computer is using "
                  "the port it needs (8920). Quit Tolvane Desktop completely and open it again \u2014 if sign-in "
                  "still doesn't start, restarting your computer will free the port.");
    }
    EXPECT_TRUE(browser.opened().empty());
    EXPECT_TRUE(logs.contains("[sign-in] couldn't bind 127.0.0.1:8920: "));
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
    EXPECT_EQ(FakeBrowser::redirect_port(browser.opened().at(0)), 8920);
    auto done = events->wait_for("tolvane-login-done", 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, false);
    EXPECT_TRUE(logs.contains("tolvane login failed: login timed out waiting for redirect"));
    EXPECT_TRUE(logs.contains("[sign-in] 127.0.0.1:8920 released (success=false)"));

    auth::flow_lifetime.set([] { return std::chrono::milliseconds(30000); });
    auto second = start("settings");
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(browser.opened().size(), 2u);
    EXPECT_NE(browser.opened()[1], browser.opened()[0]) << "a new flow, not a reopening";

    // End the second flow as a refusal at the identity provider does.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8920);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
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

}  // namespace login_port_test
}  // namespace
