// The built executable end to end: its bridge, its command-line clients, single instance, exit.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/app_process.h"
#include "support/temp_home.h"

namespace {

using testing_support::AppProcess;
using testing_support::TempHome;
namespace fs = std::filesystem;

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(App, BridgeSocketIsPrivate) {
    TempHome home;
    AppProcess app(home);
    const struct stat sock = stat_of(app.socket_path());
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 0777, 0600u);
    const struct stat folder = stat_of(app.socket_path().parent_path());
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(stat_of(home.data_home() / "com.tolvane.desktop").st_mode & 0777, 0700u);
}

TEST(App, CommandLineClientsReportFailures) {
    TempHome home;
    AppProcess app(home);

    auto unknown = app.run_cli({"call", "--window", "main", "Mark_read", "{}"});
    EXPECT_EQ(unknown.code, 1) << unknown.err;
    EXPECT_EQ(unknown.out, "Command Mark_read not found\n");

    auto nowin = app.run_cli({"call", "--window", "nowin", "mark_read", "{}"});
    EXPECT_EQ(nowin.code, 1);
    EXPECT_NE((nowin.out + nowin.err).find("nowin"), std::string::npos) << nowin.out << nowin.err;

    // No handler serves this scheme: a 404, so a failure.
    auto fetched = app.run_cli({"fetch", "tolvanepreview://localhost/missing"});
    EXPECT_EQ(fetched.code, 1) << fetched.err;

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"frobnicate"}, {"call"}, {"call", "x", "{}", "extra"}}) {
        auto usage = app.run_cli(args);
        EXPECT_EQ(usage.code, 2) << args.front();
        EXPECT_NE(usage.err.find("usage:"), std::string::npos) << usage.err;
    }
    auto bad_json = app.run_cli({"call", "mark_read", "{not json"});
    EXPECT_EQ(bad_json.code, 2);

    // The app went on serving through all of it.
    EXPECT_TRUE(app.running());
    app.client("main");
}

// What the client answers by itself, with no core running: its help, the command names, one
// command's reference entry, and where it looked when nothing answers there.
TEST(App, TheClientHelpsAndSaysWhereItLookedWithoutARunningCore) {
    TempHome home;
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), testing_support::tolvane_binary().string());
        auto ran = process::run(process::Options{.argv = args}, std::chrono::seconds(30));
        EXPECT_TRUE(ran.ok()) << ran.error();
        return ran ? *ran : process::Output{};
    };
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"call", "--help"}, {"ui", "--help"}}) {
        const auto help = run(args);
        EXPECT_EQ(help.status.code, 0) << args.back();
        EXPECT_EQ(help.out.rfind("usage:\n", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("tolvane call --list | --help CMD"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }

    const auto names = run({"call", "--list"});
    EXPECT_EQ(names.status.code, 0);
    EXPECT_EQ(std::count(names.out.begin(), names.out.end(), '\n'), 235);
    EXPECT_NE(names.out.find("\ncreate_checkpoint\n"), std::string::npos);

    const auto entry = run({"call", "--help", "create_checkpoint"});
    EXPECT_EQ(entry.status.code, 0) << entry.err;
    EXPECT_EQ(entry.out.rfind("## create_checkpoint\n\nasynchronous;", 0), 0u) << entry.out;
    EXPECT_NE(entry.out.find("- `modifiedFiles`: array of strings, required\n"), std::string::npos) << entry.out;
    EXPECT_EQ(entry.out.find("\n## "), std::string::npos) << entry.out;

    const auto unknown = run({"call", "--help", "no_such_command"});
    EXPECT_EQ(unknown.status.code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "tolvane: there is no command no_such_command; `tolvane call --list` prints the names\n");

    const std::string folder = (home.runtime_dir() / "tolvane").string();
    const auto unreachable = run({"call", "get_install_state"});
    EXPECT_EQ(unreachable.status.code, 1);
    EXPECT_EQ(unreachable.err, "cannot connect to " + folder + "/bridge.sock: No such file or directory\n"
                               "is Tolvane running? start it with `tolvane` (the client looked in " + folder +
                               "/: $XDG_RUNTIME_DIR/tolvane/, else /tmp/tolvane-<uid>/)\n");
}

TEST(App, SecondLaunchHandsOverToTheRunningInstance) {
    TempHome home;
    AppProcess app(home, {{"TOLVANE_LOG", "info"}});
    const ino_t socket_inode = stat_of(app.socket_path()).st_ino;

    auto second = app.run_cli({});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.out.find("handed over"), std::string::npos) << second.out;
    auto with_link = app.run_cli({"tolvane-app://open?folder=x"});
    EXPECT_EQ(with_link.code, 0) << with_link.err;

    // The first instance still owns the same socket and serves.
    EXPECT_EQ(stat_of(app.socket_path()).st_ino, socket_inode);
    app.client("main");
    // The link waits for the only window.
    const auto waiting = app.run_cli({"call", "take_waiting_links", "{}"});
    EXPECT_EQ(waiting.out, "[\"tolvane-app://open?folder=x\"]\n") << waiting.err;
    EXPECT_EQ(app.terminate().code, 0);
    const std::string logs = testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs");
    EXPECT_NE(logs.find("second launch handed over with 0 link(s)"), std::string::npos) << logs;
    EXPECT_NE(logs.find("second launch handed over with 1 link(s)"), std::string::npos) << logs;
    // The deep links take the link: nothing is dropped for want of a listener.
    EXPECT_EQ(logs.find("arrived with no one to open them"), std::string::npos) << logs;
}

TEST(App, SigtermEndsCleanlyRemovesTheSocketAndLeavesLogLines) {
    TempHome home;
    AppProcess app(home, {{"TOLVANE_LOG", "info"}});
    const fs::path socket = app.socket_path();
    const process::ExitStatus status = app.terminate();
    EXPECT_EQ(status.code, 0) << status.text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));

    const fs::path logs = home.data_home() / "com.tolvane.desktop" / "logs";
    ASSERT_TRUE(fs::is_directory(logs));
    const std::string lines = testing_support::read_folder(logs);
    EXPECT_NE(lines.find("[boot] app start"), std::string::npos) << lines;
    EXPECT_NE(lines.find("exits with code 0"), std::string::npos) << lines;
}

