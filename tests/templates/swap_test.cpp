// A folder swapped for a link out of the workspace after the workspace check approved it: placing
// must stay inside the folder that was approved, never follow the link. The windows lock is held
// while the command runs, so it stops inside its workspace check; the swap happens then, and the
// lock is let go.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_github.h"
#include "lib/app_state.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "templates/templates.h"
#include "trace/trace.h"

namespace {
namespace templates_swap_test {

namespace fs = std::filesystem;

bool thread_waits_on_a_lock(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

class TemplateSwap : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path root = fs::canonical(dir.path());
        workspace = root / "w";
        folder = workspace / "d";
        outside = root / "o";
        fs::create_directories(folder);
        fs::create_directories(outside);
        tolvane::WindowState window;
        window.workspace_folder = workspace;
        state.windows.lock()->insert_or_assign("main", std::move(window));
    }

    // Runs `command` on a thread of its own; once it waits for the windows lock, `folder` becomes
    // a link to `outside`.
    void run_while_swapped(const std::function<void()>& command) {
        pid_t tid = 0;
        std::atomic<bool> started{false};
        std::thread runner;
        {
            auto held = state.windows.lock();
            runner = std::thread([&] {
                tid = static_cast<pid_t>(::syscall(SYS_gettid));
                started = true;
                command();
            });
            while (!started) std::this_thread::yield();
            bool waiting = false;
            for (int i = 0; i < 20000 && !waiting; ++i) {
                waiting = thread_waits_on_a_lock(tid);
                if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(waiting) << "the command never reached the workspace check";
            if (waiting) {
                fs::rename(folder, workspace / "d.moved");
                fs::create_symlink(outside, folder);
            }
        }
        runner.join();
    }

    testing_support::TempDir dir;
    tolvane::AppState state;
    fs::path workspace, folder, outside;
};

TEST_F(TemplateSwap, TheSpacesReadmeStaysInTheApprovedFolder) {
    std::optional<tolvane::Result<bool>> written;
    run_while_swapped([&] { written = templates::ensure_spaces_readme(folder.string(), state); });
    ASSERT_TRUE(written);
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error(), "spaces/README.md would write outside the destination");
    EXPECT_FALSE(fs::exists(outside / "spaces" / "README.md"));
}

TEST_F(TemplateSwap, ATemplateStaysInTheApprovedFolder) {
    testing_support::FakeGitHub github;
    github.repository("o/r", "main");
    github.file("tpl/_install/a.md", "A");
    github.start();
    testing_support::ScopedEnv api("TOLVANE_GITHUB_API_BASE", github.base());
    testing_support::ScopedEnv raw("TOLVANE_GITHUB_RAW_BASE", github.base());

    for (const bool replaces : {false, true}) {
        SCOPED_TRACE(replaces ? "replacing" : "adding");
        std::optional<tolvane::Result<templates::InstallResult>> placed;
        run_while_swapped([&] {
            auto within = templates::open_folder(folder.string(), state);
            if (!within) {
                placed = tolvane::Result<templates::InstallResult>(tolvane::fail(within.error()));
                return;
            }
            placed = templates::install("o/r", "tpl", "main",
                                        templates::InstallTarget{(folder / "site").string(), *within, replaces},
                                        trace::Trace());
        });
        ASSERT_TRUE(placed);
        ASSERT_FALSE(*placed);
        EXPECT_EQ(placed->error(), "Destination is outside the session folder");
        EXPECT_TRUE(fs::is_empty(outside));
        // Back as it was, for the next round.
        fs::remove(folder);
        fs::rename(workspace / "d.moved", folder);
    }
}

}  // namespace templates_swap_test
}  // namespace
