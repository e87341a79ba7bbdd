// Window restore through the built app: with nothing saved one empty "main" window; with saved
// window refs of the signed-in account on existing folders, those windows in restore order, one
// warning for a folder that is gone, and the launch path in the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace window_restore_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "acct1";

// `tolvane ui windows`: the window records in creation order.
json window_records(const AppProcess& app) {
    const auto dump = app.run_cli({"ui", "windows"});
    EXPECT_EQ(dump.code, 0) << dump.out << dump.err;
    return json::parse(dump.out);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

TEST(WindowRestoreE2e, NothingSavedGivesOneEmptyMainWindow) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    AppProcess app(home);

    const json windows = window_records(app);

    ASSERT_EQ(windows.size(), 1u) << windows.dump();
    const json& main = windows[0];
    EXPECT_EQ(main["label"], "main");
    EXPECT_EQ(main["title"], "Getting Started — Tolvane Desktop");
    EXPECT_EQ(main["page"], "index.html");
    EXPECT_EQ(main["width"], 1200);
    EXPECT_EQ(main["height"], 800);
    EXPECT_EQ(main["min_width"], 566);
    EXPECT_EQ(main["min_height"], 500);
    const std::string log = home.app_log();
    EXPECT_EQ(count_of(log, "[INFO] [boot] launch path: quickstart (no persisted workspace to restore)"), 1u) << log;
}

// "window-a" sorts before "window-b", so it is built first and becomes "main"; the ref on "/gone"
// builds nothing and gives the one warning.
TEST(WindowRestoreE2e, SavedWindowsAreRebuiltInRestoreOrderAndAGoneFolderIsReportedOnce) {
    ASSERT_FALSE(fs::exists("/gone"));
    TempHome home;
    testing_support::TempDir folders;
    const fs::path alpha = folders.path() / "Alpha", beta = folders.path() / "Beta";
    fs::create_directories(alpha);
    fs::create_directories(beta);
    testing_support::write_file(
        home.install_json(),
        json{{"version", 1},
             {"account", ACCOUNT},
             {"windows", json::array({{{"label", "window-b"}, {"folder", beta.string()}, {"account", ACCOUNT}},
                                      {{"label", "window-a"}, {"folder", alpha.string()}, {"account", ACCOUNT}},
                                      {{"label", "window-c"}, {"folder", "/gone"}, {"account", ACCOUNT}}})},
             {"update", json::object()}}
            .dump());
    AppProcess app(home);

    const json windows = window_records(app);

    ASSERT_EQ(windows.size(), 2u) << windows.dump();
    EXPECT_EQ(windows[0]["label"], "main");
    EXPECT_EQ(windows[0]["title"], "Alpha — Tolvane Desktop");
    EXPECT_EQ(windows[1]["label"], "window-b");
    EXPECT_EQ(windows[1]["title"], "Beta — Tolvane Desktop");
    // The page of each window gets the folder it shows.
    const auto init = app.run_cli({"call", "get_window_init"});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    EXPECT_EQ(json::parse(init.out)["home_folder"], alpha.string());

    const std::string log = home.app_log();
    EXPECT_EQ(count_of(log, "workspace folders missing at launch: "), 1u) << log;
    EXPECT_EQ(count_of(log, "[WARN] workspace folders missing at launch: [\"/gone\"]"), 1u) << log;
    const auto built_main = log.find("[boot] window restore: label=main folder=" + alpha.string() + " state=ready built=yes");
    const auto built_b = log.find("[boot] window restore: label=window-b folder=" + beta.string() + " state=ready built=yes");
    ASSERT_NE(built_main, std::string::npos) << log;
    ASSERT_NE(built_b, std::string::npos) << log;
    EXPECT_LT(built_main, built_b);
    EXPECT_NE(log.find("[boot] window restore: label=window-c folder=/gone state=missing built=no"), std::string::npos);
    EXPECT_EQ(count_of(log, "[INFO] [boot] launch path: restore (2 of 2 windows built)"), 1u) << log;
}

}  // namespace window_restore_e2e_test
}  // namespace