TEST(App, FetchPrintsTheStatusTheHeadersAndTheBytesOfAPage) {
    TempHome home;
    AppProcess app(home);
    auto fetched = app.run_cli({"fetch", "tolvane://localhost/settings"});
    ASSERT_EQ(fetched.code, 0) << fetched.err;
    const std::size_t blank = fetched.out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << fetched.out;
    const std::string head = fetched.out.substr(0, blank + 1);
    EXPECT_TRUE(head.starts_with("200\n")) << head;
    EXPECT_NE(head.find("\nContent-Security-Policy: default-src 'self'; script-src 'self' blob: 'sha256-"),
              std::string::npos)
        << head;
    EXPECT_EQ(fetched.out.substr(blank + 2), testing_support::read_file(testing_support::tests_dir() / ".." / "ui" / "settings.html"));
}

TEST(App, LaunchAttributesAreReachableFromTheUi) {
    TempHome home;
    AppProcess app(home);
    auto attributes = app.run_cli({"call", "observability_attributes"});
    ASSERT_EQ(attributes.code, 0) << attributes.out << attributes.err;
    EXPECT_NE(attributes.out.find("\"app\":\"tolvane-desktop\""), std::string::npos) << attributes.out;
    EXPECT_NE(attributes.out.find("\"os.name\":\"Linux\""), std::string::npos) << attributes.out;
}

TEST(App, PluginCommandsAnswerFromTheAppsOwnPages) {
    TempHome home;
    AppProcess app(home);
    auto version = app.run_cli({"call", "plugin:app|version"});
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, "0.69.0\n");
}

TEST(App, PagesOfOtherOriginsMayCallNothing) {
    TempHome home;
    AppProcess app(home);
    for (const char* origin : {"tolvanepreview://localhost", "tolvanesealed://localhost", "tolvanecache://localhost",
                               "null"}) {
        auto refused = app.run_cli({"call", "--origin", origin, "send_chat_message", "{}"});
        EXPECT_EQ(refused.code, 1) << origin;
        EXPECT_EQ(refused.out, "Command send_chat_message not allowed by ACL\n") << origin << refused.err;
    }
    auto plugin = app.run_cli({"call", "--origin", "tolvanepreview://localhost", "plugin:app|version"});
    EXPECT_EQ(plugin.out, "Command plugin:app|version not allowed by ACL\n") << plugin.err;
}

