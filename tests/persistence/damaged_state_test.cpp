// Window and workspace state against damaged or hostile inputs, on real files: special files in a
// record's place, saved lists longer than a window takes back, and outside text that tries to
// forge log lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "conversation_files/conversation_files.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/load.h"
#include "persistence/save.h"
#include "private_folders/project_hash.h"
#include "project_records/conversation_lists.h"
#include "support/fifo_writer.h"
#include "support/files.h"
#include "support/forged_value.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "workspaces/record.h"

namespace {
namespace damaged_state_test {

namespace fs = std::filesystem;
using testing_support::FORGED;
using testing_support::write_file;

// Runs each test against real files under a temporary home, with the account "acct1" current and a
// live application state registered for calls such as save_every_window that take no state
// argument. The path helpers work out where a folder's record and conversation files lie:
// workspaces/, the folder's hash, then workspace.json or conversations/, the id and
// conversation.json.
class DamagedState : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works without a
        // current account.
        ASSERT_TRUE(accounts::set_current(std::string("acct1")));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
    }
    void TearDown() override {
        // The registered state and the current account outlive a single fixture, so both are taken
        // back in the reverse order of SetUp.
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }
    static fs::path workspace_of(const std::string& folder) {
        return accounts::data_dir().value() / "workspaces" / private_folders::project_hash_str(folder);
    }
    static fs::path record_of(const std::string& folder) { return workspace_of(folder) / "workspace.json"; }
    static fs::path file_of(const std::string& folder, const std::string& id) {
        return workspace_of(folder) / "conversations" / id / "conversation.json";
    }

    // Members are built before SetUp runs and destroyed in reverse, so the temporary home is in
    // place before the account is chosen and outlasts the application state.
    testing_support::TempHome home;
    testing_support::TempDir folder;
    std::shared_ptr<tolvane::AppState> app;
};

TEST_F(DamagedState, ASpecialFileInTheRecordsPlaceIsNeitherWaitedOnNorWrittenOver) {
    const std::string where = folder.path().string();
    // The pipe is made inside this folder, so the folder has to exist first.
    fs::create_directories(workspace_of(where));
    // A complete record naming the right folder: a read that did open the pipe would have good
    // bytes to parse, so a refusal can't be put down to bad content. Dumping the path as JSON
    // quotes and escapes it.
    const std::string record = "{\"path\":" + nlohmann::json(where).dump() + ",\"storage\":{\"k\":1}}";
    {
        // A writer waits for a reader: a read that opens the pipe gets a whole record from it.
        testing_support::FifoWriter pipe(record_of(where), record);
        // Without the pipe the refusals below would prove nothing, as a missing record could
        // explain them too.
        ASSERT_TRUE(pipe.made());
        EXPECT_FALSE(workspaces::read(record_of(where)));
        EXPECT_FALSE(persistence::save_workspace(where, project_records::ProjectState{}, {}));
        // lstat looks at the directory entry itself, so a regular file renamed over the pipe would
        // show up as a changed type.
        struct stat found {};
        ASSERT_EQ(::lstat(record_of(where).c_str(), &found), 0);
        EXPECT_TRUE(S_ISFIFO(found.st_mode)) << "the pipe was replaced by a written record";
    }
    // A link to a device that never ends: refused at once, and the link stays.
    fs::remove(record_of(where));
    // Reading /dev/zero never reaches an end, so a save that first read the old record through
    // this link would hang.
    fs::create_symlink("/dev/zero", record_of(where));
    EXPECT_FALSE(persistence::save_workspace(where, project_records::ProjectState{}, {}));
    EXPECT_TRUE(fs::is_symlink(record_of(where)));
}

