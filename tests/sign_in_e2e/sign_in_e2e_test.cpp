// The browser sign-in through the built program on a machine where no browser opens (its
// `xdg-open` ends with status 3, as on a server without a desktop): the start fails, but the flow
// stays in flight with its redirect listener on 127.0.0.1:8920, and the sign-in address reaches
// the log and a bridge client of the window that asked. A browser elsewhere that opens that
// address (through a forwarded port, as a person would) completes the sign-in. The app runs on a
// private session bus with an unlocked keyring of its own, where the session is stored. These
// tests bind the fixed port, so they hold its lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_browser.h"
#include "fakes/fake_idp.h"
#include "fakes/port_holder.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/fixed_port.h"
#include "support/dialog_questions.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace sign_in_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AppProcess;
using testing_support::TempHome;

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

// A session bus of the test's own with an unlocked Secret Service keyring on it, whose files lie
// under the test's home; the keyring daemon ends with the bus.
class PrivateKeyring {
public:
    explicit PrivateKeyring(const TempHome& home) : address_("unix:path=" + (home.root() / "bus").string()) {
        auto daemon = process::start({.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                               "--address=" + address_}});
        if (!daemon) throw std::runtime_error("dbus-daemon: " + daemon.error());
        bus_ = std::move(daemon).value();
        if (!testing_support::poll_until([&] { return fs::exists(home.root() / "bus"); }))
            throw std::runtime_error("the session bus did not start");
        auto env = home.env();
        env["DBUS_SESSION_BUS_ADDRESS"] = address_;
        // The daemon it leaves behind must not hold the pipes of its start.
        process::Options unlock{.argv = {"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                                .env = env,
                                .stdout_mode = process::Stdio::null,
                                .stderr_mode = process::Stdio::null};
        auto unlocked = process::run(unlock, 30s, "tolvane-sign-in-tests");
        if (!unlocked || unlocked->status.code != 0)
            throw std::runtime_error("gnome-keyring-daemon did not unlock: " +
                                     (unlocked ? unlocked->status.text() : unlocked.error()));
    }
    ~PrivateKeyring() { (void)bus_.kill(); }
    std::string address() const { return address_; }

private:
    std::string address_;
    process::Child bus_;
};

// What the command line prints when a sign-in cannot start: with no identity provider set, the
// start's own text (nothing bound); with the port taken, the user message without its marker and,
// on the next line, the program that holds the port. --json keeps the answers as the UI gets them.
TEST(SignInE2E, TheCommandLineSaysWhatKeepsASignInFromStarting) {
    if (auto taken = testing_support::fixed_port_taken(8920)) GTEST_SKIP() << *taken;
    TempHome home;
    {
        // An empty setting is no setting (and stands in for one the runner's environment may hold).
        AppProcess app(home, {{"TOLVANE_IDP_BASE", ""}});
        const auto plain = app.run_cli({"call", "start_tolvane_login"});
        EXPECT_EQ(plain.code, 1);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.err,
                  "sign-in needs an identity provider: TOLVANE_IDP_BASE is not set (the built-in address is a "
                  "placeholder)\n");
        const auto json = app.run_cli({"call", "--json", "start_tolvane_login"});
        EXPECT_EQ(json.code, 1);
        EXPECT_EQ(json.err,
                  "\"[rs:auth::start_tolvane_login] sign-in needs an identity provider: TOLVANE_IDP_BASE is not "
                  "set (the built-in address is a placeholder)\"\n");
        EXPECT_TRUE(port_refuses(8920)) << "nothing may listen on the sign-in's port";
    }
    testing_support::FakeIdp idp;
    AppProcess app(home, {{"TOLVANE_IDP_BASE", idp.base()}});
    const std::string user_message =
        "Tolvane couldn't start sign-in: another program on this computer is using the port it needs (8920). Quit "
        "Tolvane Desktop completely and open it again \u2014 if sign-in still doesn't start, restarting your "
        "computer will free the port.";
    testing_support::PortHolder holder(8920);
    const auto taken = app.run_cli({"call", "start_tolvane_login", R"({"source":"settings"})"});
    EXPECT_EQ(taken.code, 1);
    // The system keeps a program's name to its first 15 bytes.
    EXPECT_EQ(taken.err, user_message + "\n127.0.0.1:8920 is held by tolvane_port_ho (pid " +
                             std::to_string(holder.pid()) + ")\n");
    const auto json = app.run_cli({"call", "--json", "start_tolvane_login"});
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(json.err, "\"tolvane:user-message: " + user_message + "\"\n");
}

