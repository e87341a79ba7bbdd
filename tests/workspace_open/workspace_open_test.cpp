// Putting a folder into a window, in the process on the main loop: the window that shows the exact
// folder is raised (the excluded one and a window the platform no longer has are passed over);
// otherwise a window is built ("main" while there is none, else "window-<uuid>") and the window
// list saved.
#include "workspace_open/workspace_open.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "platform/windows.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "workspace_open/windows_fixture.h"

namespace {
namespace workspace_open_test {

namespace fs = std::filesystem;
using testing_support::LoopThread;

class WorkspaceOpen : public windows_fixture::WindowsOnFolders {
protected:
    std::map<std::string, std::optional<fs::path>> folders_by_label() {
        return app->windows.with([](auto& windows) {
            std::map<std::string, std::optional<fs::path>> folders;
            for (const auto& [label, state] : windows) folders[label] = state.workspace_folder;
            return folders;
        });
    }
};

TEST_F(WorkspaceOpen, FocusFindsTheFirstWindowOnTheExactFolder) {
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("window-1"),
                     LoopThread::window_config("window-2"), LoopThread::window_config("window-3")});
    app->windows.with([](auto& windows) {
        windows["main"].workspace_folder = fs::path("/work/a");
        windows["window-1"].workspace_folder = fs::path("/work/b");
        windows["window-2"].workspace_folder = fs::path("/work/b");
        windows["window-3"];  // an empty window
        windows["window-gone"].workspace_folder = fs::path("/work/c");  // the platform has no such window
    });
    const struct {
        const char* folder;
        std::optional<std::string> skip;
        std::optional<std::string> found;
    } cases[] = {
        {"/work/a", std::nullopt, "main"},
        {"/work/b", std::nullopt, "window-1"},
        {"/work/b", "window-1", "window-2"},
        {"/work/a", "main", std::nullopt},
        {"/work/b/", std::nullopt, std::nullopt},  // another spelling is another folder
        {"/work", std::nullopt, std::nullopt},
        {"/work/c", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " skipping " + c.skip.value_or("none"));
        ASSERT_TRUE(loop.post_and_wait([] { return platform::focus("window-3"); }).ok());
        const auto found = loop.post_and_wait([&] { return workspace_open::focus_window_on(*app, c.folder, c.skip); });
        EXPECT_EQ(found, c.found);
        // The window found has the focus; with none found the focus stays where it was.
        EXPECT_TRUE(focused(c.found.value_or("window-3")));
    }
}

TEST_F(WorkspaceOpen, OpeningBuildsMainThenNewLabelsAndOnlyRaisesAWindowAlreadyThere) {
    const std::string alpha = folder("Alpha"), beta = folder("Beta");
    LoopThread loop(std::vector<platform::WindowConfig>{});

    ASSERT_TRUE(loop.post_and_wait([&] { return workspace_open::open_project_window(*app, alpha); }).ok());
    EXPECT_EQ(platform::window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(platform::window("main")->title, "Alpha — Tolvane Desktop");
    EXPECT_EQ(saves, 1);

    ASSERT_TRUE(loop.post_and_wait([&] { return workspace_open::open_project_window(*app, beta); }).ok());
    const auto labels = platform::window_labels();
    ASSERT_EQ(labels.size(), 2u);
    const std::string second = labels[1];
    EXPECT_TRUE(second.starts_with("window-") && second.size() == 7 + 36 && second[7 + 8] == '-') << second;
    EXPECT_EQ(platform::window(second)->title, "Beta — Tolvane Desktop");
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(folders_by_label(), (std::map<std::string, std::optional<fs::path>>{{"main", fs::path(alpha)},
                                                                                  {second, fs::path(beta)}}));

    // Alpha again: its window comes to the front; nothing is built or saved.
    ASSERT_TRUE(focused(second));
    ASSERT_TRUE(loop.post_and_wait([&] { return workspace_open::open_project_window(*app, alpha); }).ok());
    EXPECT_EQ(platform::window_labels().size(), 2u);
    EXPECT_TRUE(focused("main"));
    EXPECT_EQ(saves, 2);

    // With "main" closed, the next new window is "main" again.
    loop.post_and_wait([] { platform::destroy("main"); });
    app->windows.with([](auto& windows) { windows.erase("main"); });
    const std::string gamma = folder("Gamma");
    ASSERT_TRUE(loop.post_and_wait([&] { return workspace_open::open_project_window(*app, gamma); }).ok());
    EXPECT_EQ(folders_by_label().at("main"), fs::path(gamma));
    EXPECT_EQ(saves, 3);
}

}  // namespace workspace_open_test
}  // namespace