TEST_F(DamagedState, ASessionsConversationsPastTheRestoreLimitOrUnreadableKeepTheirFiles) {
    const std::string where = folder.path().string();
    const fs::path worktree = folder.path() / "wt";
    // A session comes back only if its worktree folder exists; without this the whole session
    // would be dropped and no limit on its conversations reached.
    fs::create_directories(worktree);
    project_records::PersistedSession session;
    session.id = "s1";
    session.name = "One";
    session.branch = "b";
    session.worktree_path = worktree.string();
    std::vector<std::string> ids;
    // Fifty more than a window takes back: with a limit of 200 these are c0 to c249, each with a
    // real file.
    for (std::size_t i = 0; i < project_records::RESTORE_LIMIT + 50; ++i) {
        tolvane::Conversation c = tolvane::Conversation::create();
        c.id = "c" + std::to_string(i);
        write_file(file_of(where, c.id), tolvane::conversation_pretty(c));
        ids.push_back(c.id);
    }
    // A record that does not parse is skipped when the window is built, not deleted.
    ids.insert(ids.begin(), "broken");
    write_file(file_of(where, "broken"), "{\"id\":");
    session.lists.ids = ids;
    // One chat that will load is open, so no fresh chat is added to the session and the count
    // below stays exact.
    session.lists.conversations.open = {"c0"};
    project_records::ProjectState state;
    state.sessions.push_back(session);
    ASSERT_TRUE(persistence::save_workspace(where, state, {}));

    // The window is built from the record on disk, with conversations loaded from their real
    // files, so it holds what a restart would give it.
    const project_records::PersistedWindow saved = persistence::persisted_window_for(*app, "main", where);
    tolvane::WindowState window = persistence::window_state_from_persisted(
        saved, [&](const std::string& id) { return conversation_files::load(where, id); },
        [](const std::string&) { return std::optional<std::uint64_t>(); });
    ASSERT_EQ(window.sessions.size(), 1u);
    // The limit counts ids looked at, not chats loaded. With 200, the window examines "broken" and
    // c0 to c198, and 199 chats come back; c199 to c249 are left out.
    ASSERT_EQ(window.sessions[0].conversations.conversations.size(), project_records::RESTORE_LIMIT - 1);
    // save_every_window writes what the live windows hold, so the shortened session has to be in
    // the application state first.
    app->windows.with([&](auto& windows) { windows["main"] = std::move(window); });

    persistence::save_every_window();

    // The list includes "broken" and the ids past the limit, which the saved window does not hold;
    // a save that pruned by the window's own list would delete their files.
    for (const auto& id : ids) EXPECT_TRUE(fs::exists(file_of(where, id))) << id;
    const auto record = workspaces::read(record_of(where));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->state.sessions.size(), 1u);
    const auto& kept = record->state.sessions[0].lists.ids;
    // Compared as sets: each id must still be named, in whatever order the save put them.
    EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), std::set<std::string>(ids.begin(), ids.end()));
}

// A record cut short is set aside at the next save; the fresh record names the workspace's
// conversation files as closed conversations, so the save prunes none of the chats the damaged
// record held and they come back.
TEST_F(DamagedState, ARecordCutShortIsRebuiltNamingTheConversationFiles) {
    const std::string where = folder.path().string();
    for (const std::string id : {"chat-a", "chat-b"}) {
        tolvane::Conversation c = tolvane::Conversation::create();
        c.id = id;
        write_file(file_of(where, id), tolvane::conversation_pretty(c));
    }
    // Not a conversation of this app: no id can name it.
    write_file(workspace_of(where) / "conversations" / "no id here" / "conversation.json", "{}");
    const std::string whole = "{\"version\":3,\"path\":" + nlohmann::json(where).dump() + ",\"ids\":[\"chat-a\",\"chat-b\"]}";
    // Half of the text ends before the outer object closes, so it cannot parse as JSON.
    const std::string cut = whole.substr(0, whole.size() / 2);
    write_file(record_of(where), cut);
    // The window has a folder but no conversations, so the ids in the fresh record can only come
    // from the files on disk.
    app->windows.with([&](auto& windows) { windows["main"].workspace_folder = fs::path(where); });

    persistence::save_every_window();

    // The damaged bytes are kept unchanged beside the new record, under the record's name with
    // ".unreadable" added.
    EXPECT_EQ(testing_support::read_file(record_of(where).string() + ".unreadable"), cut);
    const auto record = workspaces::read(record_of(where));
    ASSERT_TRUE(record);
    // Exactly the two chats: the folder "no id here" is not taken for a conversation.
    EXPECT_EQ(record->state.lists.ids, (std::vector<std::string>{"chat-a", "chat-b"}));
    EXPECT_TRUE(record->state.lists.conversations.open.empty());
    EXPECT_TRUE(fs::exists(file_of(where, "chat-a")));
    EXPECT_TRUE(fs::exists(file_of(where, "chat-b")));
}

