// Window and workspace-state saving through the built app: the window list a closing window leaves
// in `install.json`, a workspace record of a newer build that stops every save, and records of
// earlier builds rewritten in the current form through the UI's per-workspace store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace window_persistence_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::read_file;
using testing_support::TempHome;

// The install list in the first test and the record path below both depend on this id. That list
// spells it out literally, so the two must change together.
constexpr const char* ACCOUNT = "acct1";

// The record of the folder "/tmp/w" (workspace key 6cc129dd) in the account's data.
fs::path record_of_tmp_w(const TempHome& home) {
    // The key belongs to the exact folder text "/tmp/w" that the tests pass to the storage
    // commands, so another folder there needs another key here.
    return home.app_data() / "accounts" / ACCOUNT / "data/workspaces/6cc129dd/workspace.json";
}

// Seeds or replaces a file with exactly these bytes. The stream is a temporary, closed at the end
// of its statement, so the content is written out before the caller starts the app or sends the
// next command.
void put(const fs::path& file, const std::string& bytes) {
    // An output stream creates no directories, and a fresh home need not hold the deep record path
    // yet.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Closes the start-up window as its close button would, and waits for the app to end.
void close_the_window(AppProcess& app) {
    (void)app.run_cli({"call", "plugin:window|close", "{}"});
    // The call's own result is dropped, so the exit status is what judges the close. Waiting for
    // the exit also means that files read afterwards can no longer be changed by the app.
    const auto status = app.wait_for_exit();
    // Guards the dereference below. A fatal assertion leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(status.has_value()) << "the app still runs";
    EXPECT_EQ(status->code, 0) << status->text();
}

TEST(WindowPersistence, ClosingTheWindowLeavesOnlyOtherAccountsRefs) {
    TempHome home;
    // Three refs cover the cases: "w" belongs to another account, "x" names no account, and "old"
    // belongs to the signed-in one. After the close "w" and "x" remain and "old" is gone.
    put(home.install_json(), R"({"version":1,"account":"acct1","windows":[{"label":"w","account":"other"},)"
                            R"({"label":"x"},{"label":"old","account":"acct1"}],"update":{}})");
    AppProcess app(home);

    close_the_window(app);

    // The start-up window held no state, so it leaves no ref of its own.
    const json saved = json::parse(read_file(home.install_json()));
    // Compared as parsed JSON, so spacing and key order do not matter, but the order of the refs
    // does.
    EXPECT_EQ(saved["windows"], json::parse(R"([{"label":"w","account":"other"},{"label":"x"}])")) << saved.dump();
    EXPECT_EQ(saved["account"], ACCOUNT);
}

TEST(WindowPersistence, ANewerWorkspaceRecordStopsEverySaveOfTheRun) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    // The compact layout and the unknown "future" key mean that even a rewrite with the same
    // values would show up in the byte comparison at the end.
    const std::string newer = R"({"version":4,"path":"/tmp/w","storage":{"k":"newer"},"future":{}})";
    put(record_of_tmp_w(home), newer);
    AppProcess app(home);

    // Reading from the folder of the newer record must still succeed; only saving is stopped.
    const auto got = app.run_cli({"call", "get_project_storage", R"({"folder":"/tmp/w","key":"k"})"});
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    // Taken after the read and just before the close, which in the test above rewrites the window
    // list. An unchanged file therefore shows that the stop reaches beyond the one newer record.
    const std::string install_before = read_file(home.install_json());
    close_the_window(app);

    EXPECT_NE(home.app_log()
                  .find("data/workspaces/6cc129dd/workspace.json: schema version 4 is newer than supported 3; "
                        "saves disabled this session to preserve the file."),
              std::string::npos);
    EXPECT_EQ(read_file(home.install_json()), install_before);
    EXPECT_EQ(read_file(record_of_tmp_w(home)), newer);
}

