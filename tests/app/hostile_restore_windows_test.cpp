// Window restore against an install.json whose window refs carry the labels of the two auxiliary
// windows: those labels never enter the window map, whose entries keep the app alive and are saved
// again; the windows come back under labels of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/windows.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "workspace_list/workspace_list.h"
#include "workspace_windows/workspace_windows.h"

namespace {
namespace hostile_restore_windows_test {

namespace fs = std::filesystem;

TEST(HostileRestoreWindows, RefsLabelledLikeTheAuxiliaryWindowsComeBackAsWorkspaceWindowsOfTheirOwn) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    ASSERT_TRUE(accounts::set_current(std::string("acct1")));
    auto app = std::make_shared<tolvane::AppState>();
    tolvane::managed::manage(app);
    testing_support::HookOverride<void()> no_clean_up{workspace_list::clean_up_in_background, [] {}};
    std::map<std::string, fs::path> folders;
    std::string refs;
    for (const std::string label : {"main", "settings", "whats-new"}) {
        folders[label] = dir.path() / ("for-" + label);
        fs::create_directories(folders[label]);
        if (!refs.empty()) refs += ",";
        refs += R"({"label":")" + label + R"(","folder":")" + folders[label].string() + R"(","account":"acct1"})";
    }
    testing_support::write_file(home.data_home() / "com.tolvane.desktop" / "machine" / "install.json",
                                R"({"version":1,"account":"acct1","windows":[)" + refs + R"(],"update":{}})");
    {
        testing_support::LoopThread loop(std::vector<platform::WindowConfig>{});
        loop.post_and_wait([] { tolvane::restore_windows(); });

        const auto windows = app->windows.with([](auto& w) { return w; });
        EXPECT_EQ(windows.count("settings"), 0u);
        EXPECT_EQ(windows.count("whats-new"), 0u);
        EXPECT_FALSE(platform::window_exists("settings"));
        EXPECT_FALSE(platform::window_exists("whats-new"));
        // All three folders are open, each in a workspace window: "main" and two "window-" labels.
        std::map<fs::path, std::string> by_folder;
        for (const auto& [label, state] : windows)
            if (state.workspace_folder) by_folder[*state.workspace_folder] = label;
        ASSERT_EQ(by_folder.size(), 3u);
        EXPECT_EQ(by_folder.at(folders.at("main")), "main");
        for (const std::string label : {"settings", "whats-new"}) {
            SCOPED_TRACE(label);
            EXPECT_TRUE(by_folder.at(folders.at(label)).starts_with("window-")) << by_folder.at(folders.at(label));
        }
    }
    tolvane::managed::clear();
    accounts::set_current(std::nullopt);
}

}  // namespace hostile_restore_windows_test
}  // namespace