TEST(App, ClosingTheOnlyWindowEndsTheAppAndKeepsItsGeometry) {
    TempHome home;
    AppProcess app(home, {{"TOLVANE_LOG", "info"}});
    auto client = app.client("main");
    (void)client.call("plugin:window|close", nlohmann::json::object(), std::chrono::seconds(20));
    const auto status = app.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "the app still runs";
    EXPECT_EQ(status->code, 0) << status->text();
    const fs::path data = home.data_home() / "com.tolvane.desktop";
    EXPECT_NE(testing_support::read_folder(data / "logs").find("[boot] app start"), std::string::npos);
    const std::string geometry = testing_support::read_file(data / "machine" / "window-geometry.json");
    EXPECT_NE(geometry.find("\"main\""), std::string::npos) << geometry;
}

TEST(App, ABuildFailureStopsStartUpBeforeTheStartLine) {
    TempHome home;
    // The bridge's folder cannot be made inside a regular file.
    const fs::path not_a_folder = home.root() / "runtime-file";
    std::ofstream(not_a_folder) << "x";
    process::Options options;
    options.argv = {testing_support::tolvane_binary().string()};
    options.env_set = home.env();
    options.env_set["XDG_RUNTIME_DIR"] = not_a_folder.string();
    auto ran = process::run(options, std::chrono::seconds(20));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran->status.code, 0);
    EXPECT_TRUE(ran->err.starts_with("error while building Tolvane Desktop: ")) << ran->err;
    const fs::path logs = home.data_home() / "com.tolvane.desktop" / "logs";
    EXPECT_EQ(testing_support::read_folder(logs).find("[boot] app start"), std::string::npos);
    EXPECT_EQ(ran->out.find("[boot] app start"), std::string::npos);
}

TEST(App, ALaunchIsClaimedOnceAndAgainAfterARestart) {
    TempHome home;
    AppProcess app(home);
    EXPECT_EQ(app.run_cli({"call", "claim_app_launch"}).out, "true\n");
    EXPECT_EQ(app.run_cli({"call", "claim_app_launch"}).out, "false\n");

    const pid_t before = app.pid();
    auto client = app.client("main");
    auto restarted = client.call("plugin:process|restart", nlohmann::json::object(), std::chrono::seconds(20));
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_TRUE(restarted->ok) << restarted->value.dump();

    // The same process image starts again: wait until its new bridge answers.
    std::string answer;
    for (int i = 0; i < 200 && answer != "true\n"; ++i) {
        auto claimed = app.run_cli({"call", "claim_app_launch"});
        answer = claimed.out;
        if (claimed.code != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answer, "true\n") << "a restarted app claims its launch afresh";
    EXPECT_EQ(app.pid(), before);
    EXPECT_TRUE(app.running());
    EXPECT_EQ(app.terminate().code, 0);
}

// As `printf '...' | socat - UNIX-CONNECT:<socket>` does: the frames, then the end of the
// client's output at once, then reading until the app closes the connection.
TEST(App, AClientThatClosesItsOutputStillGetsItsAnswer) {
    TempHome home;
    AppProcess app(home);
    const std::string key = app.client("main").key();

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, app.socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    timeval limit{30, 0};  // only against a hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string frames = "{\"attach\":\"main\"}\n{\"id\":1,\"key\":\"" + key +
                               "\",\"cmd\":\"get_install_state\",\"args\":{}}\n";
    ASSERT_EQ(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frames.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    std::string received;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(n));
    const int read_error = n < 0 ? errno : 0;
    ::close(fd);
    EXPECT_EQ(read_error, 0) << std::strerror(read_error);

    std::vector<nlohmann::json> answers;
    std::size_t from = 0;
    for (std::size_t nl; (nl = received.find('\n', from)) != std::string::npos; from = nl + 1)
        answers.push_back(nlohmann::json::parse(received.substr(from, nl - from)));
    ASSERT_EQ(answers.size(), 2u) << received;
    EXPECT_EQ(answers[0], (nlohmann::json{{"attached", "main"}, {"key", key}}));
    EXPECT_EQ(answers[1]["id"], 1) << received;
    EXPECT_TRUE(answers[1].contains("ok")) << received;
    EXPECT_TRUE(app.running());
}

}  // namespace
