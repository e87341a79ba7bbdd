// A window's session list and active context through the real dispatcher: ordering, renaming,
// switching (with a worktree removed behind the app's back), the folder context, fresh chats for
// empty tab strips, settling and forgetting, and what is saved (a recording window-list saver).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "sessions/context.h"
#include "support/command_call.h"
#include "support/hook_override.h"
#include "support/temp_home.h"
#include "transcript/transcript.h"

namespace {
namespace context_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::CommandAnswer;

// The label `call_command` calls from.
constexpr const char* MAIN = "main";

tolvane::Conversation chat(const std::string& id, const std::string& title = "New chat") {
    tolvane::Conversation c;
    c.id = id;
    c.title = title;
    return c;
}

// The three parts are stored as given, with no check that they agree. Tests use this to build an
// open id without a record, or a record with no open tab.
tolvane::Conversations tabs(std::vector<tolvane::Conversation> records, std::vector<std::string> open,
                            std::optional<std::string> active) {
    tolvane::Conversations c;
    c.conversations = std::move(records);
    c.open = std::move(open);
    c.active_id = std::move(active);
    return c;
}

// Runs commands against a fresh AppState and inspects the same object afterwards through app.
// SetUp seeds no window, so a test that needs one calls seed() itself, and may call it again to
// start over. Saving is replaced by a counter, which seed() does not reset.
class SessionContextTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, while TearDown still runs.
    void SetUp() override {
        // The answers fill last turns from the account's transcripts.
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        app = std::make_shared<tolvane::AppState>();
        // The commands look their state up through managed, while the fixture keeps its own
        // pointer to the same AppState. That is how a test can change the window and then see what
        // a command did to it.
        tolvane::managed::manage(app);
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        sessions::register_commands(commands);
        workspace = dir.path() / "workspace";
        fs::create_directories(workspace);
    }
    // Managed state and the current account live outside the fixture object, so without this they
    // would carry over into the next test.
    void TearDown() override {
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }

    // A transcript for the conversation in the workspace, holding one request with that seq.
    void write_transcript(const std::string& conversation, std::uint64_t seq) {
        // The account set in SetUp has to be current here, since data_dir() supplies the root. The
        // hash must come from the same path that seed() stores as the workspace folder, or a
        // listing would look elsewhere and find no last turn.
        auto root = private_folders::root_in(accounts::data_dir().value()).value();
        auto store = transcript::TranscriptStore::open(root, private_folders::project_hash_str(workspace.string()),
                                                       conversation, "test", 1);
        // An ASSERT in a helper returns from the helper alone. The calling test goes on, already
        // marked as failed.
        ASSERT_TRUE(store) << store.error().text();
        transcript::RequestRecord request;
        // One number feeds three fields: seq 3 gives s 3, id "r3" and at 3.
        request.s = seq;
        request.id = "r" + std::to_string(seq);
        request.at = seq;
        request.txt = "question";
        auto appended = store->append(request);
        ASSERT_TRUE(appended) << appended.error().text();
    }

    // A session whose worktree folder exists, with one open chat "<id>-chat".
    tolvane::Session session(const std::string& id) {
        tolvane::Session s;
        s.id = id;
        s.name = "Name of " + id;
        s.branch = "session/" + id;
        s.worktree_path = (dir.path() / ("worktree-" + id)).string();
        // The folder has to be real because switching refuses a session whose worktree is not a
        // directory. An existing folder is fine, so seed() can run repeatedly, but a regular file
        // at this path would make the call throw.
        fs::create_directories(s.worktree_path);
        s.conversations = tabs({chat(id + "-chat")}, {id + "-chat"}, id + "-chat");
        return s;
    }

    // "main" on the workspace folder with its own chat "home-chat" and sessions a, b, c; none active.
    void seed(bool with_folder = true) {
        // Builds the state from scratch and replaces the whole window, so sessions, tabs and the
        // active id from an earlier seed() are gone. Tests rely on the positions: a is index 0, b
        // is 1 and c is 2.
        tolvane::WindowState w;
        if (with_folder) w.workspace_folder = workspace;
        w.conversations = tabs({chat("home-chat")}, {"home-chat"}, "home-chat");
        for (const char* id : {"a", "b", "c"}) w.sessions.push_back(session(id));
        app->windows.lock()->insert_or_assign(MAIN, std::move(w));
    }