TEST(WindowPersistence, AStoreWriteRewritesAnEarlierRecordInTheCurrentFormOrSetsItAside) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    // An earlier form under the same version number 3: a tab is a bare list, the session has an
    // unknown key "zzz", and the reference lacks a mode and a kind.
    put(record_of_tmp_w(home),
        R"({"version":3,"path":"/tmp/w","tabs":[["t1"]],"sessions":[{"id":"s1","name":"S","zzz":true,)"
        R"("branch":"session/s-abcdef","worktree_path":"/nowhere/s1"}],)"
        R"("referenced_folders":[{"id":"ref-1","path":"/srv/docs"}]})");
    AppProcess app(home);

    auto set = app.run_cli({"call", "set_project_storage", R"({"folder":"/tmp/w","key":"k","value":1})"});
    ASSERT_EQ(set.code, 0) << set.out << set.err;
    // The whole text is compared, so key order, two-space indentation and the missing final line
    // feed all count. The tab ["t1"] becomes an object with id "t1", "zzz" disappears, the
    // reference gains "read_only" and "folder", and absent fields get empty, null or zero values.
    EXPECT_EQ(read_file(record_of_tmp_w(home)),
              "{\n"
              "  \"version\": 3,\n"
              "  \"path\": \"/tmp/w\",\n"
              "  \"last_setup\": {},\n"
              "  \"open\": [],\n"
              "  \"active_id\": null,\n"
              "  \"tabs\": [\n"
              "    {\n"
              "      \"id\": \"t1\"\n"
              "    }\n"
              "  ],\n"
              "  \"sessions\": [\n"
              "    {\n"
              "      \"id\": \"s1\",\n"
              "      \"name\": \"S\",\n"
              "      \"branch\": \"session/s-abcdef\",\n"
              "      \"worktree_path\": \"/nowhere/s1\",\n"
              "      \"open\": [],\n"
              "      \"active_id\": null,\n"
              "      \"fork_point\": null\n"
              "    }\n"
              "  ],\n"
              "  \"active_session_id\": null,\n"
              "  \"auto_named_sessions\": 0,\n"
              "  \"referenced_folders\": [\n"
              "    {\n"
              "      \"id\": \"ref-1\",\n"
              "      \"path\": \"/srv/docs\",\n"
              "      \"mode\": \"read_only\",\n"
              "      \"kind\": \"folder\"\n"
              "    }\n"
              "  ],\n"
              "  \"storage\": {\n"
              "    \"k\": 1\n"
              "  }\n"
              "}");

    // A mode in another spelling does not read: the record is set aside and started afresh.
    const std::string misspelt =
        R"({"version":3,"path":"/tmp/w","referenced_folders":[{"id":"ref-1","path":"/srv/docs","mode":"READ_ONLY"}],)"
        R"("storage":{"old":true}})";
    // Replaced while the app is still running, so the next store call has to read the file again
    // rather than rely on what it wrote before.
    put(record_of_tmp_w(home), misspelt);
    set = app.run_cli({"call", "set_project_storage", R"({"folder":"/tmp/w","key":"k","value":1})"});
    ASSERT_EQ(set.code, 0) << set.out << set.err;
    // The suffix follows the full file name, giving "workspace.json.unreadable", and the rejected
    // bytes are kept unchanged.
    EXPECT_EQ(read_file(record_of_tmp_w(home).string() + ".unreadable"), misspelt);
    // The fresh record takes nothing from the rejected one: "old" is gone from the storage and the
    // reference list is empty. Unlike the converted record above, it has no "tabs" key.
    EXPECT_EQ(read_file(record_of_tmp_w(home)), "{\n"
                                                "  \"version\": 3,\n"
                                                "  \"path\": \"/tmp/w\",\n"
                                                "  \"last_setup\": {},\n"
                                                "  \"open\": [],\n"
                                                "  \"active_id\": null,\n"
                                                "  \"sessions\": [],\n"
                                                "  \"active_session_id\": null,\n"
                                                "  \"auto_named_sessions\": 0,\n"
                                                "  \"referenced_folders\": [],\n"
                                                "  \"storage\": {\n"
                                                "    \"k\": 1\n"
                                                "  }\n"
                                                "}");
}

}  // namespace window_persistence_e2e_test
}  // namespace
