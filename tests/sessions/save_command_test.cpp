// `save_session` through the real dispatcher, with a window seeded in the application state, on
// real repositories: the lookups' tagged failures and the argument check; a Save that keeps the
// session ends the chats it had when it began (their titles go to the resume titles) and keeps a
// chat opened meanwhile; a closing Save leaves the session; a text conflict answers the list and
// changes nothing; a fold-back that fails after publishing still answers a context; and the check
// before the folder write refuses every case where the write would lose a file no snapshot holds.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "activity_capture/record_save.h"
#include "auth/session.h"
#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "commands/commands.h"
#include "conversation_files/conversation_files.h"
#include "fakes/fake_idp.h"
#include "fakes/memory_secret_store.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "runtime/git.h"
#include "sessions/context.h"
#include "sessions/folder_write.h"
#include "sessions/save.h"
#include "support/build_paths.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"

namespace {
namespace save_command_test {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::visible_state;
using nlohmann::json;
using Files = std::map<std::string, std::string>;

constexpr const char* SAVE_TAG = "[rs:sessions::save_session] ";
constexpr const char* INNER_TAG = "[rs:sessions::save_session_inner] ";
constexpr std::uintmax_t TWELVE_MIB = 12u * 1024u * 1024u;

tolvane::Conversation titled_chat(const std::string& id, const std::string& title, const std::string& harness_id) {
    tolvane::Conversation chat = tolvane::Conversation::create();
    chat.id = id;
    chat.title = title;
    chat.provider_sessions["claude"] = harness_id;
    return chat;
}

// A folder snapshotted onto `main` with `files`, one session "Fix" forked from it with one open
// chat, and the window "main" showing it.
class SaveBench {
public:
    ~SaveBench() { runtime::store_resolved_git(std::nullopt); }

    void start(const Files& files) {
        for (const auto& [path, content] : files) testing_support::write_file(ws.folder() / path, content);
        snapshot();
        worktree = ws.add_session("x-abc123");
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        sessions::register_commands(commands);
        conversation_files::register_commands(commands);

        tolvane::Session session;
        session.id = worktree.filename().string();
        session.name = "Fix";
        session.branch = "session/x-abc123";
        session.worktree_path = worktree.string();
        session.fork_point = ws.main_tip();
        session.conversations.add(titled_chat("chat-before", "Fix the login", "harness-1"));
        session_id = session.id;
        tolvane::WindowState window;
        window.workspace_folder = ws.folder();
        window.working_folder = ws.folder();
        window.sessions.push_back(std::move(session));
        window.active_session_id = session_id;
        app().windows.lock()->insert_or_assign("main", std::move(window));
    }
    static tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }

    void snapshot() const {
        checkpoint::CancelFlag never{false};
        auto snapped = checkpoint::snapshot_folder_to_main(
            ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, checkpoint::SnapshotScope{},
            "Sync folder state", never, [](std::uint64_t, std::optional<std::uint64_t>) {});
        ASSERT_TRUE(snapped.ok()) << snapped.error();
    }

    testing_support::CommandAnswer save(json args) {
        return testing_support::call_command(commands, "save_session", std::move(args));
    }
    testing_support::CommandAnswer save(bool delete_session = false) {
        return save(json{{"sessionId", session_id}, {"deleteSession", delete_session}});
    }

    // The session's open tab ids and record ids, read from the window.
    std::pair<std::vector<std::string>, std::vector<std::string>> session_chats() {
        auto windows = app().windows.lock();
        const tolvane::Session* session = windows->at("main").session(session_id);
        if (!session) return {};
        std::vector<std::string> records;
        for (const auto& c : session->conversations.conversations) records.push_back(c.id);
        return {session->conversations.open, records};
    }

    // Nothing was published: `main` names no merge commit, no publishing ref is left.
    void expect_nothing_published() const {
        EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "Sync folder state");
        EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%P", "refs/heads/main"}).find(' '), std::string::npos);
        EXPECT_EQ(ws.git_dir({"for-each-ref", "refs/tolvane/publishing"}), "");
    }

    checkpoint_fixture::Workspace ws;
    fs::path worktree;
    std::string session_id;
    tolvane::Commands commands;
    std::atomic<int> window_saves{0};
    testing_support::HookOverride<void()> saver{persistence::save_windows, [this] { ++window_saves; }};
};

