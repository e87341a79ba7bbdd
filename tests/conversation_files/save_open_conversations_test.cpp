// The window-list save as it stands until project states are saved: every open workspace's
// conversations (the window's own and its sessions', closed ones too) reach their files, nothing is
// pruned, and the transcript hooks release the logs of chats no window has open any more.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "memory/write.h"
#include "persistence/persistence.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"
#include "tolvane_git/project_hash.h"
#include "transcript/hooks/state.h"

namespace {

namespace save_open_conversations_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

tolvane::Conversation chat(const std::string& title) {
    tolvane::Conversation c = tolvane::Conversation::create();
    c.title = title;
    return c;
}

class SaveOpenConversations : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        tolvane::managed::manage(std::make_shared<transcript::hooks::TranscriptState>());
        workspaces = accounts::data_dir().value() / "workspaces";
    }
    void TearDown() override {
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }
    fs::path file_of(const fs::path& folder, const std::string& id) const {
        return workspaces / tolvane_git::project_hash_str(folder.string()) / "conversations" / id / "conversation.json";
    }

    testing_support::TempHome home;
    testing_support::TempDir folder, other;
    std::shared_ptr<tolvane::AppState> app;
    fs::path workspaces;
    // The closing memory write would start a background task; the test only needs to see it asked.
    std::vector<std::string> memory_writes;
    testing_support::HookOverride<void(const std::string&, const std::string&, bool)> memory{
        memory::write::write_new_turns,
        [this](const std::string&, const std::string& id, bool) { memory_writes.push_back(id); }};
};

TEST_F(SaveOpenConversations, WritesEveryWorkspacesConversationsAndPrunesNothing) {
    const auto own = chat("Own"), closed = chat("Closed"), in_session = chat("In session"), elsewhere = chat("Elsewhere");
    app->windows.with([&](auto& windows) {
        tolvane::WindowState& w = windows["w1"];
        w.workspace_folder = folder.path();
        w.conversations.add(own);
        w.conversations.conversations.push_back(closed);  // a record without a tab
        tolvane::Session s{.id = "session-1"};
        s.conversations.add(in_session);
        w.sessions.push_back(std::move(s));
        // A second window on the same folder holding the same record, and one on another folder.
        windows["w2"].workspace_folder = folder.path();
        windows["w2"].conversations.add(own);
        windows["w3"].workspace_folder = other.path();
        windows["w3"].conversations.add(elsewhere);
        windows["empty"];
    });
    write_file(file_of(folder.path(), "stale"), "{\"kept\":true}");

    persistence::save_windows();

    for (const auto& c : {own, closed, in_session})
        EXPECT_EQ(read_file(file_of(folder.path(), c.id)), tolvane::conversation_pretty(c)) << c.title;
    EXPECT_EQ(read_file(file_of(other.path(), elsewhere.id)), tolvane::conversation_pretty(elsewhere));
    EXPECT_FALSE(fs::exists(file_of(folder.path(), elsewhere.id)));
    EXPECT_EQ(read_file(file_of(folder.path(), "stale")), "{\"kept\":true}");
}

TEST_F(SaveOpenConversations, ReleasesTheTranscriptWritersOfChatsNoWindowHasOpen) {
    const auto open = chat("Open"), closing = chat("Closing");
    app->windows.with([&](auto& windows) {
        windows["w1"].workspace_folder = folder.path();
        windows["w1"].conversations.add(open);
        windows["w1"].conversations.add(closing);
    });
    for (const auto& c : {open, closing}) {
        auto route = transcript::hooks::route("w1", c.id);
        ASSERT_TRUE(route) << route.error();
        ASSERT_TRUE(transcript::hooks::with_route(*route, "w1", [](transcript::hooks::OpenWriter&) { return 0; }));
    }
    app->windows.with([&](auto& windows) { ASSERT_TRUE(windows["w1"].conversations.close(closing.id).ok()); });

    persistence::save_windows();

    auto& writers = tolvane::managed::get<transcript::hooks::TranscriptState>().writers;
    EXPECT_EQ(writers.with([&](transcript::hooks::Writers& w) { return w.count(open.id); }), 1u);
    EXPECT_EQ(writers.with([&](transcript::hooks::Writers& w) { return w.count(closing.id); }), 0u);
    EXPECT_EQ(memory_writes, std::vector<std::string>{closing.id});
    // The closed chat keeps its record, so its file is written all the same.
    EXPECT_EQ(read_file(file_of(folder.path(), closing.id)), tolvane::conversation_pretty(closing));
}

TEST_F(SaveOpenConversations, NothingIsSavedWhileAnAccountSwitchRuns) {
    const auto own = chat("Own");
    app->windows.with([&](auto& windows) {
        windows["w1"].workspace_folder = folder.path();
        windows["w1"].conversations.add(own);
    });
    accounts::SWITCH.with([](accounts::Switch& s) { s.switching = true; });
    persistence::save_windows();
    accounts::SWITCH.with([](accounts::Switch& s) { s.switching = false; });
    EXPECT_FALSE(fs::exists(file_of(folder.path(), own.id)));
}

}  // namespace save_open_conversations_test

}  // namespace
