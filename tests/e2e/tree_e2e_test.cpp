// The file tree through the built program's bridge, as the UI's `tolvane call` makes it: the exact
// printed golden listing, the dispatcher's argument text, the command's own texts, and the
// read-only commands' empty answers for a folder on a local disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "filesystem/tree_fixture.h"
#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace tree_e2e_test {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::TempHome;

TEST(TreeE2E, ReadDirectoryTreePrintsTheGoldenListing) {
    TempHome home;
    const fs::path fixture = home.root() / "fixture";
    fs::create_directories(fixture);
    file_tree_testing::make_tree_fixture(fixture);
    AppProcess app(home);

    auto listing = app.run_cli({"call", "--window", "main", "read_directory_tree",
                                nlohmann::json{{"path", fixture.string()}, {"maxDepth", 1}}.dump()});
    EXPECT_EQ(listing.code, 0) << listing.err;
    EXPECT_EQ(listing.out, file_tree_testing::golden_depth1(fixture) + "\n");

    struct CliCase {
        const char* what;
        std::string command;
        nlohmann::json args;
        int code;
        std::string out;
    };
    const CliCase cases[] = {
        {"negative depth", "read_directory_tree", {{"path", fixture.string()}, {"maxDepth", -1}}, 1,
         "invalid args `maxDepth` for command `read_directory_tree`: invalid value: integer `-1`, expected u32"},
        {"a file", "read_directory_tree", {{"path", (fixture / "b.txt").string()}, {"maxDepth", 0}}, 1,
         "Path is not a directory"},
        {"missing", "read_directory_tree", {{"path", (fixture / "gone").string()}, {"maxDepth", 0}}, 1,
         "Path is not a directory"},
        {"an empty folder", "read_directory_tree", {{"path", (fixture / "empty").string()}, {"maxDepth", 4}}, 0, "[]"},
        {"no window's folder", "read_only_folders", {{"path", fixture.string()}}, 0, "[]"},
        {"a local folder's drafts", "read_only_drafts", {{"home", fixture.string()}, {"paths", {"src/x.rs"}}}, 0,
         R"({"paths":[],"folder_count":0,"remedy":"","cloud_kind":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = app.run_cli({"call", "--window", "main", c.command, c.args.dump()});
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_EQ(result.out, c.out + "\n");
    }
}

}  // namespace tree_e2e_test
}  // namespace
