// Plugins: adding them, the framework's app, window, log and process plugins, and the restart
// (exit handlers, then the same program with the same arguments).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "call_helpers.h"
#include "platform/loop.h"
#include "platform/plugins.h"
#include "platform/windows.h"
#include "platform_fixture.h"
#include "process/process.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using platform::Json;
using testing_support::call_and_wait;
using testing_support::LoopThread;

// Lines added from any thread, read by the test.
class Record {
public:
    void add(std::string line) {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(std::move(line));
    }
    // Hands out a copy made under the lock, so the caller can compare it while other threads go on
    // adding.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> l(m_);
        return lines_;
    }

private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// The kernel ends each argument with a NUL, which makes the split exact even for empty arguments
// or ones with spaces. From "a\0bc\0" the loop takes "a" at 0 to 1, then "bc" at 2 to 4, and stops
// when start reaches 5, the size.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\0', start);
        argv.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

// Separates arguments with a space, which loses the borders of arguments that contain spaces. That
// is enough here, since both sides of a comparison are joined in the same way.
std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

class Plugins : public testing_support::PlatformTest {
protected:
    // The loop is destroyed first, while the plugins, the re-exec function and the base fixture's
    // hooks are still in place; only then are they cleared. The names are removed whether or not
    // the test added them.
    void TearDown() override {
        loop.reset();
        for (const char* name : {"process", "log", "updater"}) platform::remove_plugin(name);
        platform::set_reexec(nullptr);
        PlatformTest::TearDown();
    }
    // Called by each test rather than from SetUp, so a test can set its hooks and re-exec function
    // before the loop runs. A failed assertion here returns only from this helper, not from the
    // test that called it.
    void start(platform::LoopHooks hooks = {}) {
        loop = std::make_unique<LoopThread>(std::vector<platform::WindowConfig>{LoopThread::window_config("main")},
                                            std::move(hooks));
        ASSERT_TRUE(loop->ready());
    }

    // Declared before the loop so that it is destroyed after it.
    testing_support::TempHome home;
    std::unique_ptr<LoopThread> loop;
};

TEST_F(Plugins, AddingFailsForADuplicateABadNameAndAFailingSetup) {
    start();
    // Returning false says that the command is not this plugin's, and the caller then gets the
    // "not found" answer, as `install` does below. A command it serves is answered through the
    // responder before it returns true.
    auto handler = [](std::string_view command, platform::Call& call) {
        if (command != "check") return false;
        call.responder.ok("checked");
        return true;
    };
    struct Case {
        std::string name;
        platform::PluginSetup setup;
        std::string error;
    };
    // The bar is refused in a name because it parts plugin from command in "plugin:updater|check".
    // A setup may fail by returning an error or by throwing, and both end in the same form of
    // message. The second updater case also shows that the first left no entry behind, or its
    // error would be "already added".
    const std::vector<Case> refused = {
        {"app", nullptr, "plugin app is already added"},
        {"", nullptr, "invalid plugin name ``"},
        {"up|dater", nullptr, "invalid plugin name `up|dater`"},
        {"updater", [] { return tolvane::Status(tolvane::fail("boom")); }, "plugin updater failed to set up: boom"},
        {"updater", []() -> tolvane::Status { throw std::runtime_error("thrown"); },
         "plugin updater failed to set up: thrown"},
    };
    for (const Case& c : refused) {
        auto added = platform::add_plugin(c.name, handler, c.setup);
        ASSERT_FALSE(added) << c.name;
        EXPECT_EQ(added.error(), c.error);
    }
    // A refused plugin serves nothing.
    EXPECT_EQ(call_and_wait("plugin:updater|check").value, "Command plugin:updater|check not found");

    // Counts the teardown runs: refusing a second updater must leave the first one's teardown
    // unrun, and removing the plugin must run it once.
    int teardowns = 0;
    ASSERT_TRUE(platform::add_plugin("updater", handler, nullptr, [&] { ++teardowns; }));
    EXPECT_EQ(call_and_wait("plugin:updater|check").value, "checked");
    EXPECT_EQ(call_and_wait("plugin:updater|install").value, "Command plugin:updater|install not found");
    auto again = platform::add_plugin("updater", handler);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "plugin updater is already added");
    EXPECT_EQ(teardowns, 0);

    platform::remove_plugin("updater");
    EXPECT_EQ(teardowns, 1);
    EXPECT_EQ(call_and_wait("plugin:updater|check").value, "Command plugin:updater|check not found");
}