class SaveCommandTest : public ::testing::Test, public SaveBench {};

// What Save recording was handed.
struct RecordedSave {
    std::string gitdir, folder, base, published;
    activity_capture::SaveContext context;
};

// Counts the Saves handed to Save recording while it lives.
class SaveRecordingSpy {
public:
    std::vector<RecordedSave> saves() {
        std::lock_guard<std::mutex> hold(mutex_);
        return saves_;
    }

private:
    std::mutex mutex_;
    std::vector<RecordedSave> saves_;
    testing_support::HookOverride<void(const fs::path&, const std::string&, const std::string&, const std::string&,
                                       const activity_capture::SaveContext&)>
        spy_{activity_capture::spawn_record_save,
             [this](const fs::path& gitdir, const std::string& folder, const std::string& base,
                    const std::string& published, const activity_capture::SaveContext& context) {
                 std::lock_guard<std::mutex> hold(mutex_);
                 saves_.push_back({gitdir.string(), folder, base, published, context});
             }};
};

TEST_F(SaveCommandTest, LookupsAndArgumentsFailBeforeTheSaveRuns) {
    start({{"a.txt", "one"}});
    testing_support::write_file(worktree / "a.txt", "two");
    const std::string main_before = ws.main_tip();
    struct Case {
        const char* what;
        json args;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"an unknown session", json{{"sessionId", "session-nope"}}, std::string(INNER_TAG) + "Session not found"},
        {"a flag that is no boolean", json{{"sessionId", session_id}, {"deleteSession", "yes"}},
         "invalid args `deleteSession`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = save(c.args);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value.get<std::string>().substr(0, c.answer.size()), c.answer);
    }
    // A window without a folder, and no window at all.
    app().windows.lock()->at("main").workspace_folder.reset();
    auto no_folder = save(json{{"sessionId", session_id}});
    EXPECT_EQ(no_folder.value, json(std::string(INNER_TAG) + "No working directory"));
    app().windows.lock()->erase("main");
    auto no_window = save(json{{"sessionId", session_id}});
    EXPECT_EQ(no_window.value, json(std::string(INNER_TAG) + "Window not found"));

    EXPECT_EQ(ws.main_tip(), main_before);
    EXPECT_EQ(window_saves.load(), 0);
}

// The chats the session had when the Save began end (their titles are remembered); a chat opened
// while the Save ran stays; the answer is the session's context, its last turns read.
TEST_F(SaveCommandTest, ASaveThatKeepsTheSessionEndsTheChatsItHadWhenItBegan) {
    start({{"a.txt", "one"}});
    testing_support::write_file(worktree / "a.txt", "two");
    testing_support::HookOverride<void(const sessions::integrity::SessionTarget&)> open_during_save(
        sessions::after_save_snapshot, [this](const sessions::integrity::SessionTarget&) {
            auto windows = app().windows.lock();
            windows->at("main")
                .session(session_id)
                ->conversations.add(titled_chat("chat-during", "Opened while saving", "harness-2"));
        });

    const auto answer = save(json{{"sessionId", session_id}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(testing_support::read_file(ws.folder() / "a.txt"), "two");

    EXPECT_EQ(answer.value["session_deleted"], json(false));
    EXPECT_EQ(answer.value["conflict"], json(nullptr));
    EXPECT_EQ(answer.value["kept_session_side"], json::array());
    const json& context = answer.value["context"];
    EXPECT_EQ(context["folder"], json(worktree.string()));
    EXPECT_EQ(context["active_session_id"], json(session_id));
    EXPECT_EQ(context["session_name"], json("Fix"));
    ASSERT_EQ(context["conversations"].size(), 1u);
    EXPECT_EQ(context["conversations"][0]["id"], json("chat-during"));
    EXPECT_EQ(context["active_conversation_id"], json("chat-during"));

    const auto [open, records] = session_chats();
    EXPECT_EQ(open, std::vector<std::string>{"chat-during"});
    EXPECT_EQ(records, std::vector<std::string>{"chat-during"});
    const auto titles =
        testing_support::call_command(commands, "session_titles", json{{"sessionIds", {"harness-1", "harness-2"}}});
    ASSERT_TRUE(titles.ok) << titles.value;
    EXPECT_EQ(titles.value, (json{{"harness-1", "Fix the login"}}));
    EXPECT_EQ(window_saves.load(), 1);
}

// A session left with no tab gets a fresh "New chat", as entering a context gives.
TEST_F(SaveCommandTest, ASessionLeftWithoutChatsGetsANewOne) {
    start({{"a.txt", "one"}});
    const auto answer = save();
    ASSERT_TRUE(answer.ok) << answer.value;
    const json& views = answer.value["context"]["conversations"];
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0]["title"], json("New chat"));
    EXPECT_NE(views[0]["id"], json("chat-before"));
    EXPECT_EQ(answer.value["context"]["active_conversation_id"], views[0]["id"]);
}

