// `run` in this process, with the test's own HOME: the order of start-up and setup, and the ways
// start-up stops before the loop or at the setup hook.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "app/setup.h"
#include "app/startup_trace.h"
#include "commands/commands.h"
#include "lib/managed.h"
#include "menu/menu.h"
#include "message_meter/message_meter.h"
#include "platform/calls.h"
#include "platform/loop.h"
#include "platform/plugins.h"
#include "platform/windows.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"
#include "workspace_windows/workspace_windows.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HookOverride;
using testing_support::TempHome;

// Runs `tolvane::run` on a thread of its own, which becomes the main thread of its loop.
class InProcessRun {
public:
    explicit InProcessRun(std::vector<std::string> args = {"tolvane"}) : args_(std::move(args)) {
        // Both are shared by the whole process and must be emptied before the thread starts.
        // Otherwise wait_for_step could find a "ready" left by an earlier run and return at once.
        tolvane::managed::clear();
        tolvane::clear_startup_trace();
        thread_ = std::thread([this] {
            // The pointers lead into args_, a member that lives until the thread has been joined,
            // so they stay valid for as long as run uses them.
            std::vector<char*> argv;
            for (auto& a : args_) argv.push_back(a.data());
            code_ = tolvane::run(static_cast<int>(argv.size()), argv.data());
            finished_ = true;
        });
    }
    ~InProcessRun() {
        if (thread_.joinable()) {
            // This covers a test that left early on a failed ASSERT. Destroying a joinable
            // std::thread ends the process, so the loop is told to exit and the thread is joined.
            // After stop or wait the thread is no longer joinable and this block is skipped.
            if (platform::loop_running()) platform::exit(0);
            thread_.join();
        }
        // What run installed must not reach a later test in this process.
        platform::set_window_event_hook(nullptr);
        platform::set_page_load_hook(nullptr);
        platform::set_command_handler(nullptr);
        for (const char* plugin : {"process", "log", "window-state", "fs"}) platform::remove_plugin(plugin);
        tolvane::managed::clear();
    }

    // Polls the trace every 5 ms. It gives false at the deadline, or earlier once run has
    // returned, so a start-up that fails does not use up the whole 30 seconds.
    bool wait_for_step(const std::string& step, std::chrono::milliseconds within = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& s : tolvane::startup_trace())
                if (s == step) return true;
            if (finished_) return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Ends a running loop with exit(0) and answers run's status.
    int stop() {
        platform::exit(0);
        return wait();
    }
    // Joining first makes the plain int code_ readable without a lock. Call wait or stop once per
    // run: a second join on the same thread throws std::system_error.
    int wait() {
        thread_.join();
        return code_;
    }

private:
    // The real reporter is a resident loop that would outlive this run and take every flush wake
    // a later test in this process waits for.
    HookOverride<void()> no_reporter_{message_meter::start, [] {}};
    std::vector<std::string> args_;
    // The thread is started in the constructor body, when the members declared after it are
    // initialised too, so it may write code_ and finished_ from its first moment.
    std::thread thread_;
    int code_ = -1;
    // Atomic because the run's thread sets it while wait_for_step reads it on the test's thread.
    std::atomic<bool> finished_{false};
};

// The trace is compared with this list entry by entry, so a step added to, removed from or moved
// within start-up needs the same change here. The stack size in the context entry is 8 * 1024 *
// 1024 bytes.
const std::vector<std::string> START_UP = {
    "crash client",
    "plugin single-instance",
    "plugin process",
    "plugin logging",
    "plugin window-state",
    "state AppState",
    "state SidecarState",
    "state TranscriptState",
    "state PendingUpdate",
    "state InstallLock",
    "state Staged",
    "state WatcherState",
    "state HomeWatcherState",
    "state ListingCache",
    "state LocalServerState",
    "state InstallRegistry",
    "scheme tolvanepreview",
    "scheme tolvanesealed",
    "scheme tolvanecache",
    "state SealedDocuments",
    "state Streams",
    "state ImportState",
    "hook setup",
    "hook page-load",
    "hook window-event",
    "hook invoke",
    "context thread (8388608-byte stack)",
    "build",
};