TEST_F(Plugins, TheAppPluginAnswersTheBuiltInIdentity) {
    start();
    EXPECT_EQ(call_and_wait("plugin:app|version").value, "0.69.0");
    EXPECT_EQ(call_and_wait("plugin:app|name").value, "Tolvane Desktop");
    EXPECT_EQ(call_and_wait("plugin:app|identifier").value, "com.tolvane.desktop");
    EXPECT_EQ(call_and_wait("plugin:app|framework_version").value, TOLVANE_VERSION);
}

// The answer to a close call is ok in both rounds, so it says only that the close was asked for.
// Whether the window went is read from window_exists.
TEST_F(Plugins, WindowCloseIsARequestTheHookMayPrevent) {
    bool prevent = true;
    platform::set_window_event_hook([&](platform::WindowEvent& e) {
        if (e.kind() == platform::WindowEventKind::close_requested && prevent) e.prevent_close();
    });
    start();
    ASSERT_TRUE(platform::create_window(LoopThread::window_config("other")));

    EXPECT_TRUE(call_and_wait("plugin:window|close", Json::object(), "other").ok);
    // An empty task that is waited for lets the work queued before it run first, so the check
    // below does not come too early.
    loop->post_and_wait([] {});
    EXPECT_TRUE(platform::window_exists("other"));

    // The flag is changed in a task on the loop rather than from the test's thread, so the change
    // takes its turn with the loop's other work.
    loop->post_and_wait([&] { prevent = false; });
    EXPECT_TRUE(call_and_wait("plugin:window|close", Json::object(), "other").ok);
    loop->post_and_wait([] {});
    EXPECT_FALSE(platform::window_exists("other"));
    EXPECT_TRUE(platform::window_exists("main"));
}

TEST_F(Plugins, TheLogPluginWritesThePagesLinesToTheLog) {
    start();
    // Asked before the plugin is added, to show that the command is served only through
    // add_log_plugin.
    EXPECT_EQ(call_and_wait("plugin:log|log", Json{{"level", 3}, {"message", "x"}}).value,
              "Command plugin:log|log not found");
    ASSERT_TRUE(platform::add_log_plugin());
    testing_support::LogCapture log;

    auto logged = call_and_wait("plugin:log|log", Json{{"level", 4}, {"message", "page says hi"}, {"location", "main.js"}});
    EXPECT_TRUE(logged.ok) << logged.value;
    auto plain = call_and_wait("plugin:log|log", Json{{"level", 5}, {"message", "broken"}, {"location", nullptr}});
    EXPECT_TRUE(plain.ok) << plain.value;
    std::vector<std::string> seen;
    // Other code may log during the capture, so only the page's targets are kept. A location is
    // appended after a colon, as in "webview:main.js", while a null one leaves "webview" alone.
    // Level 4 comes out as WARN and 5 as ERROR.
    for (const auto& line : log.lines())
        if (line.target.starts_with("webview"))
            seen.push_back(std::string(logging::display(line.level)) + " " + line.target + " " + line.message);
    EXPECT_EQ(seen, (std::vector<std::string>{"WARN webview:main.js page says hi", "ERROR webview broken"}));

    struct Case {
        Json args;
        std::string error;
    };
    // Each case breaks one argument: a key left out, a number outside 1 to 5, or a string where a
    // number belongs. The error names the argument at fault.
    for (const Case& c : std::vector<Case>{
             {Json{{"message", "m"}}, "command plugin:log|log missing required key level"},
             {Json{{"level", 9}, {"message", "m"}},
              "invalid args `level` for command `plugin:log|log`: expected a level from 1 (trace) to 5 (error)"},
             {Json{{"level", "info"}, {"message", "m"}},
              "invalid args `level` for command `plugin:log|log`: invalid type: string \"info\", expected u64"},
             {Json{{"level", 3}}, "command plugin:log|log missing required key message"},
         }) {
        auto failed = call_and_wait("plugin:log|log", c.args);
        EXPECT_FALSE(failed.ok) << c.args;
        EXPECT_EQ(failed.value, c.error);
    }
}

