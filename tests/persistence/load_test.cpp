// Loading saved windows on real files: the account's window refs in `install.json` and the folders'
// `workspace.json` records become window records (retired sessions left out), recent workspaces
// become "main" windows, the build order puts one "main" first, and a record becomes a window's
// live state with real conversation files, sessions only where their worktree folders exist and
// the active session only when it came back.
#include "persistence/load.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "conversation_files/conversation_files.h"
#include "lib/app_state.h"
#include "machine/machine.h"
#include "private_folders/private_folders.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "workspaces/record.h"

namespace {
namespace load_test {

namespace fs = std::filesystem;
using project_records::PersistedSession;
using project_records::PersistedWindow;

// A saved session whose worktree is `worktree`.
PersistedSession saved_session(const std::string& id, const fs::path& worktree) {
    PersistedSession session;
    session.id = id;
    // The name and branch follow from the id, so a test can work out what to expect:
    // "session-kept" gives "Name of session-kept" and "session/session-kept-abcdef".
    session.name = "Name of " + id;
    session.branch = "session/" + id + "-abcdef";
    session.worktree_path = worktree.string();
    return session;
}

// Starts from a newly created conversation and replaces the id and title, so that tests can name
// the chat they expect.
tolvane::Conversation chat(const std::string& id, const std::string& title) {
    tolvane::Conversation conversation = tolvane::Conversation::create();
    conversation.id = id;
    conversation.title = title;
    return conversation;
}

// The order is kept, so comparing the result checks both which live sessions there are and their
// sequence.
std::vector<std::string> ids_of(const std::vector<tolvane::Session>& sessions) {
    std::vector<std::string> ids;
    for (const auto& session : sessions) ids.push_back(session.id);
    return ids;
}

// The same for saved sessions, so a record and the live state built from it can be held against
// one list of ids.
std::vector<std::string> ids_of(const std::vector<PersistedSession>& sessions) {
    std::vector<std::string> ids;
    for (const auto& session : sessions) ids.push_back(session.id);
    return ids;
}

// Keeps order and repeats, which matters where two windows share the label "main".
std::vector<std::string> labels_of(const std::vector<PersistedWindow>& windows) {
    std::vector<std::string> labels;
    for (const auto& window : windows) labels.push_back(window.label);
    return labels;
}

// Lookups for windows whose conversations are not under test.
const project_records::ConversationLoader NO_RECORD = [](const std::string&) { return std::optional<tolvane::Conversation>{}; };
// With no last turn for any id, results depend on the record alone.
const project_records::LastTurnLookup NO_TURN = [](const std::string&) { return std::optional<std::uint64_t>{}; };

// ---- Build order ----

TEST(PlanWindowRestore, OneMainFirstThenTheLabelsInByteOrder) {
    // The labels going in, and the labels and folders expected out. As a folder is made from the
    // original label, it still tells which window is which after one has been relabelled "main".
    struct PlanCase {
        std::vector<std::string> labels;
        std::vector<std::string> planned_labels;
        std::vector<std::string> planned_folders;  // each window's folder is "/" and its label
    };
    // In the first case no window is labelled "main", so the lowest label, window-a, takes it: the
    // plan is "main" with folder /window-a, then window-b. In the second a "main" exists, so it
    // moves to the front and nobody is relabelled. An empty list stays empty, with no "main" made
    // up.
    const std::vector<PlanCase> cases = {
        {{"window-b", "window-a"}, {"main", "window-b"}, {"/window-a", "/window-b"}},
        {{"window-x", "main", "window-a"}, {"main", "window-a", "window-x"}, {"/main", "/window-a", "/window-x"}},
        {{}, {}, {}},
        // Byte order: an upper-case letter sorts before every lower-case one.
        {{"window-b", "Window-c"}, {"main", "window-b"}, {"/Window-c", "/window-b"}},
        // Two windows labelled "main" both keep it, in their order.
        {{"window-a", "main", "main"}, {"main", "main", "window-a"}, {"/main", "/main", "/window-a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.labels));
        std::vector<PersistedWindow> windows;
        for (const auto& label : c.labels) windows.push_back(PersistedWindow::create(label, "/" + label));
        // The windows are given away to the plan; the expectations come from the case, which is
        // untouched.
        const auto planned = persistence::plan_window_restore(std::move(windows));
        EXPECT_EQ(labels_of(planned), c.planned_labels);
        std::vector<std::string> folders;
        // Each window was created with a folder, so the optional can be read without a check.
        for (const auto& window : planned) folders.push_back(*window.folder);
        EXPECT_EQ(folders, c.planned_folders);
    }
}

// ---- Sessions ----

class SessionsFromPersisted : public ::testing::Test {
protected:
    // A worktree folder that exists.
    fs::path worktree(const std::string& id) const {
        const fs::path path = sessions.path() / id;
        fs::create_directories(path);
        return path;
    }

    // Holds the worktree folders of one test, so a path below it that was not created is known to
    // be missing.
    testing_support::TempDir sessions;
};

TEST_F(SessionsFromPersisted, AtMostTheLimitComeBackAndLaterOnesAreNotExamined) {
    std::vector<PersistedSession> saved;
    std::vector<std::string> first_ids;
    // 250 sessions, each with an existing worktree, so that apart from the one changed below only
    // the limit can hold a session back.
    for (int i = 0; i < 250; ++i) {
        const std::string id = "session-" + std::to_string(i);
        saved.push_back(saved_session(id, worktree(id)));
        // The expected ids are session-0 to session-199; the literal 200 also pins the value of
        // RESTORE_LIMIT.
        if (i < 200) first_ids.push_back(id);
    }
    // A session past the limit whose worktree is gone would log if it were looked at.
    saved[200].worktree_path = (sessions.path() / "gone").string();
    // Started before the restore, so a message about session-200 would be caught. Its absence
    // shows that the loop stops at the limit instead of checking the rest and discarding them.
    testing_support::LogCapture log;
    const auto restored = persistence::sessions_from_persisted(saved, project_records::RESTORE_LIMIT, NO_RECORD, NO_TURN);
    EXPECT_EQ(ids_of(restored), first_ids);
    EXPECT_FALSE(log.contains("dropping session")) << testing::PrintToString(log.messages());
}

TEST_F(SessionsFromPersisted, ASessionWithoutItsWorktreeFolderIsDroppedWithTheReason) {
    // A regular file serves two cases: a path below it cannot exist and is reported as missing,
    // while the file itself exists and is reported as not being a folder.
    const fs::path file = sessions.path() / "a-file";
    testing_support::write_file(file, "x");
    std::vector<PersistedSession> saved = {
        saved_session("session-gone", sessions.path() / "gone"),
        saved_session("session-kept", worktree("session-kept")),
        saved_session("session-under-a-file", file / "inside"),
        saved_session("session-file", file),
    };
    // Values that differ from a fresh session's, to show that the fork point and the pending
    // baseline are carried over.
    saved[1].fork_point = "0123456789abcdef0123456789abcdef01234567";
    saved[1].baseline_pending = true;
    testing_support::LogCapture log;
    // With a limit of 2, only session-kept is taken, so the restore goes on to the last entry. If
    // dropped sessions counted, it would stop after session-gone and session-kept, and the last
    // two messages would be missing.
    const auto restored = persistence::sessions_from_persisted(saved, 2, NO_RECORD, NO_TURN);
    ASSERT_EQ(ids_of(restored), std::vector<std::string>{"session-kept"});
    EXPECT_EQ(restored[0].name, "Name of session-kept");
    EXPECT_EQ(restored[0].branch, "session/session-kept-abcdef");
    EXPECT_EQ(restored[0].worktree_path, (sessions.path() / "session-kept").string());
    EXPECT_EQ(restored[0].fork_point, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_TRUE(restored[0].baseline_pending);
    // The limit counts sessions taken, not sessions looked at.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "dropping session session-gone: its worktree folder is missing: " +
                                      (sessions.path() / "gone").string(),
                                  "dropping session session-under-a-file: its worktree folder is missing: " +
                                      (file / "inside").string(),
                                  "dropping session session-file: its worktree path is not a folder: " + file.string(),
                              }));
}

TEST_F(SessionsFromPersisted, EverySessionComesBackWithAnOpenTab) {
    // The two chats are put straight into the saved lists below, not named by id, so they come
    // back although the loader finds nothing.
    const tolvane::Conversation closed = chat("c-closed", "Closed"), open = chat("c-open", "Open");
    PersistedSession all_closed = saved_session("session-closed", worktree("session-closed"));
    // This session has a chat but no open tab, so it needs a new one.
    all_closed.lists.conversations.conversations = {closed};
    PersistedSession with_open = saved_session("session-open", worktree("session-open"));
    with_open.lists.conversations.conversations = {closed, open};
    // An open tab whose chat is present is enough; this session must get nothing extra. No active
    // id is saved, so the open tab has to become the active one.
    with_open.lists.conversations.open = {"c-open"};
    // Ids whose files are missing leave the list empty.
    PersistedSession empty = saved_session("session-empty", worktree("session-empty"));
    empty.lists.ids = {"c-missing"};
    // The open tab names a chat that cannot be loaded, so it must not count as an open tab.
    empty.lists.conversations.open = {"c-missing"};

    const auto restored =
        persistence::sessions_from_persisted({all_closed, with_open, empty}, project_records::RESTORE_LIMIT, NO_RECORD, NO_TURN);
    ASSERT_EQ(restored.size(), 3u);

    const tolvane::Conversations& first = restored[0].conversations;
    // The closed chat stays first and closed, and the new one is added after it.
    ASSERT_EQ(first.conversations.size(), 2u);
    EXPECT_EQ(first.conversations[0].id, "c-closed");
    const tolvane::Conversation& added = first.conversations[1];
    EXPECT_EQ(added.title, "New chat");
    // The new chat's id is made during the restore, so the test takes it from the list and checks
    // that it is both the only open tab and the active one.
    EXPECT_EQ(first.open, std::vector<std::string>{added.id});
    EXPECT_EQ(first.active_id, added.id);

    const tolvane::Conversations& second = restored[1].conversations;
    // Still the two saved chats: nothing was added.
    EXPECT_EQ(second.conversations.size(), 2u);
    EXPECT_EQ(second.open, std::vector<std::string>{"c-open"});
    EXPECT_EQ(second.active_id, "c-open");

    const tolvane::Conversations& third = restored[2].conversations;
    // The missing chat leaves no entry, so the new chat is the only one, open and active.
    ASSERT_EQ(third.conversations.size(), 1u);
    EXPECT_EQ(third.conversations[0].title, "New chat");
    EXPECT_EQ(third.open, std::vector<std::string>{third.conversations[0].id});
    EXPECT_EQ(third.active_id, third.conversations[0].id);
}

// ---- The window's live state ----

TEST_F(SessionsFromPersisted, AWindowStateTakesTheRecordAndOnlyAnActiveSessionThatCameBack) {
    PersistedWindow window = PersistedWindow::create("window-1", "/w");
    // Each field set here differs from its default, so a field that was not copied would show up
    // below.
    window.state.last_setup["claude"].model = "opus";
    window.state.always_allowed = {"Bash:ls"};
    // The largest 64-bit unsigned value; passing through a signed integer or a double on the way
    // would change it.
    window.state.auto_named_sessions = 18446744073709551615ull;
    window.state.referenced_folders = {{"ref-1", "/r", std::nullopt, persistence::ReferenceMode::read_write,
                                        persistence::ReferenceKind::git_repo}};
    // The first session's worktree is missing, so only session-here can come back, whichever id is
    // active.
    window.state.sessions = {saved_session("session-gone", sessions.path() / "gone"),
                             saved_session("session-here", worktree("session-here"))};

    // Three kinds of active id: one whose session is dropped, one whose session comes back, and
    // one that names no saved session. Only the second is kept.
    for (const auto& [active, kept] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"session-gone", std::nullopt}, {"session-here", "session-here"}, {"session-unknown", std::nullopt}}) {
        SCOPED_TRACE(active);
        window.state.active_session_id = active;
        // The record is only read, so the same one serves each round with just the active id
        // changed.
        const tolvane::WindowState state = persistence::window_state_from_persisted(window, NO_RECORD, NO_TURN);
        EXPECT_EQ(state.active_session_id, kept);
        EXPECT_EQ(ids_of(state.sessions), std::vector<std::string>{"session-here"});
        // The record holds one folder, and a restored window starts with it as both its workspace
        // and its working folder.
        EXPECT_EQ(state.workspace_folder, fs::path("/w"));
        EXPECT_EQ(state.working_folder, fs::path("/w"));
        EXPECT_EQ(state.last_setup, window.state.last_setup);
        EXPECT_EQ(state.always_allowed, window.state.always_allowed);
        EXPECT_EQ(state.auto_named_sessions, 18446744073709551615ull);
        EXPECT_EQ(state.referenced_folders, window.state.referenced_folders);
        // The generation is not taken from the record; a newly built window starts at 0.
        EXPECT_EQ(state.generation, 0u);
        // The window's own list is not given a conversation it did not have.
        EXPECT_TRUE(state.conversations.conversations.empty());
        EXPECT_TRUE(state.conversations.open.empty());
        EXPECT_FALSE(state.conversations.active_id);
    }
    // Without a folder in the record both folders stay unset, not set to an empty path.
    const tolvane::WindowState empty =
        persistence::window_state_from_persisted(PersistedWindow::create("main", std::nullopt), NO_RECORD, NO_TURN);
    EXPECT_FALSE(empty.workspace_folder);
    EXPECT_FALSE(empty.working_folder);
}

