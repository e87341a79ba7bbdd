// The tab commands through the dispatcher, with a recording window-list saver: which tabs each
// command works on, what it answers, that it saves exactly when something changed (and only once
// the window map's lock is free), and that closing a tab discards its staged drafts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "attachments/attachments.h"
#include "commands/commands.h"
#include "conversations/tabs.h"
#include "lib/app_state.h"
#include "lib/conversation_provider.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "private_folders/project_hash.h"
#include "support/command_call.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "workspaces/workspaces.h"

namespace {
namespace conversations_tabs_test {

namespace tabs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::CommandAnswer;
using testing_support::HookOverride;
using tolvane::Conversation;
using tolvane::ConversationSetup;
using tolvane::WindowState;

const std::string MAIN = "main";  // the window call_command calls from
// The escaped bytes E2 80 94 are the UTF-8 form of an em dash, spelled out so that the comparison
// does not depend on how the source file is encoded.
const std::string NO_SESSION = "No active session \xE2\x80\x94 call ensure_session_active before opening conversations";

Conversation chat(const std::string& id, const std::string& title = "New chat") {
    Conversation c;
    c.id = id;
    c.title = title;
    return c;
}

// Each add() makes its chat the active tab, so the last id in `chats` ends up active and all of
// them are open. The name and worktree path are derived from the id, which keeps sessions
// distinct.
tolvane::Session session(const std::string& id, const std::vector<std::string>& chats) {
    tolvane::Session s;
    s.id = id;
    s.name = id;
    s.worktree_path = "/work/" + id;
    for (const auto& c : chats) s.conversations.add(chat(c));
    return s;
}

// The fixture joins a real AppState and dispatcher with a replaced save step. No window exists
// until a test calls seed(); after that, commands run as if called from the main window, and the
// test compares the state in memory with what the saver saw.
class TabsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The account is set first, and a fatal failure in SetUp keeps the test body from running,
        // so no command runs without an account.
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        tolvane::managed::manage(app);
        conversations::register_commands(commands);
    }
    void TearDown() override {
        // The probes use the fixture and its AppState, so they must end before either goes away.
        // Destroying a thread that is still joinable would also end the whole process. No command
        // is running any more at this point, so a probe that had to wait for the lock can finish.
        for (auto& t : lock_probes) t.join();
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }

    // The recording saver: counts the saves and copies the window as the save sees it. A saver
    // called while the command still holds the window map's lock would wait for it; that shows as
    // a save made under the lock.
    void record_save() {
        // The promise is shared with the thread because the wait below may give up first. A probe
        // that gets the lock later can then still store its result without touching a dead local
        // variable.
        auto seen = std::make_shared<std::promise<std::optional<WindowState>>>();
        auto future = seen->get_future();
        // The look at the windows runs on another thread because the saver is called on the
        // command's own thread. If the command still held the lock, taking it here would block
        // that thread against itself and the test would hang.
        lock_probes.emplace_back([this, seen] {
            seen->set_value(app->windows.with([&](auto& windows) -> std::optional<WindowState> {
                auto it = windows.find(MAIN);
                if (it == windows.end()) return std::nullopt;
                return it->second;
            }));
        });
        std::lock_guard<std::mutex> lock(saves_mutex);
        // Ten seconds is far more than a free lock needs. When the time runs out, the save is
        // counted but no copy of the window is kept, since the probe has none to give yet.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ++saves_under_lock;
            return;
        }
        saved.push_back(future.get());
    }

    // Both kinds of save are added, so the total is the number of times the saver was called,
    // whether or not a copy of the window could be taken.
    std::size_t saves() {
        std::lock_guard<std::mutex> lock(saves_mutex);
        return saved.size() + saves_under_lock;
    }

    // This replaces the whole main window without going through a command, so it causes no save.
    // The recorded saves are not reset, which is why counts keep adding up in tests that seed more
    // than once.
    void seed(WindowState window) {
        app->windows.with([&](auto& windows) { windows[MAIN] = std::move(window); });
    }
    // `fn` runs under the window map's lock and its result is returned by value, so anything
    // needed later must be copied out and not kept as a reference. at() throws if the main window
    // was never seeded.
    template <class Fn>
    auto inspect(Fn fn) {
        return app->windows.with([&](auto& windows) { return fn(windows.at(MAIN)); });
    }
    CommandAnswer call(const std::string& name, json args) { return call_command(commands, name, std::move(args)); }

    // A window on a folder with its own tabs w1 (active), w2, and sessions s1 (a, b active, c
    // closed) and s2 (d); s1 is active.
    static WindowState window_with_sessions() {
        WindowState w;
        w.workspace_folder = fs::path("/tmp/tabs-folder");
        w.working_folder = w.workspace_folder;
        w.conversations.add(chat("w2"));
        w.conversations.add(chat("w1"));
        // The chats are added as a, c, b, which leaves b active. Closing c then removes a
        // background tab, so a, b stays open with b active, and c remains as a record without a
        // tab.
        auto s1 = session("s1", {"a", "c", "b"});
        (void)s1.conversations.close("c");
        w.sessions.push_back(s1);
        w.sessions.push_back(session("s2", {"d"}));
        w.active_session_id = "s1";
        return w;
    }

    // Declared first, so the home exists before the other members are built and goes away only
    // after they are gone.
    testing_support::TempHome home;
    std::shared_ptr<tolvane::AppState> app = std::make_shared<tolvane::AppState>();
    tolvane::Commands commands;
    std::mutex saves_mutex;
    // One entry for each save that could look at the windows, in order. An entry without a value
    // means there was no main window at that moment.
    std::vector<std::optional<WindowState>> saved;
    std::size_t saves_under_lock = 0;
    std::vector<std::thread> lock_probes;
    // Declared last on purpose: members are destroyed in reverse order, so the hook that captures
    // `this` goes before the mutex, the lists and the state that record_save() uses.
    HookOverride<void()> saver{persistence::save_windows, [this] { record_save(); }};
};