// Entries that share a number are ordered as well. "plugin deep-link" is the last of the six under
// 12, and the test that makes it fail relies on that to expect it at the end of the trace.
const std::vector<std::string> SETUP = {
    "setup 1: search_path::prepare",
    "setup 2: machine::prepare",
    "setup 3: accounts::prepare",
    "setup 4: account_switch::prepare",
    "setup 5: resource_cache::prepare",
    "setup 6: account_switch::prepare_data",
    "setup 7: panic hook",
    "setup 8: dialog::executable_identity",
    "setup 9: staged_update::clear_leftovers",
    "setup 9: runtime::put_back_interrupted_installs",
    "setup 10: boot_trace::log_app_start",
    "setup 11: finish_session_changes",
    "setup 11: sweep_staged_copies",
    "setup 11: attachment sweep",
    "setup 12: plugin updater",
    "setup 12: plugin dialog",
    "setup 12: plugin fs",
    "setup 12: plugin notification",
    "setup 12: plugin clipboard",
    "setup 12: plugin deep-link",
    "setup 13: menu::install",
    "setup 14: restore_windows",
    "setup 15: links::start",
    "setup 16: zoom",
    "setup 17: git_setup::start",
    "setup 18: message_meter::start",
    "setup 19: memory::cache::sync",
    "setup 20: sidecar warm-up",
};

// The first list is taken by value, so appending leaves the shared START_UP list unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StartUp, RunsEachStepInOrderAndTheSetupBeforeReady) {
    // Declared before the run so that HOME is in place when start-up reads it. Locals are
    // destroyed in reverse order, so it also outlasts the run's thread.
    TempHome home;
    InProcessRun core;
    ASSERT_TRUE(core.wait_for_step("ready"));
    // The empty window is the last branch of the restore.
    EXPECT_TRUE(platform::window_exists("main"));
    EXPECT_EQ(core.stop(), 0);
    auto expected = concat(START_UP, SETUP);
    expected.push_back("ready");
    // Read after the run has ended, so an extra step recorded after "ready" would fail the
    // comparison too.
    EXPECT_EQ(tolvane::startup_trace(), expected);
    EXPECT_NE(testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs").find("[boot] app start"),
              std::string::npos);
}

TEST(StartUp, APluginTheSetupCannotAddStopsItBeforeTheMenuAndTheWindows) {
    TempHome home;
    // Plain ints are enough: the run's thread counts, and the test reads them after wait has
    // joined that thread.
    int menus = 0, restores = 0;
    // This double accepts every plugin but the last one, so setup gets through the other five of
    // step 12 before it fails.
    HookOverride plugin(tolvane::add_runtime_plugin, [](std::string_view name) -> tolvane::Status {
        if (name == "deep-link") return tolvane::fail("no deep-link handler for this desktop");
        return {};
    });
    HookOverride menu(menu::install, [&](const std::vector<workspace_list::RecentProject>&,
                                         const std::vector<workspace_list::RecentProject>&) -> tolvane::Status {
        ++menus;
        return {};
    });
    HookOverride restore(tolvane::restore_windows, [&] { ++restores; });

    // Capturing begins before the thread starts and ends after it is joined, so all that run
    // writes to stderr is included.
    testing::internal::CaptureStderr();
    InProcessRun core;
    const int code = core.wait();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(code, 0);
    EXPECT_NE(err.find("Failed to setup app: no deep-link handler for this desktop"), std::string::npos) << err;
    const auto trace = tolvane::startup_trace();
    ASSERT_FALSE(trace.empty());
    // The failing step is itself in the trace, as its last entry, so a step is recorded even when
    // it does not succeed.
    EXPECT_EQ(trace.back(), "setup 12: plugin deep-link");
    for (const auto& step : trace) {
        for (const char* later : {"setup 13", "setup 14", "setup 15", "setup 16", "setup 17", "setup 18",
                                  "setup 19", "setup 20", "ready"})
            EXPECT_FALSE(step.starts_with(later)) << step;
    }
    EXPECT_EQ(menus, 0);
    EXPECT_EQ(restores, 0);
}

TEST(StartUp, AnInvalidCrashReportAddressStopsBeforeAnythingElse) {
    TempHome home;
    ::setenv("TOLVANE_DSN", "not a dsn", 1);
    // The variable is set before the thread exists and removed after it is joined, because
    // changing the environment while another thread reads it is a data race.
    testing::internal::CaptureStderr();
    InProcessRun core;
    const int code = core.wait();
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("TOLVANE_DSN");
    EXPECT_NE(code, 0);
    EXPECT_NE(err.find("invalid value for DSN"), std::string::npos) << err;
    // Not even "crash client", the first entry of START_UP, may be recorded when the address is
    // refused.
    EXPECT_TRUE(tolvane::startup_trace().empty());
}

}  // namespace