TEST_F(SaveCommandTest, AClosingSaveLeavesTheSessionAndRemovesItFromTheRepository) {
    start({{"a.txt", "one"}});
    testing_support::write_file(worktree / "a.txt", "two");
    ws.git_dir({"update-ref", "refs/tolvane/checkpoints--session--x-abc123", "refs/heads/main"});

    const auto answer = save(true);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["session_deleted"], json(true));
    EXPECT_EQ(answer.value["conflict"], json(nullptr));
    EXPECT_NE(answer.value["context"]["active_session_id"], json(session_id));

    EXPECT_EQ(testing_support::read_file(ws.folder() / "a.txt"), "two");
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_EQ(ws.git_dir({"branch", "--list", "session/x-abc123"}), "");
    EXPECT_EQ(ws.git_dir({"for-each-ref", "refs/tolvane/"}), "");
    EXPECT_EQ(app().windows.lock()->at("main").session(session_id), nullptr);
    EXPECT_GE(window_saves.load(), 1);
}

// Signed in with "desktop-activity-capture": a Save that published goes to Save recording with its
// `base`, its merge commit and the session's context, counting from the fork point; a Save that
// published nothing is not recorded. Signed out, a published Save is not recorded either.
TEST_F(SaveCommandTest, OnlyAPublishedSaveWithActivityCaptureOnGoesToSaveRecording) {
    start({{"a.txt", "one"}});
    const std::string fork_time = ws.git_dir({"log", "-1", "--format=%ct", ws.main_tip()});
    SaveRecordingSpy recording;
    {
        testing_support::ScopedMemoryStore store;
        *auth::SESSION_CACHE.lock() = {};
        const nlohmann::json claims{
            {"userId", "tester"}, {"exp", 4102444800}, {"feature_flags", {"desktop-activity-capture"}}};
        store->put("tester:workos-session",
                   auth::encode_session({testing_support::FakeIdp::make_token(claims), "rt", std::nullopt}).value());

        ASSERT_TRUE(save().ok);  // `main` already holds the session's work: nothing published
        EXPECT_TRUE(recording.saves().empty());

        testing_support::write_file(worktree / "a.txt", "signed in");
        ASSERT_TRUE(save().ok);
        ASSERT_EQ(recording.saves().size(), 1u);
        const RecordedSave recorded = recording.saves()[0];
        EXPECT_EQ(recorded.published, ws.main_tip());
        EXPECT_EQ(recorded.base, ws.git_dir({"rev-parse", ws.main_tip() + "^1"}));
        EXPECT_EQ(recorded.gitdir, ws.gitdir().string());
        EXPECT_EQ(recorded.folder, ws.folder().string());
        EXPECT_EQ(recorded.context.session, "Fix");
        EXPECT_EQ(recorded.context.session_id, session_id);
        EXPECT_EQ(recorded.context.author_id, "tester");
        // The session was never saved with changes: its chats count from the fork point's time.
        EXPECT_EQ(recorded.context.since, activity_capture::Boundary::from_time(std::stoull(fork_time) * 1000));
        *auth::SESSION_CACHE.lock() = {};
    }
    testing_support::write_file(worktree / "a.txt", "signed out");
    ASSERT_TRUE(save().ok);
    EXPECT_EQ(testing_support::read_file(ws.folder() / "a.txt"), "signed out");
    EXPECT_EQ(recording.saves().size(), 1u);
}