// ---- Records from the store and the window list ----

// A temporary home with the current account "acct1", the real store and machine state, and an
// application state whose retired-session set the tests fill.
class SavedWindows : public ::testing::Test {
protected:
    // The store and the window list are looked up for the current account, so it is set before the
    // test body writes any record.
    void SetUp() override { ASSERT_TRUE(accounts::set_current(std::string("acct1"))); }
    // The current account is not part of the fixture, so it is reset here or the next test would
    // start with it.
    void TearDown() override { accounts::set_current(std::nullopt); }

    // Stores `state` as the folder's project state through the store.
    static void store(const std::string& folder, const project_records::ProjectState& state) {
        // Only the project state is replaced; other fields of the record are left to the store. A
        // failure here returns from this helper alone, so the calling test goes on and its own
        // checks fail as well.
        ASSERT_TRUE(workspaces::update(folder, [&](workspaces::WorkspaceFile& file) { file.state = state; }));
    }
    // A conversation's file in the folder's private folder, as the conversation files write it.
    static void store_conversation(const std::string& folder, const tolvane::Conversation& conversation) {
        // The path comes from the same functions the program uses, so conversation_files::load
        // finds the chat under its id.
        const fs::path dir = conversation_files::conversations_dir(folder).value();
        testing_support::write_file(conversation_files::file_in(dir, conversation.id).value(),
                                    tolvane::conversation_pretty(conversation));
    }
    fs::path worktree(const std::string& id) const {
        // Created on demand, so a session saved with this path passes the worktree check.
        const fs::path path = worktrees.path() / id;
        fs::create_directories(path);
        return path;
    }
    fs::path install_json() const { return machine::install_file().value(); }

