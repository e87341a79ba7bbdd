// The per-workspace store through the built app and its command-line client: what a set leaves in
// the account's workspace record, and what a get answers afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace workspace_store_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

TEST(WorkspaceStore, ASetFromTheCommandLineWritesTheWorkspaceRecord) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    AppProcess app(home);
    const fs::path record =
        home.data_home() / "com.tolvane.desktop/accounts/u1/data/workspaces/6cc129dd/workspace.json";

    auto set = app.run_cli({"call", "set_project_storage", R"({"folder":"/tmp/w","key":"k","value":{"b":1,"a":[]}})"});
    ASSERT_EQ(set.code, 0) << set.out << set.err;
    EXPECT_EQ(json::parse(set.out), nullptr);
    EXPECT_EQ(testing_support::read_file(record),
              "{\n"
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
              "    \"k\": {\n"
              "      \"a\": [],\n"
              "      \"b\": 1\n"
              "    }\n"
              "  }\n"
              "}");

    auto got = app.run_cli({"call", "get_project_storage", R"({"folder":"/tmp/w","key":"k"})"});
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(json::parse(got.out), json::parse(R"({"a":[],"b":1})"));
    EXPECT_EQ(got.out.substr(0, got.out.find_last_not_of('\n') + 1), R"({"a":[],"b":1})");

    auto removed = app.run_cli({"call", "set_project_storage", R"({"folder":"/tmp/w","key":"k","value":null})"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_NE(testing_support::read_file(record).find("\"storage\": {}\n}"), std::string::npos);
    auto gone = app.run_cli({"call", "get_project_storage", R"({"folder":"/tmp/w","key":"k"})"});
    EXPECT_EQ(json::parse(gone.out), nullptr);
}

}  // namespace workspace_store_test
}  // namespace