// ---- open_conversation --------------------------------------------------------------------------

TEST_F(TabsTest, OpenAddsANewTabToTheActiveSessionAndAnswersItsView) {
    seed(window_with_sessions());
    auto answer = call("open_conversation", json::object());
    ASSERT_TRUE(answer.ok) << answer.value;
    const std::string id = answer.value.at("id");
    EXPECT_EQ(id.size(), 36u);
    // The answer is a view and not the stored record: it always names user_renamed and session_id,
    // as false and null here, while the record's JSON leaves user_renamed out when it is false.
    // Comparing the whole object also catches extra keys.
    EXPECT_EQ(answer.value, (json{{"id", id},
                                  {"title", "New chat"},
                                  {"user_renamed", false},
                                  {"setup", json::object()},
                                  {"session_id", nullptr},
                                  {"read_seq", 0}}));
    inspect([&](WindowState& w) {
        // The new id goes to the end of the open tabs, after b, which was active. The closed c
        // does not come back into the list.
        EXPECT_EQ(w.sessions[0].conversations.open, (std::vector<std::string>{"a", "b", id}));
        EXPECT_EQ(w.sessions[0].conversations.active_id, id);
        return 0;
    });
    // The count is asserted before the first entry is read, because indexing an empty list of
    // saves would be undefined.
    ASSERT_EQ(saves(), 1u);
    ASSERT_TRUE(saved[0]);
    EXPECT_NE(saved[0]->conversation(id), nullptr) << "the save sees the new tab";
}

TEST_F(TabsTest, OpenWithAStaleActiveSessionUsesTheLastSessionAndSavesBothChanges) {
    auto w = window_with_sessions();
    // No session has this id, so the command has to choose another one. The window has s1 and s2,
    // and the last of them, s2, takes the new tab.
    w.active_session_id = "s-gone";
    seed(w);
    auto answer = call("open_conversation", {{"title", "Resumed"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["title"], "Resumed");
    // A title passed on opening does not count as the user's own name for the chat, so a generated
    // title may still replace it later.
    EXPECT_EQ(answer.value["user_renamed"], false);
    const std::string id = answer.value["id"];
    // The corrected active session and the new tab must be in one save. Two saves would let a
    // window be written that has only half of the change.
    ASSERT_EQ(saves(), 1u);
    ASSERT_TRUE(saved[0]);
    EXPECT_EQ(saved[0]->active_session_id, "s2");
    EXPECT_EQ(saved[0]->sessions[1].conversations.open, (std::vector<std::string>{"d", id}));
    EXPECT_EQ(saved[0]->sessions[1].conversations.active_id, id);
}

TEST_F(TabsTest, OpenInAWindowWithoutSessionsFailsAndClearsTheActiveSession) {
    // A stale id and no id at all must end the same way, as neither leads to a session that could
    // hold the tab.
    for (const std::optional<std::string>& active : {std::optional<std::string>("s-gone"), std::optional<std::string>()}) {
        WindowState w;
        w.conversations.add(chat("w1"));
        w.active_session_id = active;
        seed(w);
        auto answer = call("open_conversation", json::object());
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, NO_SESSION);
        inspect([](WindowState& w) {
            // The stale id is dropped even though the command fails. The window's own tab w1 is no
            // substitute for a session, so nothing is opened there.
            EXPECT_EQ(w.active_session_id, std::nullopt);
            EXPECT_EQ(w.conversations.open, (std::vector<std::string>{"w1"}));
            return 0;
        });
    }
    // Clearing the stale id alone is not worth a save, so after both rounds the count is still
    // zero.
    EXPECT_EQ(saves(), 0u);
}

TEST_F(TabsTest, OpenBindsAHarnessSessionUnderTheSetupsProvider) {
    // A null `setup` stands for a call that leaves the argument out; `provider` is the key the
    // session id must be stored under.
    struct Case {
        json setup;
        std::string provider;
        json setup_view;
    };
    // With no setup, or one that names no provider, the session is bound under "claude". Only the
    // third row names one, so its session goes under "gemini". The default is used for the binding
    // alone and does not appear in the setup that is answered.
    for (const auto& c : std::vector<Case>{{nullptr, "claude", json::object()},
                                           {json::object(), "claude", json::object()},
                                           {{{"provider", "gemini"}, {"model", "g-2"}}, "gemini",
                                            {{"provider", "gemini"}, {"model", "g-2"}}}}) {
        // Seeding again for every row gives each call the same window, so a tab or binding from an
        // earlier row cannot help a later one.
        seed(window_with_sessions());
        json args = {{"sessionId", "harness-1"}};
        if (!c.setup.is_null()) args["setup"] = c.setup;
        auto answer = call("open_conversation", args);
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value["session_id"], "harness-1") << c.provider;
        EXPECT_EQ(answer.value["setup"], c.setup_view);
        const std::string id = answer.value["id"];
        // The view shows only the session id. The provider it belongs to can be seen only in the
        // record, so the map is checked there, and it must hold this single entry.
        inspect([&](WindowState& w) {
            EXPECT_EQ(w.conversation(id)->provider_sessions,
                      (std::map<std::string, std::string>{{c.provider, "harness-1"}}));
            return 0;
        });
    }
}