// The loader finds no conversation, yet the tab and each past id taken still give an entry
// carrying that id, so the size of the list shows how many ids were used.
TEST_F(DamagedState, PastConversationIdsOfTheTabFormAreTakenOnlyUpToTheLimit) {
    project_records::PersistedConversations lists;
    project_records::PersistedTab tab;
    tab.id = "t";
    lists.tabs.push_back(tab);
    for (std::size_t i = 0; i < project_records::RESTORE_LIMIT + 50; ++i)
        lists.past_conversation_ids.push_back("past-" + std::to_string(i));
    // Counts the last-turn lookups, to show that ids past the limit cost no lookup either.
    std::size_t lookups = 0;
    const tolvane::Conversations list = lists.hydrate(
        [](const std::string&) { return std::optional<tolvane::Conversation>(); },
        [&](const std::string&) {
            ++lookups;
            return std::optional<std::uint64_t>();
        });
    // The tab comes on top of the limit: with 200, one tab and past-0 to past-199 make 201 entries
    // out of the 251 saved.
    EXPECT_EQ(list.conversations.size(), 1 + project_records::RESTORE_LIMIT);
    EXPECT_EQ(lookups, 1 + project_records::RESTORE_LIMIT);
    EXPECT_EQ(list.conversations.back().id, "past-" + std::to_string(project_records::RESTORE_LIMIT - 1));
}

TEST_F(DamagedState, OutsideTextInTheLogLinesIsShownSafely) {
    const std::string where = folder.path().string();
    // One way for outside text to reach the log: the action that causes the message and the words
    // the message starts with.
    struct Case {
        const char* name;
        const char* start;  // the message that carries the outside text
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"a saved session's id and worktree path", "dropping session ",
         [] {
             // The worktree path does not exist, so the session is dropped, and the message
             // carries both the forged id and the forged path.
             project_records::PersistedSession forged;
             forged.id = FORGED;
             forged.worktree_path = "/nonexistent/" + FORGED;
             persistence::worktree_present(forged);
         }},
        {"a value named in a record's parse error", "Failed to parse ",
         [&] {
             // The forged text stands where a folder's mode belongs; it is no known mode, so the
             // parse error quotes it.
             const nlohmann::json folder_entry = {{"id", "r"}, {"path", "/x"}, {"mode", FORGED}};
             write_file(record_of(where), nlohmann::json{{"referenced_folders", {folder_entry}}}.dump());
             (void)workspaces::read(record_of(where));
         }},
        {"the folder a record says it belongs to", "workspaces: ",
         [&] {
             // This record parses, but the folder it names is not the one it is loaded for, and
             // the message about that repeats the forged name.
             write_file(record_of(where), nlohmann::json{{"path", FORGED}}.dump());
             (void)workspaces::load(where);
         }},
        {"a folder whose record is not written", "Failed to persist the workspace ",
         [] {
             // The record's place comes from a hash of the folder's name, so the forged name never
             // becomes part of a path on disk and the folder itself need not exist.
             const std::string named = "/tmp/" + FORGED;
             // The byte e9 opens a longer UTF-8 sequence that the closing quote does not continue,
             // so the record is not valid JSON text and the save fails, naming the folder.
             write_file(record_of(named), "{\"path\":\"caf\xe9\"}");
             (void)persistence::save_workspace(named, project_records::ProjectState{}, {});
         }},
        {"a folder whose sessions are not forgotten", "Failed to forget the deleted sessions of ",
         [] {
             const std::string named = "/tmp/" + FORGED;
             // The same unreadable record, now met while sessions are being forgotten, which logs
             // a message of its own.
             write_file(record_of(named), "{\"path\":\"caf\xe9\"}");
             persistence::forget_saved_sessions(named, {"s"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, started before the action, so messages of an earlier case
        // are not counted for this one.
        testing_support::LogCapture logs;
        c.act();
        const auto found = testing_support::messages_starting(logs, c.start);
        // With no message the loop below would check nothing and pass, so a missing message has to
        // fail here.
        ASSERT_FALSE(found.empty());
        for (const auto& message : found) EXPECT_TRUE(testing_support::shows_forged_safely(message));
    }
}

}  // namespace damaged_state_test
}  // namespace
