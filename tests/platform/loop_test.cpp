// The main loop's boundaries: a failing setup, signals, and the second-launch hand-over (told whether
// the hook got it, never "handed over" once an exit is under way).
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop.h"
#include "platform/windows.h"
#include "platform_fixture.h"
#include "support/loop_thread.h"

namespace {

using testing_support::LoopThread;

class LoopTest : public testing_support::PlatformTest {};

TEST_F(LoopTest, AFailingSetupEndsTheLoopWithOneAndSaysWhy) {
    platform::LoopHooks hooks;
    bool ready = false;
    hooks.setup = [] { return tolvane::Status(tolvane::fail("no config folder")); };
    hooks.on_run_event = [&](platform::RunEvent&) { ready = true; };
    testing::internal::CaptureStderr();
    int code = platform::run_loop(hooks);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("Failed to setup app: no config folder"), std::string::npos) << err;
    EXPECT_FALSE(ready);
    EXPECT_FALSE(platform::loop_running());
}

TEST_F(LoopTest, ExitHandlersRunOnceLastFirstAfterTheExitEvent) {
    std::vector<std::string> order;  // touched on the loop's thread only, read after it ended
    platform::LoopHooks hooks;
    hooks.on_run_event = [&](platform::RunEvent& e) {
        if (e.kind() == platform::RunEventKind::exit) order.push_back("exit " + std::to_string(e.code().value_or(-1)));
    };
    platform::on_exit([&] { order.push_back("first"); });
    platform::on_exit([&] { throw std::runtime_error("a failing handler"); });
    platform::on_exit([&] { order.push_back("last"); });
    {
        LoopThread loop({LoopThread::window_config("main")}, hooks);
        platform::exit(3);
        EXPECT_EQ(loop.wait_for_exit(), 3);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"exit 3", "last", "first"}));

    // They ran: the next loop's end runs none of them again.
    order.clear();
    {
        LoopThread loop({LoopThread::window_config("main")}, hooks);
        platform::exit(0);
        EXPECT_EQ(loop.wait_for_exit(), 0);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"exit 0"}));
}

TEST_F(LoopTest, ExitHandlersRunAfterAFailedSetupToo) {
    bool ran = false;
    platform::on_exit([&] { ran = true; });
    platform::LoopHooks hooks;
    hooks.setup = [] { return tolvane::Status(tolvane::fail("boom")); };
    testing::internal::CaptureStderr();
    EXPECT_EQ(platform::run_loop(hooks), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
}

TEST_F(LoopTest, SigtermWhileRunningEndsTheLoopWithZero) {
    std::vector<std::string> seen;
    platform::LoopHooks hooks;
    hooks.on_run_event = [&](platform::RunEvent& e) {
        if (e.kind() == platform::RunEventKind::exit_requested)
            seen.push_back("exit_requested:" + std::to_string(e.code().value_or(-1)));
    };
    LoopThread loop({LoopThread::window_config("main")}, hooks);
    ASSERT_TRUE(loop.ready());
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(loop.wait_for_exit(), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"exit_requested:0"});
}

TEST_F(LoopTest, ASecondLaunchReachesItsHookOnTheMainThread) {
    std::promise<std::pair<std::vector<std::string>, std::string>> got;
    std::promise<std::thread::id> on;
    platform::LoopHooks hooks;
    hooks.on_second_launch = [&](const std::vector<std::string>& argv, const std::string& cwd) {
        on.set_value(std::this_thread::get_id());
        got.set_value({argv, cwd});
    };
    LoopThread loop({LoopThread::window_config("main")}, hooks);
    platform::deliver_second_launch({"tolvane", "tolvane-app://open?x=1"}, "/tmp");
    auto handed = got.get_future();
    ASSERT_EQ(handed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [argv, cwd] = handed.get();
    EXPECT_EQ(argv, (std::vector<std::string>{"tolvane", "tolvane-app://open?x=1"}));
    EXPECT_EQ(cwd, "/tmp");
    EXPECT_EQ(on.get_future().get(), loop.main_thread_id());
}

// A launch is told it was handed over only once its hook ran; while the Exit event is delivered
// (the analytics flush, an update's install) and after it, it is told it was not, and the hook never
// hears it; a launch queued before the exit proceeded is told so too.
TEST_F(LoopTest, ASecondLaunchIsToldWhetherTheLoopTookIt) {
    std::promise<void> in_exit;
    std::promise<void> leave_exit;
    auto leave = leave_exit.get_future().share();
    std::vector<std::string> heard;  // the hook's argv[1], on the loop's thread
    platform::LoopHooks hooks;
    hooks.on_second_launch = [&](const std::vector<std::string>& argv, const std::string&) {
        heard.push_back(argv[1]);
    };
    hooks.on_run_event = [&](platform::RunEvent& e) {
        if (e.kind() != platform::RunEventKind::exit) return;
        in_exit.set_value();
        leave.wait();
    };
    LoopThread loop({LoopThread::window_config("main")}, hooks);
    ASSERT_TRUE(loop.ready());
    const auto launch = [](const std::string& link) {
        auto told = std::make_shared<std::promise<bool>>();
        platform::deliver_second_launch({"tolvane", link}, "/", [told](bool handed) { told->set_value(handed); });
        return told->get_future();
    };

    auto taken = launch("tolvane-app://a");
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(taken.get());

    // Queued behind the exit: the loop ends before its turn.
    std::future<bool> queued;
    loop.post_and_wait([&] {
        platform::exit(0);
        queued = launch("tolvane-app://queued");
    });
    ASSERT_EQ(in_exit.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(queued.get());
    auto during = launch("tolvane-app://during");
    ASSERT_EQ(during.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(during.get());
    leave_exit.set_value();
    EXPECT_EQ(loop.wait_for_exit(), 0);
    EXPECT_EQ(heard, std::vector<std::string>{"tolvane-app://a"});
}

}  // namespace
