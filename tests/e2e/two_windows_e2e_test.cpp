// Chats and windows across restarts through the built program: two windows on one folder holding
// one session open chats, one closes, the app is killed and then ended with SIGTERM, and every chat
// comes back with its file; chats a kept Save ended stay ended; a window closed for good leaves no
// geometry behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "lib/conversation.h"
#include "private_folders/project_hash.h"
#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace two_windows_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "u1";

struct Chat {
    std::string id;
    std::string title;
};

class ChatsAcrossRestarts : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::record_current_account(home, ACCOUNT);
        testing_support::write_file(home.root() / "project" / "README.md", "# Project\n");
        folder = fs::canonical(home.root() / "project");
    }

    std::unique_ptr<AppProcess> start() {
        return std::make_unique<AppProcess>(home, std::map<std::string, std::string>{{"GIT_CONFIG_NOSYSTEM", "1"}});
    }
    fs::path workspace() const {
        return home.app_data() / "accounts" / ACCOUNT / "data" / "workspaces" /
               private_folders::project_hash_str(folder.string());
    }
    fs::path file_of(const std::string& id) const { return workspace() / "conversations" / id / "conversation.json"; }

    // A new empty window's label (the command line prints a text answer as it is).
    static std::string new_window(const AppProcess& app) {
        const auto made = app.run_cli({"call", "create_window", "{}"});
        EXPECT_EQ(made.code, 0) << made.out << made.err;
        std::string label = made.out;
        while (!label.empty() && label.back() == '\n') label.pop_back();
        EXPECT_EQ(label.rfind("window-", 0), 0u) << label;
        return label;
    }
    // A new empty window moved onto the folder; it takes the folder's sessions from its record.
    std::string second_window_on_folder(const AppProcess& app) {
        const std::string window = new_window(app);
        call_ok(app, window, "set_working_directory", {{"path", folder.string()}});
        return window;
    }
    Chat open_chat(const AppProcess& app, const std::string& window, const std::string& title) {
        const ordered_json view = call_ok(app, window, "open_conversation", {{"title", title}});
        EXPECT_TRUE(view.contains("id")) << view.dump();
        return Chat{view.value("id", ""), title};
    }
    // The labels of the open windows, from the bridge's window dump.
    static std::vector<std::string> window_labels(const AppProcess& app) {
        const auto dump = app.run_cli({"ui", "windows"});
        EXPECT_EQ(dump.code, 0) << dump.out << dump.err;
        std::vector<std::string> labels;
        for (const json& window : json::parse(dump.out)) labels.push_back(window.value("label", ""));
        return labels;
    }
    void close_window(const AppProcess& app, const std::string& window) {
        const auto closed = app.run_cli({"call", "--window", window, "plugin:window|close", "{}"});
        ASSERT_EQ(closed.code, 0) << closed.out << closed.err;
        ASSERT_TRUE(testing_support::poll_until([&] {
            const auto labels = window_labels(app);
            return std::find(labels.begin(), labels.end(), window) == labels.end();
        }));
    }
    // Each chat is held by the window on the folder (a rename finds it, open or closed) and its
    // file holds its title.
    void expect_back(const AppProcess& app, const std::vector<Chat>& chats) {
        for (const Chat& chat : chats) {
            SCOPED_TRACE(chat.title);
            const auto renamed = app.run_cli({"call", "--window", "main", "rename_conversation",
                                              json{{"conversationId", chat.id}, {"title", chat.title}}.dump()});
            EXPECT_EQ(renamed.code, 0) << renamed.out << renamed.err;
            const auto record = tolvane::conversation_from_text(testing_support::read_file(file_of(chat.id)));
            ASSERT_TRUE(record) << record.error();
            EXPECT_EQ(record->title, chat.title);
        }
    }

    TempHome home;
    fs::path folder;
};

