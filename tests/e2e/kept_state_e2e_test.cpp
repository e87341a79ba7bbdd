// What the built program answers as kept is there after a kill and a new start: on a data folder
// that fills up, a new chat and a new name are refused with the disk's reason (and the window
// shows what the core holds), not answered as made and gone after the restart; and a workspace
// record cut short keeps the folder's session, which the private folder still holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "private_folders/project_hash.h"
#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace kept_state_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::CliResult;
using testing_support::FakeSidecar;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "u1";

// A small tmpfs over the app's data folder, for the length of a test.
class SmallDataFolder {
public:
    SmallDataFolder(const fs::path& where, const char* size) : where_(where) {
        fs::create_directories(where_);
        const std::string options = std::string("size=") + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDataFolder() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Fills what room is left with one file; `free_again` removes it.
    void fill() {
        std::ofstream filler(where_ / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
        filler.close();
        // What a block could not take, byte by byte.
        std::ofstream rest(where_ / "filler-rest", std::ios::binary);
        while (rest.put('f') && rest.flush()) {
        }
    }
    void free_again() {
        std::error_code ec;
        fs::remove(where_ / "filler", ec);
        fs::remove(where_ / "filler-rest", ec);
    }

private:
    fs::path where_;
    bool mounted_ = false;
    std::string error_;
};

// The label of the window on `folder`; empty, with a test failure, when there is none.
std::string window_on(const AppProcess& app, const fs::path& folder) {
    return testing_support::window_on(app, folder.filename().string());
}

// Id to title of the chats open in the window's first session, as `get_window_init` shows them.
std::map<std::string, std::string> session_chats(const AppProcess& app, const std::string& window) {
    const ordered_json init = call_ok(app, window, "get_window_init", ordered_json::object());
    std::map<std::string, std::string> chats;
    if (!init.contains("sessions") || init["sessions"].empty()) {
        ADD_FAILURE() << "the window has no session: " << init.dump();
        return chats;
    }
    for (const auto& chat : init["sessions"][0]["conversations"]) chats[chat.value("id", "")] = chat.value("title", "");
    return chats;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void kill_hard(AppProcess& app) {
    ::kill(app.pid(), SIGKILL);
    EXPECT_TRUE(app.wait_for_exit(30s).has_value());
}

TEST(FullDataFolder, AChatNotSavedIsRefusedWithTheDisksReasonAndTheRestartAgrees) {
    TempHome home;
    SmallDataFolder data(home.app_data(), "4m");
    ASSERT_TRUE(data.mounted()) << "a tmpfs cannot be mounted here: " << data.error();
    testing_support::record_current_account(home, ACCOUNT);
    FakeSidecar fake;
    const fs::path folder = home.root() / "project";
    testing_support::write_file(folder / "README.md", "# Project\n");
    auto env = fake.env();
    env["GIT_CONFIG_NOSYSTEM"] = "1";

    std::string window, kept_id;
    std::map<std::string, std::string> before_full;
    {
        AppProcess app(home, env);
        const CliResult opened = app.run_cli({"call", "open_project", json{{"folder", folder.string()}}.dump()}, 60s);
        ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
        window = window_on(app, folder);
        ASSERT_FALSE(window.empty());
        const ordered_json created = call_ok(app, window, "create_session", ordered_json::object());
        ASSERT_TRUE(created.is_object()) << created.dump();
        const ordered_json kept = call_ok(app, window, "open_conversation", ordered_json::object());
        kept_id = kept.value("id", "");
        ASSERT_FALSE(kept_id.empty()) << kept.dump();
        call_ok(app, window, "rename_conversation", {{"conversationId", kept_id}, {"title", "Kept name"}});
        before_full = session_chats(app, window);
        ASSERT_EQ(before_full[kept_id], "Kept name");

        data.fill();
        const std::string not_kept = ": No space left on device. Your change was not kept — free some space and try again.";
        const CliResult made = app.run_cli({"call", "--window", window, "open_conversation", "{}"});
        EXPECT_EQ(made.code, 1) << made.out << made.err;
        EXPECT_EQ(trimmed(made.err), "Couldn't save the new chat" + not_kept);
        const CliResult renamed = app.run_cli(
            {"call", "--window", window, "rename_conversation",
             json{{"conversationId", kept_id}, {"title", "Name on a full disk"}}.dump()});
        EXPECT_EQ(renamed.code, 1) << renamed.out << renamed.err;
        EXPECT_EQ(trimmed(renamed.err), "Couldn't save the chat's new name" + not_kept);
        // The window and the core agree: nothing of the two changes is shown.
        EXPECT_EQ(session_chats(app, window), before_full);
        kill_hard(app);
    }
    data.free_again();

    AppProcess again(home, env);
    const std::string restored = window_on(again, folder);
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(session_chats(again, restored), before_full);
}

// A workspace record cut short (a full disk, a crash, a sync tool), at half its bytes or inside a
// character of the session's name: the restart rebuilds it with the session the private folder
// holds, under its name, so the session and the work in it stay in the app.
TEST(CutShortRecord, TheSessionThePrivateFolderHoldsComesBack) {
    const struct {
        const char* why;
        const char* session_name;
        const char* name_after;  // the name the rebuild finds (from the session's branch)
        std::size_t (*cut_at)(const std::string& text);
    } cases[] = {
        {"cut at half its bytes", "Login fixes", "Login fixes", [](const std::string& text) { return text.size() / 2; }},
        {"cut inside a character of the name", "Caf\xC3\xA9 fixes", nullptr,
         [](const std::string& text) { return text.find("\xC3\xA9") + 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempHome home;
        testing_support::record_current_account(home, ACCOUNT);
        FakeSidecar fake;
        const fs::path folder = home.root() / "project";
        testing_support::write_file(folder / "README.md", "# Project\n");
        auto env = fake.env();
        env["GIT_CONFIG_NOSYSTEM"] = "1";
        const std::string canonical = fs::canonical(folder).string();
        const fs::path record = home.app_data() / "accounts" / ACCOUNT / "data" / "workspaces" /
                                private_folders::project_hash_str(canonical) / "workspace.json";

        std::string session_id, worktree;
        {
            AppProcess app(home, env);
            const CliResult opened =
                app.run_cli({"call", "open_project", json{{"folder", folder.string()}}.dump()}, 60s);
            ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
            const std::string window = window_on(app, folder);
            ASSERT_FALSE(window.empty());
            const ordered_json created =
                call_ok(app, window, "create_session", ordered_json{{"name", c.session_name}});
            session_id = created.value("id", "");
            worktree = created.value("worktree_path", "");
            ASSERT_FALSE(session_id.empty()) << created.dump();
            testing_support::write_file(fs::path(worktree) / "work.txt", "unsaved work\n");
            EXPECT_EQ(app.terminate().code, 0);
        }
        const std::string text = testing_support::read_file(record);
        ASSERT_NE(text.find(session_id), std::string::npos) << text;
        const std::size_t cut = c.cut_at(text);
        ASSERT_LT(cut, text.size()) << text;
        testing_support::write_file(record, text.substr(0, cut));

        AppProcess again(home, env);
        const std::string window = window_on(again, folder);
        ASSERT_FALSE(window.empty());
        const ordered_json sessions = call_ok(again, window, "list_sessions", ordered_json::object());
        ASSERT_TRUE(sessions.is_array()) << sessions.dump();
        ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
        EXPECT_EQ(sessions[0].value("id", ""), session_id);
        if (c.name_after) {
            EXPECT_EQ(sessions[0].value("name", ""), c.name_after);
        }
        EXPECT_EQ(sessions[0].value("worktree_path", ""), worktree);
        const ordered_json init = call_ok(again, window, "get_window_init", ordered_json::object());
        ASSERT_EQ(init["sessions"].size(), 1u) << init.dump();
        EXPECT_EQ(init["sessions"][0].value("id", ""), session_id);
        EXPECT_EQ(testing_support::read_file(fs::path(worktree) / "work.txt"), "unsaved work\n");
        // The folder's saves go on: a new chat is kept.
        const CliResult made = again.run_cli({"call", "--window", window, "open_conversation", "{}"});
        EXPECT_EQ(made.code, 0) << made.out << made.err;
        EXPECT_TRUE(fs::exists(record.string() + ".unreadable") && testing_support::read_file(record) != text)
            << "the cut-short record is set aside by the next save";
    }
}

// A record cut short on a disk that is full: the start-up's save sets it aside and cannot write
// the rebuilt one. A kill, room made again and a new start: the damaged record is still there to
// rebuild, so the session comes back rather than a folder with no record at all.
TEST(CutShortRecord, OnAFullDiskTheSessionStillComesBackAfterTheDiskIsFreed) {
    TempHome home;
    SmallDataFolder data(home.app_data(), "8m");
    ASSERT_TRUE(data.mounted()) << "a tmpfs cannot be mounted here: " << data.error();
    testing_support::record_current_account(home, ACCOUNT);
    FakeSidecar fake;
    const fs::path folder = home.root() / "project";
    testing_support::write_file(folder / "README.md", "# Project\n");
    auto env = fake.env();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    const fs::path record = home.app_data() / "accounts" / ACCOUNT / "data" / "workspaces" /
                            private_folders::project_hash_str(fs::canonical(folder).string()) / "workspace.json";
    std::string session_id;
    {
        AppProcess app(home, env);
        const CliResult opened = app.run_cli({"call", "open_project", json{{"folder", folder.string()}}.dump()}, 60s);
        ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
        const std::string window = window_on(app, folder);
        ASSERT_FALSE(window.empty());
        const ordered_json created = call_ok(app, window, "create_session", ordered_json{{"name", "Login fixes"}});
        session_id = created.value("id", "");
        ASSERT_FALSE(session_id.empty()) << created.dump();
        EXPECT_EQ(app.terminate().code, 0);
    }
    const std::string text = testing_support::read_file(record);
    testing_support::write_file(record, text.substr(0, text.size() / 2));
    data.fill();
    {
        AppProcess full(home, env);
        const std::string window = window_on(full, folder);
        ASSERT_FALSE(window.empty());
        const CliResult made = full.run_cli({"call", "--window", window, "open_conversation", "{}"});
        EXPECT_EQ(made.code, 1) << made.out << made.err;
        kill_hard(full);
    }
    data.free_again();

    AppProcess again(home, env);
    const std::string window = window_on(again, folder);
    ASSERT_FALSE(window.empty());
    const ordered_json sessions = call_ok(again, window, "list_sessions", ordered_json::object());
    ASSERT_TRUE(sessions.is_array()) << sessions.dump();
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0].value("id", ""), session_id);
}

}  // namespace kept_state_e2e_test
}  // namespace