TEST_F(SaveCommandTest, ATextConflictAnswersTheListAndChangesNothing) {
    start({{"a.txt", "line\n"}});
    testing_support::write_file(worktree / "a.txt", "the session's line\n");
    testing_support::write_file(ws.folder() / "a.txt", "the folder's line\n");
    const auto before = visible_state(ws.folder());

    const auto answer = save(true);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["context"], json(nullptr));
    EXPECT_EQ(answer.value["session_deleted"], json(false));
    ASSERT_EQ(answer.value["conflict"].size(), 1u);
    const json& file = answer.value["conflict"][0];
    EXPECT_EQ(file["path"], json("a.txt"));
    EXPECT_EQ(file["session_side"], json("theirs"));
    EXPECT_EQ(file["target"], json(ws.main_tip()));

    EXPECT_EQ(visible_state(ws.folder()), before);
    expect_nothing_published();
    EXPECT_TRUE(fs::exists(worktree));
    EXPECT_EQ(session_chats().second, std::vector<std::string>{"chat-before"});
    EXPECT_EQ(window_saves.load(), 0);
}

// The session deletes report.txt and the user's editor saves it while the Save writes a.txt: the
// answer says the next Save keeps the deletion, and the next Save's answer names it.
TEST_F(SaveCommandTest, AnEditTheNextSaveSettlesAtTheSessionsSideIsNamedInBothAnswers) {
    start({{"a.txt", "one"}, {"report.txt", "report"}});
    testing_support::write_file(worktree / "a.txt", "two");
    fs::remove(worktree / "report.txt");
    bool edited = false;
    std::optional<testing_support::HookOverride<tolvane::Status(std::string_view,
                                                                const std::function<tolvane::Status()>&)>>
        editor;
    editor.emplace(sessions::place_written_entry,
                   [&](std::string_view path, const std::function<tolvane::Status()>& place) {
                       if (path == "a.txt" && !edited) {
                           edited = true;
                           testing_support::write_file(ws.folder() / "report.txt", "the user's report");
                       }
                       return place();
                   });

    const auto refused = save();
    editor.reset();
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              json(std::string(SAVE_TAG) +
                   "Couldn't save session 'Fix': report.txt changed in your folder while the Save was writing, so "
                   "Tolvane left it as you have it and stopped. Your folder already holds the session's version of "
                   "a.txt; every other file is as it was. Your session is unchanged — the next Save keeps the "
                   "session's deletion of report.txt; copy your version elsewhere first if you want to keep it."));
    EXPECT_EQ(testing_support::read_file(ws.folder() / "report.txt"), "the user's report");

    const auto saved = save();
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value["conflict"], json(nullptr));
    EXPECT_EQ(saved.value["kept_session_side"], (json::array({{{"path", "report.txt"}, {"kept", "deletion"}}})));
    EXPECT_FALSE(fs::exists(ws.folder() / "report.txt"));
}

// The fold-back merge fails (its write of the folder's new file into the session fails): `main` and
// the folder are published, so the answer is a success with a context, the session is unwound,
// and it is logged.
TEST_F(SaveCommandTest, AFailedFoldBackIsAnsweredAsTheSaveItWas) {
    start({{"a.txt", "one"}});
    testing_support::write_file(worktree / "a.txt", "two");
    testing_support::write_file(ws.folder() / "e.txt", "folder");
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> failing(
        sessions::place_written_entry,
        [](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
            return path == "e.txt" ? tolvane::Status(tolvane::fail("Input/output error")) : place();
        });
    testing_support::LogCapture logs;

    const auto answer = save();
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["conflict"], json(nullptr));
    EXPECT_EQ(answer.value["context"]["active_session_id"], json(session_id));

    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "Merge session: Fix");
    EXPECT_EQ(testing_support::read_file(ws.folder() / "a.txt"), "two");
    EXPECT_FALSE(checkpoint_fixture::git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}, worktree).ok);
    EXPECT_EQ(must_git({"log", "-1", "--format=%s", "HEAD"}, worktree), "Session changes: Fix");
    EXPECT_FALSE(fs::exists(worktree / "e.txt"));
    EXPECT_TRUE(
        logs.contains("Saved session 'session/x-abc123' but couldn't fold the published changes back into it: "));
}