TEST_F(ChatsAcrossRestarts, EveryChatOfTwoWindowsOnOneFolderComesBackAfterAKillAndASigterm) {
    std::vector<Chat> chats;
    {
        auto app = start();
        call_ok(*app, "main", "set_working_directory", {{"path", folder.string()}});
        const ordered_json session = call_ok(*app, "main", "create_session", ordered_json::object());
        ASSERT_TRUE(session.contains("id")) << session.dump();
        call_ok(*app, "main", "switch_session", {{"sessionId", session["id"]}});
        const std::string second = second_window_on_folder(*app);
        ASSERT_FALSE(second.empty());
        chats.push_back(open_chat(*app, "main", "main, first run"));
        chats.push_back(open_chat(*app, second, "second window, first run"));
        close_window(*app, second);
        chats.push_back(open_chat(*app, "main", "main, after the close"));
        ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
        ASSERT_TRUE(app->wait_for_exit(10s));
    }
    {
        auto app = start();
        expect_back(*app, chats);
        // Both windows open when the app ends this time.
        const std::string second = second_window_on_folder(*app);
        ASSERT_FALSE(second.empty());
        chats.push_back(open_chat(*app, second, "second window, second run"));
        EXPECT_EQ(app->terminate().code, 0);
    }
    auto app = start();
    expect_back(*app, chats);
    // One window per folder comes back.
    EXPECT_EQ(window_labels(*app), std::vector<std::string>{"main"});
}

// A kept Save ends the session's chats of before it: they do not come back after a restart, and
// their files go.
TEST_F(ChatsAcrossRestarts, ChatsAKeptSaveEndedNeverComeBack) {
    Chat ended;
    {
        auto app = start();
        call_ok(*app, "main", "set_working_directory", {{"path", folder.string()}});
        const ordered_json session = call_ok(*app, "main", "create_session", ordered_json::object());
        ASSERT_TRUE(session.contains("id")) << session.dump();
        call_ok(*app, "main", "switch_session", {{"sessionId", session["id"]}});
        ended = open_chat(*app, "main", "before the Save");
        ASSERT_TRUE(fs::exists(file_of(ended.id)));
        const ordered_json saved =
            call_ok(*app, "main", "save_session", {{"sessionId", session["id"]}, {"deleteSession", false}});
        EXPECT_EQ(saved["session_deleted"], false) << saved.dump();
        EXPECT_FALSE(fs::exists(file_of(ended.id)));
        EXPECT_EQ(testing_support::read_file(workspace() / "workspace.json").find(ended.id), std::string::npos);
        EXPECT_EQ(app->terminate().code, 0);
    }
    auto app = start();
    const auto renamed = app->run_cli({"call", "--window", "main", "rename_conversation",
                                       json{{"conversationId", ended.id}, {"title", "again"}}.dump()});
    EXPECT_NE(renamed.code, 0) << renamed.out;
    EXPECT_NE(renamed.err.find("Conversation not found"), std::string::npos) << renamed.out << renamed.err;
    EXPECT_FALSE(fs::exists(file_of(ended.id)));
}

// `window-geometry.json` keeps the windows a later launch can bring back, not every window ever
// opened.
TEST_F(ChatsAcrossRestarts, AWindowClosedForGoodLeavesNoGeometryBehind) {
    auto app = start();
    std::vector<std::string> opened;
    for (int i = 0; i < 3; ++i) opened.push_back(new_window(*app));
    close_window(*app, opened[0]);
    close_window(*app, opened[1]);
    const fs::path file = home.app_data() / "machine" / "window-geometry.json";
    const auto saved_labels = [&] {
        std::set<std::string> labels;
        const json saved = json::parse(testing_support::read_file(file), nullptr, false);
        if (saved.is_object() && saved.contains("windows"))
            for (const auto& [label, geometry] : saved["windows"].items()) labels.insert(label);
        return labels;
    };
    EXPECT_EQ(saved_labels().count(opened[0]), 0u);
    EXPECT_EQ(saved_labels().count(opened[1]), 0u);
    EXPECT_EQ(app->terminate().code, 0);
    EXPECT_EQ(saved_labels(), (std::set<std::string>{"main", opened[2]}));
}

}  // namespace two_windows_e2e_test
}  // namespace
