// Saved windows, the workspace list and referenced folders through the built app: of two saved
// windows the one on a present folder comes back and the one on a missing folder with nothing saved
// is dropped with one warning; the sidebar's list shows the restored folder as open; a referenced
// folder added from the command line survives a restart, and a file is refused as a reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace workspace_restore_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::TempDir;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "acct1";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}
// The command's output without the client's final line feed.
std::string answer_text(const CliResult& result) {
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
TEST(WorkspaceRestoreE2e, APresentFolderComesBackAMissingOneIsDroppedAndAReferenceOutlivesARestart) {
    TempHome home;
    TempDir folders;
    const fs::path alpha = folders.path() / "Alpha";
    const fs::path gone = folders.path() / "Gone";
    const fs::path shared = folders.path() / "Shared notes";
    fs::create_directories(alpha);
    fs::create_directories(shared);
    testing_support::write_file(shared / "readme.txt", "notes\n");
    ASSERT_FALSE(fs::exists(gone));
    testing_support::write_file(
        home.install_json(),
        json{{"version", 1},
             {"account", ACCOUNT},
             {"windows", json::array({{{"label", "window-a"}, {"folder", alpha.string()}, {"account", ACCOUNT}},
                                      {{"label", "window-g"}, {"folder", gone.string()}, {"account", ACCOUNT}}})},
             {"update", json::object()}}
            .dump());
    const std::string canonical_alpha = fs::canonical(alpha).string();
    const std::string canonical_shared = fs::canonical(shared).string();

    ordered_json added;
    {
        AppProcess app(home);

        const std::string log = home.app_log();
        EXPECT_EQ(count_of(log, "[INFO] [boot] window restore: persisted=2 restorable=1 awaiting_mount=0 missing=1 dropped=1"),
                  1u)
            << log;
        EXPECT_EQ(count_of(log, "workspace folders missing at launch: "), 1u) << log;
        EXPECT_EQ(count_of(log, "[WARN] workspace folders missing at launch: [\"" + gone.string() + "\"]"), 1u) << log;
        EXPECT_EQ(count_of(log, "[boot] window restore: label=window-g folder=" + gone.string() + " state=missing built=no"),
                  1u)
            << log;

        // The present folder's window alone: nothing empty is opened beside it.
        const CliResult windows = app.run_cli({"ui", "windows"});
        ASSERT_EQ(windows.code, 0) << windows.out << windows.err;
        const json records = json::parse(windows.out);
        ASSERT_EQ(records.size(), 1u) << windows.out;
        EXPECT_EQ(records[0]["label"], "main");
        EXPECT_EQ(records[0]["title"], "Alpha — Tolvane Desktop");

        const CliResult listed = app.run_cli({"call", "get_workspace_list", "{}"});
        ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
        EXPECT_EQ(answer_text(listed),
                  ordered_json::array({{{"name", "Alpha"}, {"path", canonical_alpha}, {"isOpen", true}}}).dump());

        added = testing_support::call_ok(app, "main", "add_referenced_folder", {{"path", shared.string()}});
        ASSERT_TRUE(added.is_object()) << added.dump();
        const std::string id = added.value("id", "");
        EXPECT_TRUE(std::regex_match(id, std::regex("ref-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        EXPECT_EQ(added.dump(), ordered_json({{"id", id},
                                              {"path", canonical_shared},
                                              {"mode", "read_only"},
                                              {"kind", "folder"}})
                                    .dump());

        const auto status = app.terminate();
        EXPECT_EQ(status.code, 0) << status.text();
    }

    AppProcess again(home);
    EXPECT_EQ(testing_support::call_ok(again, "main", "list_referenced_folders", ordered_json::object()).dump(),
              ordered_json::array({added}).dump());

    // A file is no folder: refused with the plain message, and nothing joins the list.
    const CliResult refused = again.run_cli(
        {"call", "--window", "main", "add_referenced_folder", json{{"path", (shared / "readme.txt").string()}}.dump()});
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_EQ(refused.err, "That path is not a folder\n") << refused.out;
    EXPECT_EQ(testing_support::call_ok(again, "main", "list_referenced_folders", ordered_json::object()).dump(),
              ordered_json::array({added}).dump());
}

}  // namespace workspace_restore_e2e_test
}  // namespace