    testing_support::TempHome home;
    // Two workspace folders, so a test can set one with a record against one without, and a
    // separate place for the worktrees.
    testing_support::TempDir folder, other, worktrees;
    // Handed to each loading call directly, so it needs no registration; the loads read its set of
    // retired sessions.
    tolvane::AppState app;
};

TEST_F(SavedWindows, ARetiredSessionIsLeftOutAndTheWindowThenHasNoActiveSession) {
    project_records::ProjectState state;
    state.sessions = {saved_session("session-a", worktree("session-a")), saved_session("session-b", worktree("session-b")),
                      saved_session("session-c", worktree("session-c"))};
    // The active session is the one the second case retires.
    state.active_session_id = "session-b";
    store(folder.path().string(), state);

    // The retired ids, then the sessions and the active session that should remain in the live
    // window.
    struct RetiredCase {
        std::set<std::string> retired;
        std::vector<std::string> sessions;
        std::optional<std::string> active;
    };
    // The last case also retires an id this folder does not have, which must change nothing. It
    // expects session-b back after the case before left it out, so leaving a session out must not
    // alter the stored record.
    for (const auto& c : std::vector<RetiredCase>{
             {{}, {"session-a", "session-b", "session-c"}, "session-b"},
             {{"session-b"}, {"session-a", "session-c"}, std::nullopt},
             {{"session-a", "session-c", "session-elsewhere"}, {"session-b"}, "session-b"},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.retired));
        // Replaces the whole set, so ids retired in an earlier case do not carry over.
        app.retired_sessions.with([&](std::set<std::string>& retired) { retired = c.retired; });
        testing_support::LogCapture log;
        // Reads the record from disk again in each case; the retired sessions are filtered out
        // here, before any worktree is looked at.
        const PersistedWindow window = persistence::persisted_window_for(app, "window-9", folder.path().string());
        EXPECT_EQ(window.label, "window-9");
        EXPECT_EQ(window.folder, folder.path().string());
        EXPECT_EQ(ids_of(window.state.sessions), c.sessions);
        // Passed on as stored; the window's state drops it when its session did not come back.
        EXPECT_EQ(window.state.active_session_id, "session-b");
        // The second step: the id session-b is still in the record, but in the second case no such
        // session came back, so the live window has no active session.
        const tolvane::WindowState live = persistence::window_state_from_persisted(window, NO_RECORD, NO_TURN);
        EXPECT_EQ(ids_of(live.sessions), c.sessions);
        EXPECT_EQ(live.active_session_id, c.active);
        // A retired session gives no log line.
        EXPECT_FALSE(log.contains("session-")) << testing::PrintToString(log.messages());
    }
}

