// Window restore in the process, on the main loop: the saved window refs of `install.json` on real
// folders become windows in restore order; folders that are gone give one warning; when nothing is
// built exactly one empty window is attempted; the launch path counts what happened.
#include "workspace_windows/workspace_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "process/process.h"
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

namespace {
namespace restore_windows_test {

namespace fs = std::filesystem;
using testing_support::LoopThread;

constexpr const char* ACCOUNT = "acct1";

struct Ref {
    std::string label;
    std::string folder;
    std::string account = ACCOUNT;
};

// The lines of the restore, in order: the plan's, the warning, the builds and the launch path.
std::vector<std::string> restore_lines(const testing_support::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.messages())
        if (line.starts_with("[boot] window restore") || line.starts_with("[boot] launch path") ||
            line.starts_with("workspace folders missing") || line.starts_with("failed to build"))
            lines.push_back(line);
    return lines;
}

class RestoreWindows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(accounts::set_current(std::string(ACCOUNT)));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
    }
    void TearDown() override {
        // Building a window records its folder and the restore starts the list's clean-up, both
        // on pool threads that reach the application state.
        testing_support::wait_for_idle_pool();
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }
    fs::path install_json() const { return home.data_home() / "com.tolvane.desktop" / "machine" / "install.json"; }
    void save_refs(const std::vector<Ref>& refs) const {
        std::string windows;
        for (const auto& ref : refs) {
            if (!windows.empty()) windows += ",";
            windows += R"({"label":")" + ref.label + R"(","folder":")" + ref.folder + R"(","account":")" +
                       ref.account + R"("})";
        }
        testing_support::write_file(install_json(), R"({"version":1,"account":")" + std::string(ACCOUNT) +
                                                        R"(","windows":[)" + windows + R"(],"update":{}})");
    }
    // The window refs `install.json` holds (the restore itself never saves the window list).
    nlohmann::json saved_windows() const {
        return nlohmann::json::parse(testing_support::read_file(install_json())).at("windows");
    }
    fs::path folder(const std::string& name) const {
        fs::create_directories(dir.path() / name);
        return dir.path() / name;
    }
    std::string gone(const std::string& name) const { return (dir.path() / name).string(); }
    // Runs the restore on the loop's main thread, as start-up does.
    void restore(LoopThread& loop) {
        loop.post_and_wait([] { tolvane::restore_windows(); });
    }
    std::map<std::string, tolvane::WindowState> registered() { return app->windows.with([](auto& w) { return w; }); }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app;
    int clean_ups = 0;
    testing_support::HookOverride<void()> clean_up{workspace_list::clean_up_in_background, [this] { ++clean_ups; }};
};

TEST_F(RestoreWindows, NothingSavedOpensOneEmptyMainWindow) {
    save_refs({});
    const nlohmann::json saved = saved_windows();
    LoopThread loop(std::vector<platform::WindowConfig>{});
    testing_support::LogCapture log;

    restore(loop);

    EXPECT_EQ(platform::window_labels(), std::vector<std::string>{"main"});
    const auto main = platform::window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->title, "Getting Started — Tolvane Desktop");
    EXPECT_EQ(main->page, "index.html");
    const auto windows = registered();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_FALSE(windows.at("main").workspace_folder.has_value());
    EXPECT_EQ(restore_lines(log),
              (std::vector<std::string>{
                  "[boot] window restore: persisted=0 restorable=0 awaiting_mount=0 missing=0 dropped=0",
                  "[boot] launch path: quickstart (no persisted workspace to restore)"}));
    EXPECT_EQ(clean_ups, 1);
    EXPECT_EQ(saved_windows(), saved);
}