    // Runs f on the window while the lock is held, so f must not call a command, order() or
    // active(), which would take the lock again. The plain auto return type yields a copy, so a
    // returned WindowState is detached from the app. Without an earlier seed(), at() throws.
    template <class F>
    auto with_main(F f) {
        auto windows = app->windows.lock();
        return f(windows->at(MAIN));
    }
    std::vector<std::string> order() {
        return with_main([](tolvane::WindowState& w) {
            std::vector<std::string> ids;
            for (const auto& s : w.sessions) ids.push_back(s.id);
            return ids;
        });
    }
    std::optional<std::string> active() {
        return with_main([](tolvane::WindowState& w) { return w.active_session_id; });
    }
    CommandAnswer call(const std::string& name, json args = json::object()) {
        return call_command(commands, name, std::move(args));
    }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    fs::path workspace;
    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
    std::atomic<int> saves{0};
    // Members are destroyed in reverse order, so this override goes before the counter that its
    // lambda increments through the captured this.
    testing_support::HookOverride<void()> saver{persistence::save_windows, [this] { ++saves; }};
};

// An id listed twice counts at its last place, and unknown ids are ignored. In {"c", "x", "c",
// "a"}, c stands at 2 and a at 3, so c precedes a and the unlisted b follows. In {"a", "c", "b",
// "a"}, a moves from 0 to 3, which leaves c, b, a.
TEST_F(SessionContextTest, ReorderingPutsListedIdsFirstByTheirLastPosition) {
    struct Case {
        std::vector<std::string> ordered;
        std::vector<std::string> after;
    };
    for (const Case& c : std::vector<Case>{{{"b", "a"}, {"b", "a", "c"}},
                                           {{"c", "x", "c", "a"}, {"c", "a", "b"}},
                                           {{}, {"a", "b", "c"}},
                                           {{"x", "y"}, {"a", "b", "c"}},
                                           {{"c"}, {"c", "a", "b"}},
                                           {{"a", "c", "b", "a"}, {"c", "b", "a"}}}) {
        // Each case must start from a, b, c, because the previous one left its own order behind.
        // The save counter keeps running, so it is compared with its value just before the call.
        seed();
        const int before = saves;
        auto answer = call("reorder_sessions", {{"orderedIds", c.ordered}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_TRUE(answer.value.is_null());
        EXPECT_EQ(order(), c.after) << json(c.ordered).dump();
        // One save is expected per call, even for an empty or wholly unknown list that leaves the
        // order as it was.
        EXPECT_EQ(saves, before + 1);
    }
}

TEST_F(SessionContextTest, UnlistedSessionsKeepTheirMutualOrderAtTheEnd) {
    std::vector<tolvane::Session> list;
    for (const char* id : {"p", "q", "r", "s", "t"}) list.push_back(tolvane::Session{.id = id});
    // Three ids are left out so that their relative order can be checked: p, r and t follow s and
    // q just as they stood in the list.
    sessions::apply_session_order(list, {"s", "q"});
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s", "q", "p", "r", "t"}));
}

TEST_F(SessionContextTest, RenamingStoresTheNameExactlyAsSent) {
    seed();
    // An empty name is accepted, spaces are not trimmed, and a name that session a already has is
    // no conflict. The branch stays as it was, so a rename touches the label alone.
    for (const std::string name : {"", "  Spaced  ", "Name of a"}) {
        auto answer = call("rename_session", {{"sessionId", "b"}, {"name", name}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_TRUE(answer.value.is_null());
        with_main([&](tolvane::WindowState& w) {
            EXPECT_EQ(w.session("b")->name, name);
            EXPECT_EQ(w.session("b")->branch, "session/b");
            EXPECT_EQ(w.session("a")->name, "Name of a");
            return 0;
        });
    }
    EXPECT_EQ(saves, 3);

    auto missing = call("rename_session", {{"sessionId", "x"}, {"name", "New"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Session not found");
    // The count stays at the three successful renames, so a refused one saves nothing.
    EXPECT_EQ(saves, 3);
}

// No seed() here, so the window map has no entry for the calling window. Reading treats that as an
// empty list, while each changing command reports an error and saves nothing.
TEST_F(SessionContextTest, AWindowWithoutStateListsNothingAndRefusesChanges) {
    auto listed = call("list_sessions");
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value, json::array());
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"rename_session", {{"sessionId", "a"}, {"name", "x"}}},
             {"reorder_sessions", {{"orderedIds", {"a"}}}},
             {"switch_session", {{"sessionId", "a"}}},
             {"switch_session", json::object()}}) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value, "Window not found") << name;
    }
    EXPECT_EQ(saves, 0);
}

TEST_F(SessionContextTest, ListingAnswersEachSessionsOpenTabsInListOrder) {
    seed();
    // Tabs are answered in the order of the open list, not of the records: {"b2", "gone", "b1"}
    // gives b2, b1, and the id without a record is dropped.
    with_main([](tolvane::WindowState& w) {
        // b: two records, one open id without a record, the second tab active.
        w.sessions[1].conversations = tabs({chat("b1", "First"), chat("b2", "Second")}, {"b2", "gone", "b1"}, "b1");
        // c1 has a record but no open tab, so the answer is an empty array with a null active id.
        // Listing does not open a new chat for such a session, as switching to it does.
        w.sessions[2].conversations = tabs({chat("c1")}, {}, std::nullopt);
        return 0;
    });
    auto answer = call("list_sessions");
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(answer.value.size(), 3u);
    const json& b = answer.value[1];
    EXPECT_EQ(answer.value[0]["name"], "Name of a");
    EXPECT_EQ(answer.value[0]["worktree_path"], (dir.path() / "worktree-a").string());
    EXPECT_EQ(b["id"], "b");
    ASSERT_EQ(b["conversations"].size(), 2u);
    EXPECT_EQ(b["conversations"][0]["id"], "b2");
    EXPECT_EQ(b["conversations"][1]["id"], "b1");
    EXPECT_EQ(b["active_conversation_id"], "b1");
    EXPECT_EQ(answer.value[2]["conversations"], json::array());
    EXPECT_TRUE(answer.value[2]["active_conversation_id"].is_null());
    EXPECT_EQ(saves, 0);
}

TEST_F(SessionContextTest, ListingAndSwitchingFillLastTurnsFromTheWorkspacesTranscripts) {
    write_transcript("b-chat", 3);
    seed();
    // Matches the single request written with seq 3 for b-chat. The other chats have no
    // transcript, and their answers leave the key out instead of setting it to null.
    const json last = {{"seq", 3}, {"outcome", "settled"}};
    auto listed = call("list_sessions");
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value[1]["conversations"][0]["last_turn"], last);
    EXPECT_FALSE(listed.value[0]["conversations"][0].contains("last_turn")) << "no transcript, no last turn";
    auto switched = call("switch_session", {{"sessionId", "b"}});
    ASSERT_TRUE(switched.ok) << switched.value;
    EXPECT_EQ(switched.value["conversations"][0]["last_turn"], last);

    // Without a workspace folder there is nowhere to look.
    seed(false);
    listed = call("list_sessions");
    EXPECT_FALSE(listed.value[1]["conversations"][0].contains("last_turn"));
}

