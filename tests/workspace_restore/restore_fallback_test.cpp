// The restore's fall-back through the application, on the main loop: no saved window comes back,
// so the most recent workspace of the account's list is opened; a recent folder that is gone is
// passed over; with no account, one empty window.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/windows.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/temp_home.h"
#include "workspace_list/workspace_list.h"
#include "workspace_windows/workspace_windows.h"

namespace {
namespace restore_fallback_test {

namespace fs = std::filesystem;
using testing_support::LoopThread;
using Texts = std::vector<std::string>;

constexpr const char* ACCOUNT = "acct1";

Texts restore_lines(const testing_support::LogCapture& log) {
    Texts lines;
    for (const auto& line : log.messages())
        if (line.starts_with("[boot] window restore") || line.starts_with("workspace folders missing"))
            lines.push_back(line);
    return lines;
}

class RestoreFallback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(accounts::set_current(std::string(ACCOUNT)));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        const fs::path machine = home.data_home() / "com.tolvane.desktop" / "machine" / "install.json";
        testing_support::write_file(machine, R"({"version":1,"account":")" + std::string(ACCOUNT) +
                                                 R"(","windows":[],"update":{}})");
    }
    void TearDown() override {
        // Window building records folders on pool threads that reach the application state.
        testing_support::wait_for_idle_pool();
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }
    // The account's list file: (path, last opened) pairs in list order.
    void write_list(const std::vector<std::pair<std::string, long long>>& entries) const {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& [path, at] : entries)
            list.push_back({{"name", fs::path(path).filename().string()}, {"path", path}, {"last_opened_at", at}});
        const auto data = accounts::data_dir();
        ASSERT_TRUE(data);
        testing_support::write_file(*data / "workspace-list.json", list.dump(2));
    }
    std::string folder(const std::string& name) const {
        fs::create_directories(dir.path() / name);
        return (dir.path() / name).string();
    }
    std::string gone(const std::string& name) const { return (dir.path() / name).string(); }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app;
    testing_support::HookOverride<void()> clean_up{workspace_list::clean_up_in_background, [] {}};
};

// The newest entry is gone, so the next newest present one is opened as "main"; the list's order
// does not matter, only the time it was last opened.
TEST_F(RestoreFallback, OpensTheMostRecentWorkspaceThatIsThere) {
    const std::string older = folder("older"), present = folder("present"), newest_gone = gone("newest-gone");
    write_list({{older, 100}, {newest_gone, 300}, {present, 200}});
    LoopThread loop(std::vector<platform::WindowConfig>{});
    testing_support::LogCapture log;

    loop.post_and_wait([] { tolvane::restore_windows(); });

    EXPECT_EQ(platform::window_labels(), Texts{"main"});
    const auto windows = app->windows.with([](auto& w) { return w; });
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows.at("main").workspace_folder, fs::path(present));
    EXPECT_EQ(restore_lines(log),
              (Texts{"[boot] window restore: persisted=0 restorable=0 awaiting_mount=0 missing=0 dropped=0",
                     "[boot] window restore: no saved window restores; opening the most recent workspace",
                     "[boot] window restore: label=main folder=" + present + " state=ready built=yes"}));
}

// Every recent folder gone and nothing saved with the newest: it is dropped, named in the
// warning, and one empty window opens.
TEST_F(RestoreFallback, EveryRecentFolderGoneGivesTheWarningAndAnEmptyWindow) {
    const std::string first = gone("first"), second = gone("second");
    write_list({{second, 100}, {first, 200}});
    LoopThread loop(std::vector<platform::WindowConfig>{});
    testing_support::LogCapture log;

    loop.post_and_wait([] { tolvane::restore_windows(); });

    EXPECT_EQ(platform::window_labels(), Texts{"main"});
    const auto windows = app->windows.with([](auto& w) { return w; });
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_FALSE(windows.at("main").workspace_folder.has_value());
    EXPECT_EQ(restore_lines(log),
              (Texts{"[boot] window restore: persisted=0 restorable=0 awaiting_mount=0 missing=0 dropped=0",
                     "[boot] window restore: no saved window restores; opening the most recent workspace",
                     "workspace folders missing at launch: [\"" + first + "\"]"}));
}

}  // namespace restore_fallback_test
}  // namespace