// Every case the write would lose a file no snapshot or commit holds: refused with the tagged
// text before anything is published, the folder as it was.
TEST(SaveCommandRefusalTest, TheWriteIsRefusedWhereItWouldLoseAFileNoSnapshotHolds) {
    struct Case {
        const char* what;
        Files folder_files;  // snapshotted before the session forks
        std::function<void(SaveBench&)> arrange;
    };
    const std::vector<Case> cases{
        {"a 12 MiB folder file where the session adds one",
         {{"a.txt", "one"}},
         [](SaveBench& t) {
             checkpoint_fixture::sparse_file(t.ws.folder() / "big.bin", TWELVE_MIB);
             testing_support::write_file(t.worktree / "big.bin", "small");
         }},
        {"a folder file changed after the Save's snapshot",
         {{"a.txt", "one"}},
         [](SaveBench& t) { testing_support::write_file(t.worktree / "a.txt", "the session's"); }},
        {"an ignored folder file where the session tracks one",
         {{".gitignore", "*.log\n"}},
         [](SaveBench& t) {
             testing_support::write_file(t.ws.folder() / "x.log", "only in the folder");
             testing_support::write_file(t.worktree / "x.log", "the session's");
             must_git({"add", "-f", "x.log"}, t.worktree);
         }},
        {"an ignored file inside a folder the merge turns into a file",
         {{".gitignore", "*.log\n"}, {"d/a.txt", "a"}},
         [](SaveBench& t) {
             testing_support::write_file(t.ws.folder() / "d/x.log", "only in the folder");
             fs::remove_all(t.worktree / "d");
             testing_support::write_file(t.worktree / "d", "now a file");
         }},
        {"an ignored file a where the session adds a/x",
         {{".gitignore", "/a\n"}},
         [](SaveBench& t) {
             testing_support::write_file(t.ws.folder() / "a", "only in the folder");
             testing_support::write_file(t.worktree / "a/x", "the session's");
             must_git({"add", "-f", "a/x"}, t.worktree);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SaveBench t;
        t.start(c.folder_files);
        c.arrange(t);
        std::optional<testing_support::HookOverride<void(const sessions::integrity::SessionTarget&)>> behind;
        if (std::string(c.what).find("after the Save's snapshot") != std::string::npos) {
            behind.emplace(sessions::after_save_snapshot, [&t](const sessions::integrity::SessionTarget&) {
                testing_support::write_file(t.ws.folder() / "a.txt", "changed behind the snapshot");
            });
        }
        const auto arranged = visible_state(t.ws.folder());
        const auto answer = t.save();
        EXPECT_FALSE(answer.ok) << "the Save went through";
        if (answer.ok) continue;
        const std::string text = answer.value.get<std::string>();
        const std::string start = std::string(SAVE_TAG) +
                                  "Couldn't save session 'Fix': saving would replace or delete files in your folder "
                                  "that Tolvane has no copy of: ";
        EXPECT_EQ(text.substr(0, start.size()), start) << text;
        EXPECT_NE(text.find(". Nothing was written — move those files aside, or wait until they stop changing, and try "
                            "Save again."),
                  std::string::npos)
            << text;
        if (behind) {
            EXPECT_EQ(testing_support::read_file(t.ws.folder() / "a.txt"), "changed behind the snapshot");
        } else {
            EXPECT_EQ(visible_state(t.ws.folder()), arranged);
        }
        t.expect_nothing_published();
    }
}

// A session file grew past the snapshot limit after the fork and was checkpointed, so the
// session's head no longer holds it and the merge would delete the folder's copy.
TEST_F(SaveCommandTest, AFileThatOutgrewTheSnapshotInTheSessionIsNotDeletedFromTheFolder) {
    start({{"a.txt", "one"}, {"g.bin", "small"}});
    checkpoint_fixture::sparse_file(worktree / "g.bin", TWELVE_MIB);
    auto checkpointed = checkpoint::create_checkpoint(worktree.string(), ws.gitdir(), {}, "Changes");
    ASSERT_TRUE(checkpointed.ok()) << checkpointed.error();
    ASSERT_FALSE(checkpoint_fixture::git({"cat-file", "-e", "HEAD:g.bin"}, worktree).ok);

    const auto answer = save();
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json(std::string(SAVE_TAG) +
                                 "Couldn't save session 'Fix': g.bin grew to 10 MB or more in the session and can't "
                                 "be saved; saving would delete it from your folder. Nothing was written."));
    EXPECT_EQ(testing_support::read_file(ws.folder() / "g.bin"), "small");
    expect_nothing_published();
}

}  // namespace save_command_test
}  // namespace