TEST_F(SavedWindows, AFolderWithoutAReadableRecordGivesTheLabelAndTheFolderAlone) {
    project_records::ProjectState stored;
    // The folder first gets a good record with values other than the defaults, so anything kept
    // from it would show in the checks below.
    stored.auto_named_sessions = 3;
    stored.always_allowed = {"Bash:ls"};
    store(other.path().string(), stored);
    // The record's real path, so the damaged bytes land exactly where the load looks.
    const fs::path record = private_folders::workspace_dir(other.path().string()).value() / workspaces::RECORD_FILE;

    // What stands in the record's place.
    struct RecordCase {
        const char* name;
        std::optional<std::string> bytes;  // none: no record at all
    };
    // "missing" has no file, "unparsable" is not complete JSON, and "mistyped" is valid JSON with
    // a negative number where an unsigned count belongs.
    for (const auto& c : std::vector<RecordCase>{{"missing", std::nullopt},
                                                  {"unparsable", "{"},
                                                  {"mistyped", R"({"version":3,"auto_named_sessions":-1})"}}) {
        SCOPED_TRACE(c.name);
        // Clears what the store or the previous case left, so that "missing" really finds no file.
        fs::remove(record);
        if (c.bytes) testing_support::write_file(record, *c.bytes);
        const PersistedWindow window = persistence::persisted_window_for(app, "main", other.path().string());
        EXPECT_EQ(window.label, "main");
        EXPECT_EQ(window.folder, other.path().string());
        // The default and not the stored 3: one bad field gives up the whole record's state, while
        // the label and folder come from the call and stay.
        EXPECT_EQ(window.state.auto_named_sessions, 0u);
        EXPECT_TRUE(window.state.always_allowed.empty());
        // Loading never moves or changes the record.
        if (c.bytes) {
            EXPECT_EQ(testing_support::read_file(record), *c.bytes);
        }
    }
    // With no folder there is no record to look for; the window has its label and nothing else.
    const PersistedWindow empty = persistence::persisted_window_for(app, "window-2", std::nullopt);
    EXPECT_EQ(empty.label, "window-2");
    EXPECT_FALSE(empty.folder);
}

