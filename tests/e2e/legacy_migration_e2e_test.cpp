// The earlier build's data through the built executable: the fixture folder in a temporary HOME,
// adopted by the account that claims it (preferences, one record per real folder, the stores, the
// recents, the repository with its session relinked, the conversation files), untouched by a
// second start and by a second account.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "private_folders/project_hash.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace legacy_migration_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::read_file;
using testing_support::TempHome;

const std::string BY_FOLDER = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string BY_LINK = "bbbbbbbb-0000-4000-8000-000000000002";

// The earlier build's own items, which no start may change.
testing_support::TreeSnapshot legacy_items(const fs::path& legacy) {
    testing_support::TreeSnapshot all;
    for (const char* item : {"project-state.json", "project-storage.json", "recent-projects.json",
                             "published-artifacts.json", "html-comments.json", "appearance.json", "ui-prefs.json"})
        all[item] = read_file(legacy / item);
    for (const char* folder : {"git", "worktrees", "projects", "sessions", "tolvane-model"})
        for (auto& [path, entry] : testing_support::tree_snapshot(legacy / folder)) all[std::string(folder) + "/" + path] = entry;
    return all;
}

// install.json's `legacyCopy` once it has `data` (the start-up marks it before windows come; the
// wait only keeps a slow machine from failing the test), or whatever it holds after 20 s.
json legacy_copy_of(const fs::path& install, bool wait_for_data = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        json record = json::parse(read_file(install), nullptr, false);
        json progress = record.is_object() && record.contains("legacyCopy") ? record["legacyCopy"] : json();
        if (!wait_for_data || progress.contains("data") || std::chrono::steady_clock::now() > deadline) return progress;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The command's answer as the command line prints it (a text answer bare, anything else as JSON).
std::string call_text(const AppProcess& app, const std::string& command, const json& args) {
    auto result = app.run_cli({"call", command, args.dump()});
    EXPECT_EQ(result.code, 0) << command << " " << args.dump() << ": " << result.out << result.err;
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
}

json call(const AppProcess& app, const std::string& command, const json& args) {
    auto result = app.run_cli({"call", command, args.dump()});
    EXPECT_EQ(result.code, 0) << command << " " << args.dump() << ": " << result.out << result.err;
    json answer = json::parse(result.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << command << ": " << result.out << result.err;
    return answer;
}

class LegacyMigrationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        legacy = home.app_data();
        folder = (place.path() / "F").string();
        link = (place.path() / "L").string();
        const fs::path script = testing_support::tests_dir() / "fixtures" / "legacy_layout" / "make_legacy.sh";
        ASSERT_EQ(std::system((script.string() + " '" + legacy.string() + "' '" + folder + "' '" + link + "' '" +
                               (legacy / "machine").string() + "' >/dev/null")
                                  .c_str()),
                  0);
        testing_support::record_current_account(home, "u1");
        install = home.install_json();
        data = legacy / "accounts" / "u1" / "data";
        own = data / "workspaces" / private_folders::project_hash_str(folder);
    }

    TempHome home;
    testing_support::TempDir place;
    fs::path legacy, install, data, own;
    std::string folder, link;
};

TEST_F(LegacyMigrationE2E, TheOwningAccountGetsTheEarlierDataOnce) {
    const auto before = legacy_items(legacy);
    {
        AppProcess app(home);
        EXPECT_EQ(legacy_copy_of(install),
                  json::parse(R"({"machine": true, "account": "u1", "records": true, "data": true})"));

        // First preferences from the earlier settings files and the machine's model selection.
        const json preferences = call(app, "get_preferences", json::object());
        EXPECT_EQ(preferences["app"]["theme"], "dark");
        EXPECT_EQ(preferences["app"]["zoom"], 2.0);
        EXPECT_EQ(preferences["agents"]["mastra"]["selection"], json::parse(R"({"modelId":"m-machine","source":"local"})"));

        // The folder's store: the first key (the folder itself sorts before the link) gives `k`.
        EXPECT_EQ(call_text(app, "get_project_storage", {{"folder", folder}, {"key", "k"}}), "from the folder");
        EXPECT_EQ(call(app, "get_project_storage", {{"folder", folder}, {"key", "only-link"}}), json::parse("[1,2]"));
        app.terminate();
    }
    EXPECT_FALSE(fs::exists(legacy / "machine" / "agents" / "mastra" / "selection.json"));
    EXPECT_EQ(read_file(legacy / "tolvane-model" / "selection.json"), "{\"modelId\": \"m-app\", \"source\": \"local\"}\n");

    // One record for the real folder, the link in `saved_as`, both keys' conversations.
    std::vector<std::string> records;
    for (const auto& entry : fs::directory_iterator(data / "workspaces")) records.push_back(entry.path().filename());
    EXPECT_EQ(records, std::vector<std::string>{own.filename().string()});
    const std::string record_text = read_file(own / "workspace.json");
    const json record = json::parse(record_text);
    EXPECT_EQ(record["path"], folder);
    EXPECT_EQ(record["saved_as"], json::array({link}));
    EXPECT_NE(record_text.find(BY_FOLDER), std::string::npos) << record_text;
    EXPECT_NE(record_text.find(BY_LINK), std::string::npos) << record_text;

    EXPECT_EQ(json::parse(read_file(data / "storage.json")),
              json::parse(R"({"onboarding_agents_seen": true, "sidebar": {"open": true}})"));
    EXPECT_EQ(json::parse(read_file(data / "recents.json")), json::parse(R"([{"name": "project", "path": ")" + folder + R"("}])"));

    // The repository and its session, relinked; the session's record path follows it.
    const fs::path session = own / "sessions" / "session-x";
    EXPECT_EQ(testing_support::run_git(session, {"status"}).code, 0);
    EXPECT_EQ(read_file(session / ".git"), "gitdir: " + (own / "git" / "worktrees" / "session-x").string() + "\n");
    ASSERT_EQ(record["sessions"].size(), 1u) << record_text;
    EXPECT_EQ(record["sessions"][0]["worktree_path"], session.string());

    const fs::path conversation = own / "conversations" / BY_LINK;
    EXPECT_EQ(read_file(conversation / "transcript" / "turn-1.json"), "{\"turn\":1}\n");
    EXPECT_EQ(read_file(conversation / "attachments" / "note.txt"), "attached\n");
    EXPECT_EQ(read_file(conversation / "memory.json"), "{\"facts\":[\"one\"]}\n");

    EXPECT_EQ(testing_support::tree_differences(before, legacy_items(legacy)), std::vector<std::string>{});

    // A second start changes no record.
    {
        AppProcess app(home);
        call(app, "get_preferences", json::object());
        app.terminate();
    }
    EXPECT_EQ(read_file(own / "workspace.json"), record_text);
    EXPECT_EQ(testing_support::tree_differences(before, legacy_items(legacy)), std::vector<std::string>{});
}