TEST_F(Plugins, RestartRaisesAnExitThatCannotBePreventedRunsTheExitHandlersThenReexecutes) {
    Record order;
    platform::LoopHooks hooks;
    // A missing code would be recorded as -1, so the zeros expected below show that the restart
    // passes a real exit code to both events.
    hooks.on_run_event = [&](platform::RunEvent& e) {
        if (e.kind() == platform::RunEventKind::exit_requested) {
            e.prevent_exit();  // has no effect: the restart carries an exit code
            order.add("exit requested " + std::to_string(e.code().value_or(-1)));
        } else if (e.kind() == platform::RunEventKind::exit) {
            order.add("exit " + std::to_string(e.code().value_or(-1)));
        }
    };
    // Stands in for the real exec, which would replace the test program itself. Since it returns
    // success, the loop can end and report 0.
    platform::set_reexec([&](const std::vector<std::string>& argv) {
        order.add("reexec " + joined(argv));
        return tolvane::Status();
    });
    start(std::move(hooks));
    platform::on_exit([&] { order.add("first handler"); });
    auto dropped = platform::on_exit([&] { order.add("removed handler"); });
    platform::on_exit([&] { order.add("last handler"); });
    platform::remove_exit_handler(dropped);
    ASSERT_TRUE(platform::add_process_plugin());

    auto answered = call_and_wait("plugin:process|restart");
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(loop->wait_for_exit(), 0);
    // Exit handlers run in the reverse of the order they were added, without the removed one, and
    // the re-exec comes after them all.
    EXPECT_EQ(order.lines(), (std::vector<std::string>{"exit requested 0", "exit 0", "last handler", "first handler",
                                                       "reexec " + joined(own_arguments())}));
}

TEST_F(Plugins, AFailedReexecEndsTheLoopWithOne) {
    platform::set_reexec([](const std::vector<std::string>&) { return tolvane::Status(tolvane::fail("no exec")); });
    start();
    // Capturing starts before the restart and is read only after the loop has ended, so the
    // message cannot fall outside it.
    testing::internal::CaptureStderr();
    platform::restart();
    auto code = loop->wait_for_exit();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("restart failed: no exec"), std::string::npos) << err;
}

// Runs only inside the child that the next test starts: the first run restarts itself, the
// second (the same program with the same arguments) writes what it finds.
TEST(Restart, DISABLED_ChildRestartsItselfOnce) {
    const char* probe = std::getenv("TOLVANE_RESTART_PROBE");
    if (!probe) GTEST_SKIP() << "started by Restart.ReplacesTheProcessWithTheSameProgramAndArguments";
    // What the probe file holds tells the two runs apart: missing or empty means the first run,
    // and the line written by the first run means the second. It is read before the file is opened
    // for appending.
    std::ifstream previous(probe);
    std::string before((std::istreambuf_iterator<char>(previous)), std::istreambuf_iterator<char>());
    std::ofstream out(probe, std::ios::app);
    const fs::path socket = bridge::default_socket_path();
    if (before.empty()) {
        // The flush is needed because an exec discards whatever is still buffered. Without this
        // line in the file, the next run would take itself for the first and restart again.
        out << "first " << joined(own_arguments()) << "\n" << std::flush;
        LoopThread loop;
        auto server = bridge::Server::start({});
        ASSERT_TRUE(server) << server.error();
        platform::restart();
        // A successful exec never returns, so getting past this wait is itself the failure.
        loop.wait_for_exit();
        ADD_FAILURE() << "the restart came back";
        return;
    }
    // The server of the first run released its socket before the exec, so this one can bind.
    out << "second " << joined(own_arguments()) << "\n";
    // Checked before the bind below, which would create the socket anew. symlink_status does not
    // follow links, so even a dangling link counts as left behind.
    out << (fs::exists(fs::symlink_status(socket)) ? "socket left" : "socket released") << "\n";
    auto server = bridge::Server::start({});
    out << (server ? "bound" : "not bound: " + server.error()) << "\n";
}

TEST(Restart, ReplacesTheProcessWithTheSameProgramAndArguments) {
    testing_support::TempHome home;
    const fs::path probe = home.root() / "probe";
    // An exec keeps the process id, so this one run covers both lives of the child. The filter
    // picks the child test alone, and the variable both enables it and names the file it writes.
    auto ran = process::run({.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=Restart.DISABLED_ChildRestartsItselfOnce"},
                             .env_set = {{"TOLVANE_RESTART_PROBE", probe.string()}}},
                            std::chrono::seconds(120));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->status.success()) << ran->status.text() << "\n" << ran->out << ran->err;
    std::ifstream in(probe);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One line comes from the first run and three from the second, so a further restart would show
    // as extra lines.
    ASSERT_EQ(lines.size(), 4u) << ran->out;
    ASSERT_TRUE(lines[0].starts_with("first ")) << lines[0];
    // Skips the six characters of "first ", leaving the joined arguments, which must be the same
    // in both runs.
    EXPECT_EQ(lines[1], "second " + lines[0].substr(6));
    EXPECT_EQ(lines[2], "socket released");
    EXPECT_EQ(lines[3], "bound");
}

}  // namespace
