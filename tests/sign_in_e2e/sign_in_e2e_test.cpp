// The browser sign-in through the built program on a machine where no browser opens (its
// `xdg-open` ends with status 3, as on a server without a desktop): the start fails, the redirect
// listener on 127.0.0.1:8920 is closed at once, and the sign-in address reaches the log and a
// bridge client of the window that asked. These tests bind the fixed port, so they hold its lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/dialog_questions.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace sign_in_e2e_test {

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

TEST(SignInE2E, WithoutABrowserTheFlowEndsAndItsAddressReachesTheWindowsClients) {
    TempHome home;
    testing_support::FakeOpener opener;  // first on the app's PATH too
    opener.set_exit_code(3);
    AppProcess app(home, {{"TOLVANE_IDP_BASE", "https://idp.example.invalid"}});
    auto client = app.client("main");

    const auto started = app.run_cli({"call", "start_tolvane_login", R"({"source":"settings"})"});
    EXPECT_EQ(started.code, 1);
    EXPECT_EQ(started.out, "[rs:auth::start_tolvane_login] Failed to open browser: xdg-open failed: exit code 3\n");
    EXPECT_TRUE(port_refuses(8920)) << "the redirect listener still waits after the start failed";

    const auto question = testing_support::next_dialog_question(client);
    ASSERT_TRUE(question.is_object());
    EXPECT_EQ(question["kind"], "message");
    const std::string url = question["options"]["url"];
    EXPECT_TRUE(url.starts_with("https://idp.example.invalid/user_management/authorize?response_type=code&"))
        << url;
    EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A8920%2Fcallback&"), std::string::npos) << url;
    ASSERT_EQ(opener.calls().size(), 1u);
    EXPECT_EQ(opener.calls()[0], std::vector<std::string>{url});

    const std::string logs = testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs");
    EXPECT_NE(logs.find("[sign-in] Failed to open browser: xdg-open failed: exit code 3; the sign-in address was " +
                        url),
              std::string::npos)
        << logs;
}

}  // namespace sign_in_e2e_test
}  // namespace
