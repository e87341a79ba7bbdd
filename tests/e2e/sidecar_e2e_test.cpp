// The sidecar through the built executable: the start-up warm-up starts the fake and tells it the
// preferences, an app-tool answer reaches it as a `tool_result` line, its death is shown to a
// listening window and logged (also when a process it started still holds its output open), and
// the next command that needs a sidecar starts a new one; a quit while a line waits for a sidecar
// that does not read yet delivers the line whole and starts no other sidecar; and a sidecar that
// stops reading holds up no other command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/event_listener.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/process_scan.h"
#include "support/temp_home.h"

namespace {
namespace sidecar_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using Listener = testing_support::EventListener;
using testing_support::FakeSidecar;
using testing_support::TempHome;

constexpr auto LIMIT = 30s;

template <class Done>
bool poll_until(Done done, std::chrono::milliseconds timeout = LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string logs_of(const TempHome& home) {
    return testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs");
}

std::size_t count_of(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

std::string call(const AppProcess& app, const std::string& command, const std::string& args) {
    auto result = app.run_cli({"call", command, args});
    EXPECT_EQ(result.code, 0) << command << " " << args << ": " << result.out << result.err;
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
}

int pid_of_start(const FakeSidecar& fake, std::size_t index) {
    return json::parse(fake.start_lines().at(index)).at("pid").get<int>();
}

// The next "session-error" event the listener hears, none when it hears none in time.
std::optional<json> next_session_error(Listener& listener) {
    for (auto event = listener.next(LIMIT); event; event = listener.next(LIMIT))
        if (event->value("event", "") == "session-error") return event;
    return std::nullopt;
}

TEST(SidecarE2E, WarmUpToolResultCrashAndRestart) {
    TempHome home;
    FakeSidecar fake;
    auto env = fake.env();
    // Debug lines show when the listening client has connected.
    env["TOLVANE_LOG"] = "debug";
    AppProcess app(home, env);

    // The warm-up: one start, told the preferences of no account.
    ASSERT_TRUE(fake.wait_for_start_lines(1, LIMIT));
    ASSERT_TRUE(fake.wait_for_record_lines(1, LIMIT));
    auto first = json::parse(fake.record_lines().at(0));
    EXPECT_EQ(first.at("cmd"), "set_preferences");
    EXPECT_TRUE(first.contains("dataDir") && first.at("dataDir").is_null()) << first;
    EXPECT_EQ(fake.record_lines().size(), 1u);
    EXPECT_EQ(fake.start_lines().size(), 1u);

    const std::size_t connected = count_of(logs_of(home), " connected\n");
    Listener listener(testing_support::tolvane_binary(), home, env);
    ASSERT_TRUE(poll_until([&] { return count_of(logs_of(home), " connected\n") > connected; }))
        << "the listener never connected";

    // An answer to an app-tool call goes to the sidecar as it is; the fake knows no such call.
    EXPECT_EQ(call(app, "answer_tool_call", R"({"requestId":"r-1","result":{"ok":true}})"), "null");
    ASSERT_TRUE(fake.wait_for_record_lines(2, LIMIT));
    EXPECT_EQ(fake.record_lines().at(1), R"({"cmd":"tool_result","requestId":"r-1","result":{"ok":true},"window":"main"})");
    EXPECT_TRUE(poll_until(
        [&] { return logs_of(home).find("[WARN] [sidecar] tool_result for unknown request r-1") != std::string::npos; }))
        << logs_of(home);

    // Killed from outside: the window is told, the log says how.
    ASSERT_EQ(::kill(pid_of_start(fake, 0), SIGKILL), 0);
    const std::optional<json> error = next_session_error(listener);
    ASSERT_TRUE(error) << "tolvane listen received no session-error";
    EXPECT_EQ(error->at("payload"), "Sidecar process exited unexpectedly");
    const std::regex exited(R"(Sidecar process exited unexpectedly: signal 9 after \d+s, 0 open turn\(s\) ended)");
    EXPECT_TRUE(poll_until([&] { return std::regex_search(logs_of(home), exited); })) << logs_of(home);

    // The next command that needs a sidecar starts a new one, told the preferences first.
    EXPECT_EQ(call(app, "answer_tool_call", R"({"requestId":"r-2","result":{"ok":true}})"), "null");
    ASSERT_TRUE(fake.wait_for_record_lines(4, LIMIT));
    EXPECT_EQ(fake.start_lines().size(), 2u);
    const auto lines = fake.record_lines();
    EXPECT_EQ(json::parse(lines.at(2)).at("cmd"), "set_preferences") << lines.at(2);
    EXPECT_EQ(lines.at(3), R"({"cmd":"tool_result","requestId":"r-2","result":{"ok":true},"window":"main"})");

    EXPECT_EQ(call(app, "developer_annotations", "{}"), "false");
}

TEST(SidecarE2E, AnExitWhileAGrandchildHoldsTheOutputIsShownAndTheNextCommandStartsAnew) {
    TempHome home;
    FakeSidecar fake;
    // The fake's first tool_result makes it leave a grandchild holding its stdout and exit (code 3).
    fake.set_start("exit-holding-stdout");
    auto env = fake.env();
    env["TOLVANE_LOG"] = "debug";
    AppProcess app(home, env);
    ASSERT_TRUE(fake.wait_for_record_lines(1, LIMIT));

    const std::size_t connected = count_of(logs_of(home), " connected\n");
    Listener listener(testing_support::tolvane_binary(), home, env);
    ASSERT_TRUE(poll_until([&] { return count_of(logs_of(home), " connected\n") > connected; }))
        << "the listener never connected";

    EXPECT_EQ(call(app, "answer_tool_call", R"({"requestId":"r-1","result":{"ok":true}})"), "null");
    const std::optional<json> error = next_session_error(listener);
    ASSERT_TRUE(error) << "tolvane listen received no session-error";
    EXPECT_EQ(error->at("payload"), "Sidecar process exited unexpectedly");
    const std::regex exited(R"(Sidecar process exited unexpectedly: code 3 after \d+s, 0 open turn\(s\) ended)");
    EXPECT_TRUE(poll_until([&] { return std::regex_search(logs_of(home), exited); })) << logs_of(home);

    // The grandchild still holds the output: the end was noticed from the process's own exit.
    const auto holders = fake.holder_pids();
    ASSERT_EQ(holders.size(), 1u);
    const int holder = static_cast<int>(::syscall(SYS_pidfd_open, holders[0], 0));
    ASSERT_GE(holder, 0) << "the grandchild ended before the exit was noticed";
    ::close(holder);

    // No dead handle was kept: the next answer starts a new sidecar and reaches it.
    EXPECT_EQ(call(app, "answer_tool_call", R"({"requestId":"r-2","result":{"ok":true}})"), "null");
    ASSERT_TRUE(fake.wait_for_start_lines(2, LIMIT));
    ASSERT_TRUE(fake.wait_for_record_lines(4, LIMIT));
    EXPECT_EQ(fake.record_lines().at(3), R"({"cmd":"tool_result","requestId":"r-2","result":{"ok":true},"window":"main"})");
}

TEST(SidecarE2E, AQuitWhileALineWaitsForTheSidecarDeliversItWholeAndStartsNoOther) {
    TempHome home;
    FakeSidecar fake;
    const fs::path go = home.root() / "read-now";
    fake.set_start("read-when");
    fake.set("readWhen", go.string());
    AppProcess app(home, fake.env());
    ASSERT_TRUE(fake.wait_for_start_lines(1, LIMIT));
    const int sidecar = pid_of_start(fake, 0);

    // A line far larger than the pipe: its write waits for the sidecar, which reads nothing yet.
    const json result{{"pad", std::string(4 << 20, 'a')}};
    const std::string expected =
        json{{"cmd", "tool_result"}, {"requestId", "r-big"}, {"result", result}, {"window", "main"}}.dump();
    std::thread answer([&] {
        auto client = app.client();
        (void)client.call("answer_tool_call", json{{"requestId", "r-big"}, {"result", result}}, LIMIT);
    });
    EXPECT_TRUE(poll_until([&] { return testing_support::bytes_in_stdin_pipe(sidecar) >= 60000; }))
        << "the line never filled the sidecar's pipe";

    // The quit comes while the write waits; the sidecar reads once the bridge has gone.
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_TRUE(poll_until([&] { return !fs::exists(app.socket_path()); })) << "the bridge never stopped";
    testing_support::write_file(go, "");
    const auto ended = app.wait_for_exit(LIMIT);
    answer.join();
    ASSERT_TRUE(ended) << "the app did not end";
    EXPECT_EQ(ended->text(), "exit code 0");

    ASSERT_TRUE(fake.wait_for_record_lines(2, LIMIT));
    const auto lines = fake.record_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines.at(0)).at("cmd"), "set_preferences");
    EXPECT_EQ(lines.at(1).size(), expected.size());
    EXPECT_TRUE(lines.at(1) == expected) << lines.at(1).substr(0, 200);
    EXPECT_EQ(fake.start_lines().size(), 1u);
}

TEST(SidecarE2E, ASidecarThatStopsReadingHoldsUpNoOtherCommand) {
    TempHome home;
    FakeSidecar fake;
    fake.set_start("no-read");
    AppProcess app(home, fake.env());
    ASSERT_TRUE(fake.wait_for_start_lines(1, LIMIT));
    const int sidecar = pid_of_start(fake, 0);

    // More lines for the sidecar than the pool has threads, each a quarter of its pipe: after the
    // first few the pipe is full, and the rest wait for a sidecar that reads nothing. Fewer than
    // the calls a client may hold unanswered, so the bridge reads them all (past that it would
    // stop reading this client, and the blocking send below would wait for the write limit).
    constexpr int SENDS = 200;
    ASSERT_LT(static_cast<std::size_t>(SENDS), bridge::Options{}.pause_awaited_calls);
    auto sender = app.client();
    std::string frames;
    for (int i = 0; i < SENDS; ++i)
        frames += json{{"id", sender.next_id()},
                       {"key", sender.key()},
                       {"cmd", "answer_tool_call"},
                       {"args", {{"requestId", "r-" + std::to_string(i)}, {"result", std::string(16 << 10, 'a')}}}}
                      .dump() +
                  "\n";
    ASSERT_TRUE(sender.send_raw(frames));
    EXPECT_TRUE(poll_until([&] { return testing_support::bytes_in_stdin_pipe(sidecar) >= 3 * (16 << 10); }))
        << "the lines never filled the sidecar's pipe";

    // A file tree answers while those sends still wait (the write limit is 30 s; far longer than
    // a tree of one file takes even on a slow machine).
    const fs::path folder = home.root() / "tree";
    testing_support::write_file(folder / "a.txt", "a");
    auto other = app.client();
    auto tree = other.call("read_directory_tree", json{{"path", folder.string()}, {"maxDepth", 1}}, 20s);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_TRUE(tree->ok) << tree->frame;
    int answered = 0;
    while (auto frame = sender.read_frame(0ms))
        if (frame->contains("id")) ++answered;
    EXPECT_LT(answered, SENDS) << "the sends were no longer pending when the tree answered";
    EXPECT_EQ(fake.start_lines().size(), 1u);
    ::kill(sidecar, SIGKILL);
}

}  // namespace sidecar_e2e_test
}  // namespace