// "window-a" comes before "window-b" by label and is built first, as "main"; two gone folders give
// one warning naming both; another account's ref is not restored; nothing is saved.
TEST_F(RestoreWindows, SavedWindowsAreBuiltInOrderAndGoneFoldersGiveOneWarning) {
    const fs::path a = folder("Alpha"), b = folder("Beta"), other = folder("Other");
    save_refs({{"window-b", b.string()},
               {"window-gone-1", gone("gone-1")},
               {"window-a", a.string()},
               {"window-other", other.string(), "someone-else"},
               {"window-gone-2", gone("gone-2")}});
    const nlohmann::json saved = saved_windows();
    LoopThread loop(std::vector<platform::WindowConfig>{});
    testing_support::LogCapture log;

    restore(loop);

    EXPECT_EQ(platform::window_labels(), (std::vector<std::string>{"main", "window-b"}));
    EXPECT_EQ(platform::window("main")->title, "Alpha — Tolvane Desktop");
    EXPECT_EQ(platform::window("window-b")->title, "Beta — Tolvane Desktop");
    const auto windows = registered();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows.at("main").workspace_folder, a);
    EXPECT_EQ(windows.at("window-b").workspace_folder, b);
    EXPECT_LT(windows.at("main").generation, windows.at("window-b").generation);
    EXPECT_EQ(restore_lines(log),
              (std::vector<std::string>{
                  "[boot] window restore: persisted=4 restorable=2 awaiting_mount=0 missing=2 dropped=2",
                  "[boot] window restore: label=window-gone-1 folder=" + gone("gone-1") + " state=missing built=no",
                  "[boot] window restore: label=window-gone-2 folder=" + gone("gone-2") + " state=missing built=no",
                  "workspace folders missing at launch: [\"" + gone("gone-1") + "\", \"" + gone("gone-2") + "\"]",
                  "[boot] window restore: label=main folder=" + a.string() + " state=ready built=yes",
                  "[boot] window restore: label=window-b folder=" + b.string() + " state=ready built=yes",
                  "[boot] launch path: restore (2 of 2 windows built)"}));
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.level == logging::Level::warn; }),
              1);
    EXPECT_EQ(clean_ups, 1);
    EXPECT_EQ(saved_windows(), saved);
}

// Windows "main" and "window-b" already exist on the platform, so both builds are refused: each is
// logged as not built, and then exactly one empty window is attempted (under a new label, since
// "main" is taken).
TEST_F(RestoreWindows, WhenEveryBuildFailsOneEmptyWindowIsAttempted) {
    const fs::path a = folder("Alpha"), b = folder("Beta");
    save_refs({{"window-b", b.string()}, {"window-a", a.string()}});
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("window-b")});
    testing_support::LogCapture log;

    restore(loop);

    const auto labels = platform::window_labels();
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_TRUE(labels[2].starts_with("window-") && labels[2].size() == 7 + 36) << labels[2];
    const auto windows = registered();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows.begin()->first, labels[2]);
    EXPECT_FALSE(windows.begin()->second.workspace_folder.has_value());
    EXPECT_EQ(restore_lines(log),
              (std::vector<std::string>{
                  "[boot] window restore: persisted=2 restorable=2 awaiting_mount=0 missing=0 dropped=0",
                  "[boot] window restore: label=main folder=" + a.string() + " state=ready built=no",
                  "[boot] window restore: label=window-b folder=" + b.string() + " state=ready built=no",
                  "[boot] launch path: quickstart (2 persisted, 2 restorable, 0 built)"}));
}

// Saved windows whose folders are all gone plan nothing: the empty window, and the quickstart line
// with the saved count.
TEST_F(RestoreWindows, SavedWindowsThatAllAreGoneGiveTheEmptyWindowAndTheirCount) {
    save_refs({{"main", gone("gone")}});
    LoopThread loop(std::vector<platform::WindowConfig>{});
    testing_support::LogCapture log;

    restore(loop);

    EXPECT_EQ(platform::window_labels(), std::vector<std::string>{"main"});
    EXPECT_FALSE(registered().at("main").workspace_folder.has_value());
    EXPECT_EQ(restore_lines(log),
              (std::vector<std::string>{
                  "[boot] window restore: persisted=1 restorable=0 awaiting_mount=0 missing=1 dropped=1",
                  "[boot] window restore: label=main folder=" + gone("gone") + " state=missing built=no",
                  "workspace folders missing at launch: [\"" + gone("gone") + "\"]",
                  "[boot] launch path: quickstart (1 persisted, 0 restorable, 0 built)"}));
}

// The window generation counts windows of the process, so this case runs again in a fresh process
// of this test binary, where the restore builds the run's first windows.
TEST_F(RestoreWindows, TheFirstWindowOfARunHasGenerationOne) {
    if (!std::getenv("TOLVANE_RESTORE_FRESH_PROCESS")) {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        auto run = process::run({.argv = {self, "--gtest_filter=RestoreWindows.TheFirstWindowOfARunHasGenerationOne"},
                                 .env_set = {{"TOLVANE_RESTORE_FRESH_PROCESS", "1"}}},
                                std::chrono::seconds(60));
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(run->status.success()) << run->out << run->err;
        EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
        return;
    }
    const fs::path a = folder("Alpha"), b = folder("Beta");
    save_refs({{"window-b", b.string()}, {"window-a", a.string()}});
    LoopThread loop(std::vector<platform::WindowConfig>{});

    restore(loop);

    const auto windows = registered();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows.at("main").generation, 1u);
    EXPECT_EQ(windows.at("window-b").generation, 2u);
}

}  // namespace restore_windows_test
}  // namespace