TEST_F(TabsTest, OpenRefusesASetupOfTheWrongShapeBeforeChangingAnything) {
    seed(window_with_sessions());
    auto answer = call("open_conversation", {{"setup", {{"model", 1}}}});
    ASSERT_FALSE(answer.ok);
    // The reader's own message stands at the end, behind the names of the argument and the
    // command, so the caller can tell which part of the call was wrong.
    EXPECT_EQ(answer.value,
              "invalid args `setup` for command `open_conversation`: invalid type: integer `1`, expected a string");
    inspect([](WindowState& w) {
        // Still a and b alone: the arguments have to be read completely before a tab is added.
        EXPECT_EQ(w.sessions[0].conversations.open.size(), 2u);
        return 0;
    });
    EXPECT_EQ(saves(), 0u);
}

// ---- close_conversation and activate_conversation ----------------------------------------------

TEST_F(TabsTest, CloseAnswersTheNewActiveTabAndDiscardsTheDrafts) {
    std::vector<fs::path> discarded;
    // The hook notes the folder instead of deleting anything, which lets the test check the exact
    // path and how often a discard was asked for.
    HookOverride<void(const fs::path&)> discard{attachments::discard_pending,
                                                [&](const fs::path& folder) { discarded.push_back(folder); }};
    seed(window_with_sessions());
    auto active_closed = call("close_conversation", {{"conversationId", "b"}});
    ASSERT_TRUE(active_closed.ok) << active_closed.value;
    // b is the last of a, b, so there is no tab to its right and the one on its left becomes
    // active and is answered.
    EXPECT_EQ(active_closed.value, "a");
    // The drafts lie under the account's data folder, in a directory named by the hash of the
    // window's folder, then by the chat's id. A wrong part here would discard the drafts of
    // another chat or project.
    const fs::path expected = accounts::data_dir().value() / "workspaces" /
                              private_folders::project_hash_str("/tmp/tabs-folder") / "conversations" / "b" / "attachments";
    EXPECT_EQ(discarded, std::vector<fs::path>{expected});
    EXPECT_EQ(saves(), 1u);

    auto w = window_with_sessions();
    w.sessions[0].conversations.add(chat("e"));  // open a, b, e with e active
    seed(w);
    auto other_closed = call("close_conversation", {{"conversationId", "a"}});
    ASSERT_TRUE(other_closed.ok) << other_closed.value;
    // The active tab e is not affected by closing a, so the answer is null, which tells the caller
    // to stay where it is.
    EXPECT_EQ(other_closed.value, nullptr);
    inspect([](WindowState& w) {
        EXPECT_EQ(w.sessions[0].conversations.open, (std::vector<std::string>{"b", "e"}));
        EXPECT_EQ(w.sessions[0].conversations.active_id, "e");
        EXPECT_NE(w.sessions[0].conversations.find("a"), nullptr) << "the record stays";
        return 0;
    });
    EXPECT_EQ(saves(), 2u);
    // Drafts are discarded for a background tab too; the second entry belongs to the closing of a.
    // Both counts include the first close.
    EXPECT_EQ(discarded.size(), 2u);
}

