// A folder swapped for a link out of the workspace after the workspace check approved it: placing
// must stay inside the folder that was approved, never follow the link. The windows lock is held
// while the command runs, so it stops inside its workspace check; the swap happens then, and the
// lock is let go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fakes/fake_github.h"
#include "lib/app_state.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/thread_at_lock.h"
#include "templates/templates.h"
#include "trace/trace.h"

namespace {
namespace templates_swap_test {

namespace fs = std::filesystem;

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
        std::optional<testing_support::ThreadAtLock> runner;
        {
            auto held = state.windows.lock();
            runner.emplace(command);
            EXPECT_TRUE(runner->waiting()) << "the command never reached the workspace check";
            if (runner->waiting()) {
                fs::rename(folder, workspace / "d.moved");
                fs::create_symlink(outside, folder);
            }
        }
        runner->join();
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