TEST_F(SavedWindows, TheAccountsRefsBecomeWindowsInTheirOrderWithTheirFoldersStates) {
    const std::string with_record = folder.path().string(), without_record = other.path().string();
    const tolvane::Conversation kept = chat("c-kept", "Kept");
    // Only c-kept gets a file, so c-missing stays an id without a chat.
    store_conversation(with_record, kept);
    project_records::ProjectState state;
    state.lists.ids = {"c-kept", "c-missing"};
    // The missing chat comes first in the tabs and is also the active one, so both choices have to
    // be corrected when the window is built.
    state.lists.conversations.open = {"c-missing", "c-kept"};
    state.lists.conversations.active_id = "c-missing";
    state.auto_named_sessions = 7;
    store(with_record, state);
    // Five refs, of which three belong to "acct1": "w" belongs to another account and "x" names
    // none, so both are passed over. Both also use the folder that has a record, so the account
    // alone must decide.
    const std::string refs = R"({"version":1,"windows":[)"
                             R"({"label":"w","folder":")" + with_record + R"(","account":"other"},)"
                             R"({"label":"x","folder":")" + with_record + R"("},)"
                             R"({"label":"window-a","folder":")" + with_record + R"(","account":"acct1"},)"
                             R"({"label":"window-b","account":"acct1"},)"
                             R"({"label":"main","folder":")" + without_record + R"(","account":"acct1"}],)"
                             R"("update":{}})";
    testing_support::write_file(install_json(), refs);

    const std::vector<PersistedWindow> windows = persistence::load_windows(app);
    // The order of the file is kept, with "main" last; putting it first is the work of
    // plan_window_restore, not of loading.
    EXPECT_EQ(labels_of(windows), (std::vector<std::string>{"window-a", "window-b", "main"}));
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].folder, with_record);
    EXPECT_EQ(windows[0].state.auto_named_sessions, 7u);
    // A ref without a folder still gives a window, one with no workspace.
    EXPECT_FALSE(windows[1].folder);
    EXPECT_EQ(windows[2].folder, without_record);
    // This folder has no record, so its window gets the default state and is not dropped.
    EXPECT_EQ(windows[2].state.auto_named_sessions, 0u);
    // Nothing was written.
    EXPECT_EQ(testing_support::read_file(install_json()), refs);

    // Built as the window's creator builds it, from the real conversation files.
    const tolvane::WindowState live = persistence::window_state_from_persisted(
        windows[0], [&](const std::string& id) { return conversation_files::load(with_record, id); }, NO_TURN);
    // Two ids were saved and one has a file; no new chat is added to a window's own list to make
    // up for the other.
    ASSERT_EQ(live.conversations.conversations.size(), 1u);
    EXPECT_EQ(live.conversations.conversations[0].title, "Kept");
    EXPECT_EQ(live.conversations.open, std::vector<std::string>{"c-kept"});
    // The saved active chat is gone, so the remaining open tab takes its place.
    EXPECT_EQ(live.conversations.active_id, "c-kept");

    // With no current account nothing is loaded, whatever the file holds.
    accounts::set_current(std::nullopt);
    // The file still lists three windows for "acct1", but a ref counts only for the account that
    // is current.
    EXPECT_TRUE(persistence::load_windows(app).empty());
}