TEST_F(TabsTest, CloseAndActivateRefuseWhatIsNotAnOpenTab) {
    struct Case {
        std::string command;
        std::string id;
        std::string error;
    };
    // Any discard at all fails the test, since a refused close must not cost the user the drafts
    // of a chat that is still there.
    HookOverride<void(const fs::path&)> discard{attachments::discard_pending,
                                                [](const fs::path&) { ADD_FAILURE() << "nothing closed"; }};
    auto single = window_with_sessions();
    single.active_session_id = "s2";  // one open tab: d
    // With a single open tab the count is checked before the id, so the unknown "zzz" gets the
    // same refusal as d itself.
    for (const auto& c : std::vector<Case>{{"close_conversation", "d", "Cannot close the last conversation"},
                                           {"close_conversation", "zzz", "Cannot close the last conversation"}}) {
        seed(single);
        auto answer = call(c.command, {{"conversationId", c.id}});
        ASSERT_FALSE(answer.ok) << c.id;
        EXPECT_EQ(answer.value, c.error);
    }
    // Tabs are looked up in the active session s1 only. c is closed there, d is open but in s2,
    // and w1 is open among the window's own tabs, so none of them can be closed or activated from
    // here.
    for (const auto& c : std::vector<Case>{{"close_conversation", "c", "Conversation not found"},
                                           {"close_conversation", "d", "Conversation not found"},
                                           {"activate_conversation", "c", "Conversation not found"},
                                           {"activate_conversation", "w1", "Conversation not found"}}) {
        seed(window_with_sessions());
        auto answer = call(c.command, {{"conversationId", c.id}});
        ASSERT_FALSE(answer.ok) << c.command << " " << c.id;
        EXPECT_EQ(answer.value, c.error);
        inspect([](WindowState& w) {
            EXPECT_EQ(w.sessions[0].conversations.open, (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(w.sessions[0].conversations.active_id, "b");
            return 0;
        });
    }
    EXPECT_EQ(saves(), 0u);
}

TEST_F(TabsTest, WithoutAnActiveSessionCloseAndActivateWorkOnTheWindowsOwnTabs) {
    // For closing and activating, an id that matches no session is treated like no active session
    // at all: both commands turn to the window's own tabs. Opening differs, as it falls back to
    // the last session.
    for (const std::optional<std::string>& active : {std::optional<std::string>(), std::optional<std::string>("gone")}) {
        auto w = window_with_sessions();
        w.active_session_id = active;
        seed(w);
        auto activated = call("activate_conversation", {{"conversationId", "w2"}});
        ASSERT_TRUE(activated.ok) << activated.value;
        EXPECT_EQ(activated.value, nullptr);
        auto closed = call("close_conversation", {{"conversationId", "w2"}});
        ASSERT_TRUE(closed.ok) << closed.value;
        // The open tabs are w2, w1 with w2 active. Closing w2 at index 0 moves w1 into its place,
        // so w1 is the answer.
        EXPECT_EQ(closed.value, "w1");
        inspect([&](WindowState& w) {
            EXPECT_EQ(w.conversations.open, std::vector<std::string>{"w1"});
            EXPECT_EQ(w.active_session_id, active) << "never changed by close or activate";
            return 0;
        });
    }
    // Two rounds with one activation and one close each make four saves.
    EXPECT_EQ(saves(), 4u);
}

TEST_F(TabsTest, ActivatingTheActiveTabStillSaves) {
    seed(window_with_sessions());
    // b is active already, yet the save happens. This is unlike an equal setup or a lower read
    // mark, which save nothing.
    auto answer = call("activate_conversation", {{"conversationId", "b"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(saves(), 1u);
    ASSERT_TRUE(call("activate_conversation", {{"conversationId", "a"}}).ok);
    // The answer of an activation is null, so the new active tab has to be read from the state.
    EXPECT_EQ(inspect([](WindowState& w) { return w.sessions[0].conversations.active_id; }), "a");
    EXPECT_EQ(saves(), 2u);
}

TEST_F(TabsTest, DraftsStayWhenTheirFolderCannotBeFoundAndTheCloseStillSucceeds) {
    testing_support::LogCapture logs;
    bool discarded = false;
    HookOverride<void(const fs::path&)> discard{attachments::discard_pending,
                                                [&](const fs::path&) { discarded = true; }};
    // The folder lookup is made to fail while the rest of the command stays real. Clearing drafts
    // is an extra step after the close, so its failure may only be logged and must not turn into
    // the command's answer.
    HookOverride<tolvane::Result<fs::path>(const fs::path&, const std::string&, const std::string&)> dir{
        attachments::attachments_dir,
        [](const fs::path&, const std::string&, const std::string&) -> tolvane::Result<fs::path> {
            return tolvane::fail("invalid conversation id or project hash");
        }};
    seed(window_with_sessions());
    auto answer = call("close_conversation", {{"conversationId", "b"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "a");
    // Without a known folder nothing may be discarded, since there is no path that is certain to
    // belong to this chat.
    EXPECT_FALSE(discarded);
    EXPECT_TRUE(logs.contains("[attachments] closed conversation's drafts kept: invalid conversation id or project hash"));
    // The failed lookup neither prevents the save of the closed tab nor causes a second one.
    EXPECT_EQ(saves(), 1u);

    // A window without a folder has no drafts to look for.
    auto w = window_with_sessions();
    w.workspace_folder.reset();
    seed(w);
    ASSERT_TRUE(call("close_conversation", {{"conversationId", "b"}}).ok);
    EXPECT_FALSE(discarded);
}

// ---- rename_conversation ------------------------------------------------------------------------

TEST_F(TabsTest, GeneratedTitlesNeverReplaceTheUsersTitle) {
    seed(window_with_sessions());
    // The steps run on one window and build on each other, and `saves` is the running total. A
    // generated title is taken while the user has not named the chat. Without fromAuto the rename
    // counts as the user's, keeps its spaces and sets the flag. The next generated title is then
    // ignored but still succeeds, so the total stays at 2. An empty title from the user is
    // accepted as it is.
    struct Step {
        json args;
        std::string title;
        bool user_renamed;
        std::size_t saves;
    };
    // The closed conversation c of s1 is found too: renames search every record.
    const std::vector<Step> steps = {
        {{{"conversationId", "c"}, {"title", "Auto one"}, {"fromAuto", true}}, "Auto one", false, 1},
        {{{"conversationId", "c"}, {"title", "  Mine  "}}, "  Mine  ", true, 2},
        {{{"conversationId", "c"}, {"title", "Auto two"}, {"fromAuto", true}}, "  Mine  ", true, 2},
        {{{"conversationId", "c"}, {"title", ""}, {"fromAuto", false}}, "", true, 3},
    };
    for (const auto& s : steps) {
        auto answer = call("rename_conversation", s.args);
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, nullptr);
        // Both values are copied into a pair while the lock is held; a pointer to the record would
        // not be protected after inspect() returns.
        auto [title, renamed] = inspect([](WindowState& w) {
            return std::pair{w.conversation("c")->title, w.conversation("c")->user_renamed};
        });
        EXPECT_EQ(title, s.title) << s.args;
        EXPECT_EQ(renamed, s.user_renamed) << s.args;
        EXPECT_EQ(saves(), s.saves) << s.args;
    }
    auto missing = call("rename_conversation", {{"conversationId", "zzz"}, {"title", "T"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Conversation not found");
    // An unknown id is an error here and not a silent success, and it leaves the total at three.
    EXPECT_EQ(saves(), 3u);
}

// ---- set_conversation_setup ---------------------------------------------------------------------

TEST_F(TabsTest, SetupReplacesTheWholeSetupAndSavesOnlyOnAChange) {
    seed(window_with_sessions());
    // The sandbox flag is stored as false and not left out, so comparing setups has to tell a
    // chosen false from an absent value.
    const json full = {{"provider", "claude"}, {"model", "A"}, {"effort", "E"}, {"sandbox_enabled", false}};
    ASSERT_TRUE(call("set_conversation_setup", {{"conversationId", "a"}, {"setup", full}}).ok);
    EXPECT_EQ(saves(), 1u);
    auto same = call("set_conversation_setup", {{"conversationId", "a"}, {"setup", full}});
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.value, nullptr);
    EXPECT_EQ(saves(), 1u) << "an equal setup is no change";

    // A setup without provider replaces the conversation's but leaves the remembered ones alone.
    ASSERT_TRUE(call("set_conversation_setup", {{"conversationId", "a"}, {"setup", {{"model", "X"}}}}).ok);
    EXPECT_EQ(saves(), 2u);
    inspect([](WindowState& w) {
        // Effort and sandbox flag were set before and are now absent: the new setup is stored as a
        // whole and not merged field by field into the old one.
        EXPECT_EQ(w.conversation("a")->setup, (ConversationSetup{std::nullopt, "X", std::nullopt, std::nullopt, std::nullopt}));
        // The remembered setups are kept by provider. The last call named none, so there is no
        // entry to update, and claude's still holds model A from the first call.
        EXPECT_EQ(w.last_setup.size(), 1u);
        EXPECT_EQ(w.last_setup.at("claude").model, "A");
        return 0;
    });

    // Unknown conversations change nothing and do not fail.
    auto missing = call("set_conversation_setup", {{"conversationId", "zzz"}, {"setup", full}});
    ASSERT_TRUE(missing.ok);
    EXPECT_EQ(missing.value, nullptr);
    EXPECT_EQ(saves(), 2u);

    auto bad = call("set_conversation_setup", {{"conversationId", "a"}, {"setup", {{"sandbox_enabled", "yes"}}}});
    ASSERT_FALSE(bad.ok);
    // The setup has to be passed even though each of its fields is optional. Taking a missing one
    // for an empty setup would wipe the conversation's choices.
    auto absent = call("set_conversation_setup", {{"conversationId", "a"}});
    ASSERT_FALSE(absent.ok);
    EXPECT_EQ(absent.value, "command set_conversation_setup missing required key setup");
    EXPECT_EQ(saves(), 2u);
}

TEST_F(TabsTest, TheRememberedSetupKeepsEarlierChoicesOfFieldsLeftOut) {
    seed(window_with_sessions());
    // This first call gives the remembered claude entry the model A and the effort E, which the
    // following calls build on.
    ASSERT_TRUE(call("set_conversation_setup",
                     {{"conversationId", "a"}, {"setup", {{"provider", "claude"}, {"model", "A"}, {"effort", "E"}}}})
                    .ok);
    // d belongs to s2, which is not the active session. Setups can be set for any conversation of
    // the window, and what is remembered is shared between them.
    ASSERT_TRUE(call("set_conversation_setup",
                     {{"conversationId", "d"}, {"setup", {{"provider", "claude"}, {"model", "B"}}}})
                    .ok);
    ASSERT_TRUE(call("set_conversation_setup",
                     {{"conversationId", "w1"}, {"setup", {{"provider", "openai"}, {"sandbox_enabled", true}}}})
                    .ok);
    // The remembered claude setup is a merge: the second call brought model B and no effort, so B
    // replaces A and E stays. The conversation d itself gets only what was passed and has no
    // effort. The openai entry is built separately and takes nothing from claude.
    inspect([](WindowState& w) {
        EXPECT_EQ(w.last_setup.at("claude"), (ConversationSetup{"claude", "B", "E", std::nullopt, std::nullopt}));
        EXPECT_EQ(w.last_setup.at("openai"), (ConversationSetup{"openai", std::nullopt, std::nullopt, std::nullopt, true}));
        EXPECT_EQ(w.conversation("d")->setup, (ConversationSetup{"claude", "B", std::nullopt, std::nullopt, std::nullopt}));
        return 0;
    });
    EXPECT_EQ(saves(), 3u);
}

// ---- mark_read ----------------------------------------------------------------------------------

TEST_F(TabsTest, TheReadMarkOnlyMovesForward) {
    seed(window_with_sessions());
    // `read_after` is not checked for the unknown conversation, which has no record to read it
    // from; `saves` is the total so far.
    struct Step {
        std::string id;
        std::uint64_t seq;
        std::uint64_t read_after;
        std::size_t saves;
    };
    // The mark starts at 0. 5 raises it and saves, while 3 and a second 5 are answered as done but
    // change nothing, so the total stays at 1. 6 and the largest 64-bit value each raise it again.
    // The unknown "zzz" succeeds without a save, so a late call for a removed chat does no harm.
    for (const auto& s : std::vector<Step>{{"d", 5, 5, 1},
                                           {"d", 3, 5, 1},
                                           {"d", 5, 5, 1},
                                           {"d", 6, 6, 2},
                                           {"d", UINT64_MAX, UINT64_MAX, 3},
                                           {"zzz", 9, 0, 3}}) {
        auto answer = call("mark_read", {{"conversationId", s.id}, {"seq", s.seq}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, nullptr);
        EXPECT_EQ(saves(), s.saves) << s.id << " " << s.seq;
        if (s.id != "zzz") {
            EXPECT_EQ(inspect([&](WindowState& w) { return w.conversation(s.id)->read_seq; }), s.read_after);
        }
    }
    ASSERT_TRUE(saved.back());
    EXPECT_EQ(saved.back()->conversation("d")->read_seq, UINT64_MAX) << "the save sees the raised mark";
    // A negative number must be refused when the arguments are read. Converted to an unsigned
    // type, -1 would become the largest value and mark everything as read.
    auto negative = call("mark_read", {{"conversationId", "d"}, {"seq", -1}});
    ASSERT_FALSE(negative.ok);
    EXPECT_EQ(saves(), 3u);
}

// ---- the calling window -------------------------------------------------------------------------

TEST_F(TabsTest, EveryCommandFailsForAWindowWithoutState) {
    // Some window does exist, only not the calling one. A command must find its window by the
    // caller's label and may not fall back to whichever is there.
    app->windows.with([](auto& windows) { windows["other"] = WindowState{}; });
    const std::vector<std::pair<std::string, json>> calls = {
        {"open_conversation", json::object()},
        {"close_conversation", {{"conversationId", "a"}}},
        {"activate_conversation", {{"conversationId", "a"}}},
        {"rename_conversation", {{"conversationId", "a"}, {"title", "T"}}},
        {"set_conversation_setup", {{"conversationId", "a"}, {"setup", json::object()}}},
        {"mark_read", {{"conversationId", "a"}, {"seq", 1}}},
    };
    // The calls are all well formed, so the error can only come from the missing window. That
    // holds also for set_conversation_setup and mark_read, which accept an unknown conversation
    // silently but not an unknown window.
    for (const auto& [name, args] : calls) {
        auto answer = call(name, args);
        ASSERT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value, "Window not found") << name;
    }
    EXPECT_EQ(saves(), 0u);
}

// ---- look-ups -----------------------------------------------------------------------------------

TEST_F(TabsTest, ProviderAndModelLookUps) {
    auto w = window_with_sessions();
    // Only b has a provider and w1 has just a model, so the rows below can tell the default
    // provider from a stored one.
    w.sessions[0].conversations.find("b")->setup = {"openai", "o-3", std::nullopt, std::nullopt, std::nullopt};
    w.conversations.find("w1")->setup.model = "m-1";
    seed(w);
    struct Case {
        std::string label;
        std::optional<std::string> id;
        std::string provider;
        std::optional<std::string> model;
    };
    // Without an id the active tab of the active session is used. An id is searched in the whole
    // window, so w1 is found although s1 is active. Where there is no stored value, no such chat
    // or no such window, the provider is "claude" and the model is empty; none of these is an
    // error.
    for (const auto& c : std::vector<Case>{{MAIN, std::nullopt, "openai", "o-3"},  // s1's active tab b
                                           {MAIN, "b", "openai", "o-3"},
                                           {MAIN, "w1", "claude", "m-1"},
                                           {MAIN, "a", "claude", std::nullopt},
                                           {MAIN, "zzz", "claude", std::nullopt},
                                           {"nowhere", "b", "claude", std::nullopt}}) {
        EXPECT_EQ(tolvane::conversation_provider(app->windows, c.label, c.id), c.provider) << c.id.value_or("-");
        EXPECT_EQ(tolvane::conversation_model(app->windows, c.label, c.id), c.model) << c.id.value_or("-");
    }
    // With no active session, a look-up without an id moves on to the window's own active tab, w1,
    // whose model is m-1.
    app->windows.with([](auto& windows) { windows.at(MAIN).active_session_id.reset(); });
    EXPECT_EQ(tolvane::conversation_model(app->windows, MAIN, std::nullopt), "m-1");  // own active w1
}

// ---- a change the save could not write ---------------------------------------------------------

// What a window shows of its tabs, as one text: every list of conversations (records with their
// title, name flag, setup and read mark; open tabs; active tab), the active session and the
// remembered setups.
std::string shown(const WindowState& w) {
    // The same description is used for the window's own tabs and for every session, so a change in
    // any of these lists makes the texts differ.
    const auto lists = [](const tolvane::Conversations& c) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        nlohmann::ordered_json records = nlohmann::ordered_json::array();
        for (const auto& conversation : c.conversations) records.push_back(tolvane::conversation_to_json(conversation));
        out["records"] = records;
        tolvane::write_conversations(c, out);
        return out;
    };
    nlohmann::ordered_json out = {{"own", lists(w.conversations)}};
    // The session id is part of the key, so a tab that ended up in the wrong session shows as a
    // difference.
    for (const auto& session : w.sessions) out["session " + session.id] = lists(session.conversations);
    out["active_session_id"] = w.active_session_id ? nlohmann::ordered_json(*w.active_session_id) : nullptr;
    for (const auto& [provider, setup] : w.last_setup) out["last_setup"][provider] = tolvane::setup_to_json(setup);
    return out.dump();
}

// On a full disk the save answers what it could not write. A command whose own change is among it
// answers the reason, takes the change back (the window shows what it showed before, and the core
// agrees) and saves again; a failure elsewhere (another folder, the window list, or the record
// when the change lives in the chat's own file) leaves the change and its answer alone.
TEST_F(TabsTest, AChangeTheSaveCouldNotWriteIsTakenBackAndAnswered) {
    // This must equal the folder set by window_with_sessions(). The report is keyed by folder, and
    // a failure under another key does not concern this window.
    constexpr const char* FOLDER = "/tmp/tabs-folder";
    constexpr const char* FULL = "write tmp: No space left on device";
    // This picks the part of the save report that is filled in: the folder's own record, the
    // entries of single chats, the record of some other folder, or the list of windows.
    enum class Fails { record, files, other_folder, window_list };
    // Tabs are checked against the folder's record, names and read marks against the chat's entry,
    // and a new chat or a setup with a provider against either. The same rename of a therefore
    // fails when the chats cannot be written but succeeds when only the record fails.
    const struct {
        const char* command;
        json args;
        Fails fails;
        const char* answer;  // empty: the command succeeds
    } cases[] = {
        {"open_conversation", json::object(), Fails::record, "Couldn't save the new chat"},
        {"open_conversation", json::object(), Fails::files, "Couldn't save the new chat"},
        {"close_conversation", {{"conversationId", "a"}}, Fails::record, "Couldn't save the closed tab"},
        {"activate_conversation", {{"conversationId", "a"}}, Fails::record, "Couldn't save the tab you chose"},
        {"rename_conversation", {{"conversationId", "a"}, {"title", "Plans"}}, Fails::files,
         "Couldn't save the chat's new name"},
        {"set_conversation_setup", {{"conversationId", "a"}, {"setup", {{"provider", "openai"}, {"model", "o-3"}}}},
         Fails::files, "Couldn't save the chat's settings"},
        {"set_conversation_setup", {{"conversationId", "a"}, {"setup", {{"provider", "openai"}}}}, Fails::record,
         "Couldn't save the chat's settings"},
        {"mark_read", {{"conversationId", "a"}, {"seq", 7}}, Fails::files, "Couldn't save how far you have read"},
        {"rename_conversation", {{"conversationId", "a"}, {"title", "Plans"}}, Fails::record, ""},
        {"mark_read", {{"conversationId", "a"}, {"seq", 7}}, Fails::other_folder, ""},
        {"open_conversation", json::object(), Fails::window_list, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        seed(window_with_sessions());
        // inspect() hands out a copy of the window, so the text is made outside the lock and
        // describes the state before the command.
        const std::string before = shown(inspect([](WindowState& w) { return w; }));
        std::vector<std::string> seen_by_saves;
        // This hook takes the place of the fixture's saver for one case, so the saves are counted
        // in seen_by_saves and not by saves().
        HookOverride<persistence::SaveReport()> failing{persistence::save_windows, [&] {
            // The window is copied under the lock and the lock is released again before the report
            // is built, which works only because the command no longer holds it while saving.
            auto window = app->windows.with([](auto& windows) { return windows.at(MAIN); });
            seen_by_saves.push_back(shown(window));
            persistence::SaveReport report;
            if (seen_by_saves.size() > 1) return report;  // the save after the take-back writes
            switch (c.fails) {
                case Fails::record: report.records[FOLDER] = FULL; break;
                case Fails::files:
                    // Every record of all three lists is reported, because the id of a chat just
                    // opened is not known beforehand. The report thus also names chats the command
                    // never touched, which must not change the outcome.
                    for (const auto* lists : {&window.conversations, &window.sessions[0].conversations,
                                              &window.sessions[1].conversations})
                        for (const auto& conversation : lists->conversations)
                            report.conversations[FOLDER][conversation.id] = FULL;
                    break;
                case Fails::other_folder: report.records["/tmp/elsewhere"] = FULL; break;
                case Fails::window_list: report.window_list = FULL; break;
            }
            return report;
        }};
        auto answer = call(c.command, c.args);
        const std::string after = shown(inspect([](WindowState& w) { return w; }));
        ASSERT_FALSE(seen_by_saves.empty());
        // If the first save saw no change, the later comparison with `before` would hold even
        // without anything being taken back.
        EXPECT_NE(seen_by_saves[0], before) << "the first save sees the change";
        if (*c.answer) {
            ASSERT_FALSE(answer.ok) << answer.value;
            // The answer carries only the system's part of the reason; the "write tmp: " in front
            // of it is dropped before the text reaches the user.
            EXPECT_EQ(answer.value, std::string(c.answer) +
                                        ": No space left on device. Your change was not kept \xE2\x80\x94 free some "
                                        "space and try again.");
            EXPECT_EQ(after, before) << "the window is as it was before the command";
            // The first save may have written parts of the change elsewhere, so the restored state
            // has to be saved once more.
            ASSERT_EQ(seen_by_saves.size(), 2u) << "the window is saved again as it was";
            EXPECT_EQ(seen_by_saves[1], before);
        } else {
            EXPECT_TRUE(answer.ok) << answer.value;
            EXPECT_NE(after, before);
            // When the change stands there is nothing to correct, so a second save would be a sign
            // of a needless take-back.
            EXPECT_EQ(seen_by_saves.size(), 1u);
        }
    }
}

// What the take-back puts back is what the failed command changed, nothing else: another command
// answered as done, or a turn binding its harness session and counting its query, while the failed
// command's save ran (it runs without the window map's lock) keeps its change.
TEST_F(TabsTest, TheTakeBackKeepsWhatOthersChangedMeanwhile) {
    constexpr const char* FOLDER = "/tmp/tabs-folder";
    seed(window_with_sessions());
    // The count covers the nested commands as well, since they call the same hook while the first
    // save is still running.
    std::size_t saves_seen = 0;
    HookOverride<persistence::SaveReport()> failing{persistence::save_windows, [&] {
        persistence::SaveReport report;
        // Only the save of open_conversation, the first one, fails. The nested rename and
        // activation come in as the second and third, get an empty report and so are answered as
        // done. The early return also stops them from starting further nested calls.
        if (++saves_seen > 1) return report;
        // Meanwhile: a rename and a tab choice answered as done, and a turn in chat "a".
        EXPECT_TRUE(call("rename_conversation", {{"conversationId", "b"}, {"title", "Plans"}}).ok);
        // The open has already made its new chat active, so this moves the choice from the new
        // chat to a. Before the command the active tab was b, which makes the three possible
        // outcomes distinguishable.
        EXPECT_TRUE(call("activate_conversation", {{"conversationId", "a"}}).ok);
        // The turn is imitated by changing the state directly, without a command or a save, so the
        // take-back cannot learn of it from a command's answer.
        app->windows.with([](auto& windows) {
            auto* a = windows.at(MAIN).sessions[0].conversations.find("a");
            a->bind_session("claude", "harness-1");
            ++a->query_count;
        });
        report.records[FOLDER] = "write tmp: No space left on device";
        return report;
    }};
    auto answer = call("open_conversation", json::object());
    ASSERT_FALSE(answer.ok) << answer.value;
    // The lambda returns nothing because the ASSERT macros inside it end the function with a plain
    // return, which does not compile in one that returns a value.
    inspect([](WindowState& w) {
        const auto& tabs = w.sessions[0].conversations;
        EXPECT_EQ(tabs.open, (std::vector<std::string>{"a", "b"})) << "the new chat is gone";
        // a, b and the closed c remain. The new chat's record must be removed too; closing its tab
        // alone would leave a fourth record behind.
        EXPECT_EQ(tabs.conversations.size(), 3u);
        // Restoring the old active tab blindly would give b. The earlier choice may be put back
        // only while the active tab is still the one the failed command set.
        EXPECT_EQ(tabs.active_id, "a") << "the tab chosen meanwhile stays chosen";
        ASSERT_NE(tabs.find("b"), nullptr);
        EXPECT_EQ(tabs.find("b")->title, "Plans");
        EXPECT_TRUE(tabs.find("b")->user_renamed);
        ASSERT_NE(tabs.find("a"), nullptr);
        // Restoring a copy of the whole list taken before the command would lose this binding and
        // the count below, so the take-back has to work on the new chat alone.
        EXPECT_EQ(tabs.find("a")->provider_sessions, (std::map<std::string, std::string>{{"claude", "harness-1"}}));
        EXPECT_EQ(tabs.find("a")->query_count, 1u);
        EXPECT_EQ(w.active_session_id, "s1");
    });
}

TEST(DiskReason, TheSystemsTextEndsTheStoresError) {
    // What comes before the colon names the step or path that failed and is cut off, which leaves
    // the part a user can act on.
    EXPECT_EQ(persistence::disk_reason("write tmp: No space left on device"), "No space left on device");
    EXPECT_EQ(persistence::disk_reason("create /x/conversations: Permission denied"), "Permission denied");
    // This text has no colon followed by a space, so there is nothing to cut and it is returned
    // whole, path included.
    EXPECT_EQ(persistence::disk_reason("/x/workspace.json is from a newer build; this build does not write it"),
              "/x/workspace.json is from a newer build; this build does not write it");
    // The raw error can be passed in, because the reason is shortened on the way: "rename: " is
    // gone from the result. The first argument is placed after "Couldn't save" and therefore has
    // to be a phrase that fits there.
    EXPECT_EQ(persistence::not_kept_text("the new chat", "rename: Disk quota exceeded"),
              "Couldn't save the new chat: Disk quota exceeded. Your change was not kept \xE2\x80\x94 free some space "
              "and try again.");
}

}  // namespace tabs_test

}  // namespace conversations_tabs_test
}  // namespace