using testing_support::window_on;

// What the earlier data names that would run or reach outside, through the built program: a file
// monitor and a content filter planted in the per-worktree settings and the attributes of the
// earlier repository run neither on the app's Save in the adopted session nor on the agent's own
// `git status` there, and a `shared-pages` or a project's `conversations` that is a link to an
// outside folder is not copied.
TEST_F(LegacyMigrationE2E, TheAdoptedSessionRunsNoCommandTheEarlierDataNames) {
    const fs::path repo = legacy / "git" / private_folders::project_hash_str(link);
    const std::string ran = (place.path() / "ran").string();
    std::ofstream(repo / "config", std::ios::app) << "[extensions]\n\tworktreeConfig = true\n";
    testing_support::write_file(repo / "worktrees" / "session-x" / "config.worktree",
                                "[core]\n\tbare = false\n\tfsmonitor = touch " + ran + "-monitor\n[filter \"x\"]\n\tclean = touch " +
                                    ran + "-filter\n");
    testing_support::write_file(repo / "info" / "attributes", "* filter=x\n");
    testing_support::write_file(place.path() / "outside" / "page.html", "not the app's\n");
    fs::create_directory_symlink(place.path() / "outside", legacy / "shared-pages");
    // A home-like folder: each entry would pass for a conversation whose `attachments` are copied.
    testing_support::write_file(place.path() / "home-like" / ".ssh" / "attachments" / "id_ed25519", "not the app's\n");
    const fs::path conversations = legacy / "projects" / private_folders::project_hash_str(link) / "conversations";
    fs::remove_all(conversations);
    fs::create_directory_symlink(place.path() / "home-like", conversations);

    testing_support::FakeSidecar fake;
    AppProcess app(home, fake.env());
    ASSERT_TRUE(legacy_copy_of(install).contains("data"));
    const fs::path session = own / "sessions" / "session-x";
    testing_support::write_file(session / "new.txt", "new\n");

    const auto opened = app.run_cli({"call", "open_project", json{{"folder", folder}}.dump()}, std::chrono::seconds(60));
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
    const std::string window = window_on(app, "F");
    ASSERT_FALSE(window.empty());
    testing_support::call_ok(app, window, "switch_session", {{"sessionId", "session-x"}});
    const auto saved = app.run_cli({"call", "--window", window, "save_session",
                                    json{{"sessionId", "session-x"}, {"deleteSession", false}}.dump()},
                                   std::chrono::seconds(120));
    EXPECT_EQ(saved.code, 0) << saved.out << saved.err;
    const json answer = json::parse(saved.out, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer["conflict"].is_null()) << saved.out;
    EXPECT_EQ(read_file(fs::path(folder) / "new.txt"), "new\n");
    // The agent's own git in the session, on a file the Save has not seen.
    testing_support::write_file(session / "later.txt", "later\n");
    EXPECT_EQ(testing_support::run_git(session, {"status", "--short"}).code, 0);
    EXPECT_EQ(testing_support::run_git(session, {"add", "-A"}).code, 0);

    EXPECT_FALSE(fs::exists(ran + "-filter"));
    EXPECT_FALSE(fs::exists(ran + "-monitor"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "shared-pages")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(own / "conversations" / ".ssh")));
    app.terminate();
}

TEST_F(LegacyMigrationE2E, AnotherAccountGetsNoneOfIt) {
    {
        AppProcess app(home);
        ASSERT_EQ(legacy_copy_of(install)["account"], "u1");
        app.terminate();
    }
    const json claimed = legacy_copy_of(install);

    json machine_record = json::parse(read_file(install));
    machine_record["account"] = "u2";
    testing_support::write_file(install, machine_record.dump(2));
    {
        AppProcess app(home);
        const json preferences = call(app, "get_preferences", json::object());
        EXPECT_EQ(preferences["app"]["theme"], "auto");
        EXPECT_EQ(preferences["app"]["zoom"], 1.0);
        EXPECT_FALSE(preferences.contains("agents") && preferences["agents"].contains("mastra")) << preferences.dump();
        app.terminate();
    }
    EXPECT_EQ(legacy_copy_of(install, false), claimed);
    const fs::path data_u2 = legacy / "accounts" / "u2" / "data";
    EXPECT_FALSE(fs::exists(data_u2 / "storage.json"));
    EXPECT_FALSE(fs::exists(data_u2 / "recents.json"));
    EXPECT_TRUE(testing_support::relative_entries(data_u2 / "workspaces").empty());
}

}  // namespace legacy_migration_e2e_test
}  // namespace