TEST_F(SessionContextTest, SwitchingToASessionAnswersItsContextAndSaves) {
    seed();
    auto answer = call("switch_session", {{"sessionId", "b"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const std::string worktree = (dir.path() / "worktree-b").string();
    // The worktree path goes through json().dump() so that it is quoted and escaped properly
    // inside the literal.
    const std::string expected = R"({"folder":)" + json(worktree).dump() +
                                 R"(,"conversations":[{"id":"b-chat","title":"New chat","user_renamed":false,)"
                                 R"("setup":{},)"
                                 R"("session_id":null,"read_seq":0}],"active_conversation_id":"b-chat",)"
                                 R"("session_name":"Name of b","active_session_id":"b"})";
    // Comparing parsed JSON objects ignores key order, so this checks content alone. The dump
    // comparison further down is what pins the order.
    EXPECT_EQ(answer.value, json::parse(expected));
    EXPECT_EQ(active(), "b");
    EXPECT_EQ(saves, 1);

    // The record itself keeps the documented key order.
    auto again = sessions::switch_session(*app, MAIN, std::string("b"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(sessions::to_json(*again).dump(), expected);
    EXPECT_EQ(saves, 2);
}

TEST_F(SessionContextTest, SwitchingToTheFolderAnswersTheWindowsOwnTabs) {
    seed();
    with_main([](tolvane::WindowState& w) { return w.active_session_id = "a"; });
    // An explicit null and a missing sessionId both mean the folder. The second pass starts with
    // no active session and saves again, which makes two saves in all.
    for (json args : {json{{"sessionId", nullptr}}, json::object()}) {
        auto answer = call("switch_session", args);
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value["folder"], workspace.string());
        EXPECT_EQ(answer.value["active_conversation_id"], "home-chat");
        EXPECT_TRUE(answer.value["session_name"].is_null());
        EXPECT_TRUE(answer.value["active_session_id"].is_null());
        EXPECT_FALSE(answer.value.contains("replacement_error"));
        EXPECT_EQ(active(), std::nullopt);
    }
    EXPECT_EQ(saves, 2);
}

// Session a is active before each refused call and must still be active after it, so the checks
// have to come before any change to the window.
TEST_F(SessionContextTest, ARefusedSwitchKeepsTheActiveSessionAndSavesNothing) {
    struct Case {
        std::string why;
        bool with_folder;
        json args;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"worktree deleted", true, {{"sessionId", "b"}}, "Session directory no longer exists"},
             {"worktree is a file", true, {{"sessionId", "c"}}, "Session directory no longer exists"},
             {"unknown session", true, {{"sessionId", "x"}}, "Session not found"},
             {"folder without folder", false, {{"sessionId", nullptr}}, "No working directory set"}}) {
        // Recreates the worktree folders that the previous case removed, so the deletions below
        // must come after it.
        seed(c.with_folder);
        with_main([](tolvane::WindowState& w) { return w.active_session_id = "a"; });
        fs::remove_all(dir.path() / "worktree-b");
        fs::remove_all(dir.path() / "worktree-c");
        // The temporary stream closes at the end of this statement, so the file exists before the
        // command runs. A path that exists but is not a directory must be refused like a missing
        // one.
        std::ofstream(dir.path() / "worktree-c") << "not a folder";
        const int before = saves;
        auto answer = call("switch_session", c.args);
        EXPECT_FALSE(answer.ok) << c.why;
        EXPECT_EQ(answer.value, c.error) << c.why;
        EXPECT_EQ(active(), "a") << c.why;
        EXPECT_EQ(saves, before) << c.why;
        // The next seed() creates a folder at this path and would throw if the file were still
        // there.
        fs::remove(dir.path() / "worktree-c");
    }
}

TEST_F(SessionContextTest, ASwitchWithoutSessionsIsRefusedAsAnUnknownSession) {
    seed();
    // The window itself still exists, which is why the error concerns the session and not the
    // window, unlike in the test without any window state.
    with_main([](tolvane::WindowState& w) { return w.sessions.clear(), 0; });
    auto answer = call("switch_session", {{"sessionId", "a"}});
    EXPECT_EQ(answer.value, "Session not found");
}

TEST_F(SessionContextTest, SwitchingToASessionWithEveryTabClosedOpensANewChat) {
    seed();
    with_main([](tolvane::WindowState& w) {
        w.sessions[0].conversations = tabs({chat("closed", "Old")}, {}, std::nullopt);
        return 0;
    });
    auto answer = call("switch_session", {{"sessionId", "a"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(answer.value["conversations"].size(), 1u);
    const json& fresh = answer.value["conversations"][0];
    EXPECT_EQ(fresh["title"], "New chat");
    EXPECT_NE(fresh["id"], "closed");
    EXPECT_EQ(answer.value["active_conversation_id"], fresh["id"]);
    // The closed chat is neither reopened nor dropped: its record stays, a second one is added,
    // and the new id alone is open.
    with_main([&](tolvane::WindowState& w) {
        const auto& held = w.sessions[0].conversations;
        EXPECT_EQ(held.conversations.size(), 2u);
        EXPECT_EQ(held.open, std::vector<std::string>{fresh["id"].get<std::string>()});
        return 0;
    });
}

// Needs no fixture, since to_json works on the record alone. Absent optionals such as session_name
// are written as null, whereas replacement_error is left out entirely until it is set.
TEST(SessionContextJson, AReplacementErrorIsWrittenLastAndOnlyWhenPresent) {
    sessions::SessionContext context;
    context.folder = "/w";
    EXPECT_EQ(sessions::to_json(context).dump(),
              R"({"folder":"/w","conversations":[],"active_conversation_id":null,"session_name":null,)"
              R"("active_session_id":null})");
    context.replacement_error = "Could not create a session";
    EXPECT_EQ(sessions::to_json(context).dump(),
              R"({"folder":"/w","conversations":[],"active_conversation_id":null,"session_name":null,)"
              R"("active_session_id":null,"replacement_error":"Could not create a session"})");
}

// With s1 and s2, no active id or the unknown "gone" both settle on s2, the last in the list,
// while an existing s1 is kept. With no sessions, the result is the folder, and a stale id is
// cleared.
TEST_F(SessionContextTest, SettlingPicksTheLastSessionUnlessTheActiveOneExists) {
    struct Case {
        std::vector<std::string> sessions;
        std::optional<std::string> active;
        std::optional<std::string> settled;
    };
    for (const Case& c : std::vector<Case>{{{"s1", "s2"}, std::nullopt, "s2"},
                                           {{"s1", "s2"}, "gone", "s2"},
                                           {{"s1", "s2"}, "s1", "s1"},
                                           {{}, "gone", std::nullopt},
                                           {{}, std::nullopt, std::nullopt}}) {
        tolvane::WindowState w;
        w.conversations = tabs({chat("home")}, {"home"}, "home");
        for (const auto& id : c.sessions) w.sessions.push_back(tolvane::Session{.id = id});
        w.active_session_id = c.active;
        EXPECT_EQ(sessions::settle_active_context(w), c.settled);
        EXPECT_EQ(w.active_session_id, c.settled);
        // The settled holder always shows a tab: sessions here start with none.
        const auto& holder = w.active_conversations();
        ASSERT_EQ(holder.open.size(), 1u);
        EXPECT_EQ(holder.active_id, holder.open[0]);
        // The folder already has an open tab, so settling there must keep "home" and not start a
        // new chat.
        if (!c.settled) {
            EXPECT_EQ(holder.open[0], "home");
        }
    }
}

TEST_F(SessionContextTest, ForgettingTheActiveSessionShowsTheFolderAndAnotherKeepsIt) {
    seed();
    // A copy, so forget_session is tried on a window the app does not hold. The two calls below
    // build on each other, going from three sessions to two and then to one.
    auto w = with_main([](tolvane::WindowState& w) { return w; });
    w.active_session_id = "b";
    auto kept = sessions::forget_session(w, "c");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->active_session_id, "b");
    EXPECT_EQ(kept->session_name, "Name of b");
    EXPECT_EQ(w.sessions.size(), 2u);

    auto folder = sessions::forget_session(w, "b");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->active_session_id, std::nullopt);
    EXPECT_EQ(folder->folder, workspace.native());
    EXPECT_EQ(folder->active_conversation_id, "home-chat");
    EXPECT_EQ(w.active_session_id, std::nullopt);
    ASSERT_EQ(w.sessions.size(), 1u);
    EXPECT_EQ(w.sessions[0].id, "a");
    // forget_session does not save by itself, so a caller that wants the removal kept has to save.
    EXPECT_EQ(saves, 0);
}

// The session is removed before the folder context is entered, and the failure does not undo that.
// Two sessions remain, and the active id still names the removed one, so a caller must not assume
// that the id resolves after an error.
TEST_F(SessionContextTest, ForgettingWithoutAFolderFailsButTheSessionStaysRemoved) {
    seed(false);
    auto w = with_main([](tolvane::WindowState& w) { return w; });
    w.active_session_id = "a";
    auto forgotten = sessions::forget_session(w, "a");
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error(), "No working directory set");
    EXPECT_EQ(w.sessions.size(), 2u);
    EXPECT_EQ(w.session("a"), nullptr);
    EXPECT_EQ(w.active_session_id, "a");
}

TEST_F(SessionContextTest, EnteringAnUnknownSessionChangesNothing) {
    seed();
    auto w = with_main([](tolvane::WindowState& w) { return w; });
    w.active_session_id = "a";
    // Uses enter_context directly on a copy: the unknown id is rejected before active_session_id
    // is written, so a stays active.
    auto entered = sessions::enter_context(w, std::string("x"));
    ASSERT_FALSE(entered);
    EXPECT_EQ(entered.error(), "Session not found");
    EXPECT_EQ(w.active_session_id, "a");
}

}  // namespace context_test
}  // namespace
