// File operations through the built program's bridge, as the UI's `tolvane call` makes them: a
// window opened on a fixture folder trashes files of it into the app's own freedesktop Trash (one
// whose name is the longest the system takes as well), and a file outside every open window is
// refused and stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace files_e2e_test {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::TempHome;
using testing_support::read_file;
using testing_support::write_file;

std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(FilesE2E, DeletePathTrashesFilesOfAnOpenWindowAndRefusesOneOutside) {
    TempHome home;
    testing_support::record_current_account(home, "acct-files");
    const fs::path fixture = home.root() / "fixture";
    write_file(fixture / "b.txt", "to the bin\n");
    const std::string longest = std::string(251, 'n') + ".txt";
    write_file(fixture / longest, "long gone\n");
    write_file(fixture / "src" / "main.rs", "fn main() {}\n");
    const fs::path elsewhere = home.root() / "elsewhere" / "keep.txt";
    write_file(elsewhere, "stays\n");
    AppProcess app(home);

    const auto made = app.run_cli({"call", "create_window", nlohmann::json{{"folder", fixture.string()}}.dump()});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string label = without_line_end(made.out);
    ASSERT_FALSE(label.empty());

    const auto deleted = app.run_cli(
        {"call", "--window", label, "delete_path", nlohmann::json{{"path", (fixture / "b.txt").string()}}.dump()});
    EXPECT_EQ(deleted.code, 0) << deleted.out << deleted.err;
    EXPECT_EQ(deleted.out, "null\n");
    EXPECT_FALSE(fs::exists(fixture / "b.txt"));
    EXPECT_EQ(read_file(home.data_home() / "Trash" / "files" / "b.txt"), "to the bin\n");
    EXPECT_NE(read_file(home.data_home() / "Trash" / "info" / "b.txt.trashinfo").find("Path=" + (fixture / "b.txt").string()),
              std::string::npos);

    const auto long_deleted = app.run_cli(
        {"call", "--window", label, "delete_path", nlohmann::json{{"path", (fixture / longest).string()}}.dump()});
    EXPECT_EQ(long_deleted.code, 0) << long_deleted.out << long_deleted.err;
    EXPECT_EQ(long_deleted.out, "null\n");
    EXPECT_FALSE(fs::exists(fixture / longest));
    int long_infos = 0;
    for (const auto& entry : fs::directory_iterator(home.data_home() / "Trash" / "info")) {
        if (read_file(entry.path()).find("\nPath=" + (fixture / longest).string() + "\n") == std::string::npos) continue;
        ++long_infos;
        EXPECT_EQ(read_file(home.data_home() / "Trash" / "files" / entry.path().stem()), "long gone\n");
    }
    EXPECT_EQ(long_infos, 1);

    const auto refused = app.run_cli(
        {"call", "--window", label, "delete_path", nlohmann::json{{"path", elsewhere.string()}}.dump()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Item is outside any open workspace\n");
    EXPECT_EQ(read_file(elsewhere), "stays\n");
    EXPECT_FALSE(fs::exists(home.data_home() / "Trash" / "files" / "keep.txt"));
}

}  // namespace files_e2e_test
}  // namespace