TEST(SignInE2E, WithoutABrowserTheFlowWaitsAndItsHandedOutAddressSignsInFromElsewhere) {
    if (auto taken = testing_support::fixed_port_taken(8920)) GTEST_SKIP() << *taken;
    TempHome home;
    PrivateKeyring keyring(home);
    testing_support::FakeIdp idp;
    idp.set_claims({{"userId", "user_01"}, {"organizationId", "org_1"}});
    testing_support::FakeOpener opener;  // first on the app's PATH too
    opener.set_exit_code(3);
    AppProcess app(home, {{"TOLVANE_IDP_BASE", idp.base()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
    auto client = app.client("main");

    const auto started = app.run_cli({"call", "start_tolvane_login", R"({"source":"settings"})"});
    EXPECT_EQ(started.code, 1);
    // The text a person reads: the origin tag the core's answer carries is the UI's to take off.
    EXPECT_EQ(started.err, "Failed to open browser: xdg-open failed: exit code 3\n");
    EXPECT_FALSE(port_refuses(8920)) << "the redirect listener closed although the flow stays in flight";

    const auto question = testing_support::next_dialog_question(client);
    ASSERT_TRUE(question.is_object());
    EXPECT_EQ(question["kind"], "message");
    const std::string url = question["options"]["url"];
    EXPECT_TRUE(url.starts_with(idp.base() + "/user_management/authorize?response_type=code&")) << url;
    EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A8920%2Fcallback&"), std::string::npos) << url;
    ASSERT_EQ(opener.calls().size(), 1u);
    EXPECT_EQ(opener.calls()[0], std::vector<std::string>{url});
    const std::string logs = testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs");
    EXPECT_NE(logs.find("[sign-in] Failed to open browser: xdg-open failed: exit code 3; open the sign-in address "
                        "in a browser that reaches 127.0.0.1:8920 within "),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("s: " + url + "\n"), std::string::npos) << logs;

    // Asked again while the flow waits: the same address, handed out again.
    // With --json the answer is printed as the UI gets it, tag and all.
    const auto again = app.run_cli({"call", "--json", "start_tolvane_login", R"({"source":"settings"})"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err,
              "\"[rs:auth::start_tolvane_login_inner] Failed to open browser: xdg-open failed: exit code 3\"\n");
    const auto repeated = testing_support::next_dialog_question(client);
    ASSERT_TRUE(repeated.is_object());
    EXPECT_EQ(repeated["options"]["url"], url);

    // A browser elsewhere opens the handed-out address: the identity provider sends it back to the
    // listener, which gets the success page, and the app is signed in.
    testing_support::FakeBrowser elsewhere(testing_support::FakeBrowser::Mode::record_only);
    const std::string page = elsewhere.visit(url);
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    bool heard = false;
    while (!heard) {
        auto message = client.next_message(60s);
        ASSERT_TRUE(message) << message.error();
        if (message->value("event", "") == "tolvane-login-done") {
            EXPECT_EQ((*message)["payload"], true);
            heard = true;
        }
    }
    EXPECT_EQ(idp.code_exchanges(), 1);
    const auto status = app.run_cli({"call", "check_tolvane_auth"});
    EXPECT_EQ(status.code, 0) << status.err;
    const auto answered = nlohmann::json::parse(status.out);
    EXPECT_EQ(answered["loggedIn"], true) << status.out;
    EXPECT_EQ(answered["userId"], "user_01") << status.out;
    EXPECT_TRUE(testing_support::poll_until([] { return port_refuses(8920); })) << "the listener closed at the end";
}

}  // namespace sign_in_e2e_test
}  // namespace