// A list that repeats a folder or a label (thousands of times, in a damaged or hand-made file)
// gives one window per workspace folder and per label, the first of each, as opening a folder does.
TEST_F(SavedWindows, OneWindowPerFolderAndPerLabelHoweverOftenTheListRepeatsThem) {
    const std::string many = folder.path().string(), once = other.path().string();
    std::string windows;
    // The labels window-0 to window-2999 all differ but share one folder, so the first gives a
    // window and the other 2999 are repeats of the folder.
    for (int i = 0; i < 3000; ++i)
        windows += R"({"label":"window-)" + std::to_string(i) + R"(","folder":")" + many + R"(","account":"acct1"},)";
    // A new folder under a label already taken: dropped for the label. It must not claim the
    // folder, or window-x on the next line would be dropped as well.
    windows += R"({"label":"window-0","folder":")" + once + R"(","account":"acct1"},)";
    windows += R"({"label":"window-x","folder":")" + once + R"(","account":"acct1"},)";
    // Repeats the folder window-x has just taken. As the last entry it ends without a comma, which
    // keeps the array valid JSON.
    windows += R"({"label":"window-y","folder":")" + once + R"(","account":"acct1"})";
    testing_support::write_file(install_json(), R"({"version":1,"windows":[)" + windows + R"(],"update":{}})");
    testing_support::LogCapture log;

    const std::vector<PersistedWindow> loaded = persistence::load_windows(app);

    EXPECT_EQ(labels_of(loaded), (std::vector<std::string>{"window-0", "window-x"}));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].folder, many);
    EXPECT_EQ(loaded[1].folder, once);
    // 2999 repeats of the first folder, one repeated label and one repeat of the second folder
    // make 3001, reported together in one message.
    EXPECT_TRUE(log.contains(
        "the saved window list repeats a folder or a label 3001 time(s); one window comes back for each"));
}

TEST_F(SavedWindows, RecentWorkspacesBecomeMainWindowsInTheirOrder) {
    // Only the second folder gets a record, so the two windows can be told apart by their state.
    project_records::ProjectState stored;
    stored.auto_named_sessions = 5;
    store(other.path().string(), stored);
    const std::vector<PersistedWindow> windows = persistence::recent_workspace_windows(
        app, {{"Folder", folder.path()}, {"Other", other.path()}});
    // Both are labelled "main": the rule of one window per label belongs to the saved window list
    // and is not applied here. plan_window_restore accepts such a list too, keeping both labels.
    EXPECT_EQ(labels_of(windows), (std::vector<std::string>{"main", "main"}));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].folder, folder.path().string());
    // A recent folder without a record still gives a window, with the default state.
    EXPECT_EQ(windows[0].state.auto_named_sessions, 0u);
    EXPECT_EQ(windows[1].folder, other.path().string());
    EXPECT_EQ(windows[1].state.auto_named_sessions, 5u);
    // With no recent workspaces there is no window at all, not an empty "main".
    EXPECT_TRUE(persistence::recent_workspace_windows(app, {}).empty());
}

}  // namespace load_test
}  // namespace
