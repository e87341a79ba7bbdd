// The per-workspace store through the built app and its command-line client: what a set leaves in
// the account's workspace record, and what a get answers afterwards; and, with the records on an
// exFAT disk, that another writer's edit of the record in place is kept by the next set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/files.h"
#include "support/mounts.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"
#include "workspaces/record.h"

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

// exFAT keeps no change time of its own: an edit in place of the same size whose times were put
// back (`touch -r`) leaves the record's stamp as the app's last write left it, long settled.
TEST(WorkspaceStore, AnEditInPlaceOfARecordOnExfatIsKeptByTheNextSet) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    const testing_support::TempDir parent;
    std::string why;
    auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!exfat) GTEST_SKIP() << why;
    const fs::path workspaces = home.data_home() / "com.tolvane.desktop/accounts/u1/data/workspaces";
    fs::create_directories(workspaces);
    testing_support::Mounts mounts;
    ASSERT_TRUE(mounts.bind(exfat->root(), workspaces)) << std::strerror(errno);
    const fs::path record = workspaces / "6cc129dd" / "workspace.json";
    AppProcess app(home);
    const auto set = [&](const std::string& key, const json& value) {
        auto answer = app.run_cli(
            {"call", "set_project_storage", json{{"folder", "/tmp/w"}, {"key", key}, {"value", value}}.dump()});
        ASSERT_EQ(answer.code, 0) << answer.out << answer.err;
    };

    set("note", "aaaa");
    struct stat before {};
    ASSERT_EQ(::stat(record.c_str(), &before), 0);
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!workspaces::stamp_settled(ns(before.st_mtim), ns(before.st_ctim)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A set that changes nothing, once the stamp has settled.
    set("note", "aaaa");

    std::string text = testing_support::read_file(record);
    const auto at = text.find("\"aaaa\"");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at + 1, 4, "bbbb");
    {
        std::fstream edit(record, std::ios::binary | std::ios::in | std::ios::out);
        edit.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, 0), 0);

    set("mine", 3);
    const json stored = json::parse(testing_support::read_file(record));
    EXPECT_EQ(stored["storage"]["note"], "bbbb");
    EXPECT_EQ(stored["storage"]["mine"], 3);
    (void)app.terminate();
}

}  // namespace workspace_store_test
}  // namespace
