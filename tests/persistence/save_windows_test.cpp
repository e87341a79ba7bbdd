// The window-list save on real files: the workspace records (golden files), the conversation
// files with their pruning, the current account's window refs in `install.json` with its event,
// the transcript writers of chats no window has open, and the saves that write nothing.
#include "persistence/save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "conversation_files/conversation_files.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "machine/machine.h"
#include "memory/write.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/load.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "private_folders/project_hash.h"
#include "support/build_paths.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "workspaces/record.h"

namespace {
namespace save_windows_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* ACCOUNT = "acct1";

tolvane::Conversation chat(const std::string& title, const std::string& id = "") {
    tolvane::Conversation c = tolvane::Conversation::create();
    if (!id.empty()) c.id = id;
    c.title = title;
    return c;
}

// A golden record of this folder with its placeholders filled in.
std::string golden(const std::string& name, const fs::path& folder, const fs::path& worktrees) {
    std::string text = read_file(testing_support::source_dir() / "tests/fixtures/persistence" / name);
    EXPECT_FALSE(text.empty()) << name;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{{folder}}", folder.string()},
                                      {"{{worktrees}}", worktrees.string()}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

// Every file and folder under `root` (relative path to its bytes; folders map to "/").
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        tree[name] = entry.is_directory() ? "/" : read_file(entry.path());
    }
    return tree;
}

class SaveWindows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(accounts::set_current(std::string(ACCOUNT)));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        platform::add_event_sink(events);
        workspaces = accounts::data_dir().value() / "workspaces";
    }
    void TearDown() override {
        platform::remove_event_sink(events);
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }
    fs::path workspace_of(const fs::path& folder) const {
        return workspaces / private_folders::project_hash_str(folder.string());
    }
    fs::path record_of(const fs::path& folder) const { return workspace_of(folder) / "workspace.json"; }
    fs::path file_of(const fs::path& folder, const std::string& id) const {
        return workspace_of(folder) / "conversations" / id / "conversation.json";
    }
    fs::path install_json() const { return platform::app_data_dir() / "machine" / "install.json"; }
    std::vector<machine::WindowRef> saved_refs() const {
        auto record = machine::read(install_json());
        EXPECT_TRUE(record.ok());
        return record ? record->windows : std::vector<machine::WindowRef>{};
    }
    std::size_t install_changes() const { return events->named("install-changed").size(); }
    // Opens a transcript writer for each conversation, as a turn would.
    void open_writers(const std::string& label, const std::vector<tolvane::Conversation>& chats) {
        for (const auto& c : chats) {
            auto route = open_transcripts::route(label, c.id);
            ASSERT_TRUE(route) << route.error();
            ASSERT_TRUE(open_transcripts::with_route(*route, label, [](open_transcripts::OpenWriter&) { return 0; }));
        }
    }
    std::size_t writers_of(const std::string& id) const {
        auto& writers = tolvane::managed::get<open_transcripts::TranscriptState>().writers;
        return writers.with([&](open_transcripts::Writers& w) { return w.count(id); });
    }

    testing_support::TempHome home;
    testing_support::TempDir folder, other;
    std::shared_ptr<tolvane::AppState> app;
    std::shared_ptr<testing_support::RecordingEventSink> events = std::make_shared<testing_support::RecordingEventSink>();
    fs::path workspaces;
    // The closing memory write would start a background task; the test only needs to see it asked.
    std::vector<std::string> memory_writes;
    testing_support::HookOverride<void(const std::string&, const std::string&, bool)> memory{
        memory::write::write_new_turns,
        [this](const std::string&, const std::string& id, bool) { memory_writes.push_back(id); }};
};

TEST_F(SaveWindows, WritesEveryWorkspacesConversationsAndPrunesWhatNoWindowOrRecordNames) {
    const auto own = chat("Own"), closed = chat("Closed"), in_session = chat("In session"), elsewhere = chat("Elsewhere");
    app->windows.with([&](auto& windows) {
        tolvane::WindowState& w = windows["w1"];
        w.workspace_folder = folder.path();
        w.conversations.add(own);
        w.conversations.conversations.push_back(closed);  // a record without a tab
        tolvane::Session s{.id = "session-1", .worktree_path = (folder.path() / "wt").string()};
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
    write_file(workspace_of(folder.path()) / "conversations/stale/transcript/log.jsonl", "{}\n");

    persistence::save_windows();

    for (const auto& c : {own, closed, in_session})
        EXPECT_EQ(read_file(file_of(folder.path(), c.id)), tolvane::conversation_pretty(c)) << c.title;
    EXPECT_EQ(read_file(file_of(other.path(), elsewhere.id)), tolvane::conversation_pretty(elsewhere));
    EXPECT_FALSE(fs::exists(file_of(folder.path(), elsewhere.id)));
    // Named by no window and no record: only its record goes, its other files stay.
    EXPECT_FALSE(fs::exists(file_of(folder.path(), "stale")));
    EXPECT_EQ(read_file(workspace_of(folder.path()) / "conversations/stale/transcript/log.jsonl"), "{}\n");
    EXPECT_TRUE(fs::exists(record_of(folder.path())));
    EXPECT_TRUE(fs::exists(record_of(other.path())));
}

TEST_F(SaveWindows, ARefusedRecordPrunesNothingAndTheRestIsStillSaved) {
    const auto own = chat("Own"), elsewhere = chat("Elsewhere");
    app->windows.with([&](auto& windows) {
        windows["w1"].workspace_folder = folder.path();
        windows["w1"].conversations.add(own);
        windows["w2"].workspace_folder = other.path();
        windows["w2"].conversations.add(elsewhere);
    });
    // A record under this folder's key that names another folder is never written over.
    const std::string foreign = R"({"version":3,"path":"/somewhere/else"})";
    write_file(record_of(folder.path()), foreign);
    write_file(file_of(folder.path(), "stale"), "{\"kept\":true}");
    testing_support::LogCapture log;

    persistence::save_windows();

    EXPECT_EQ(read_file(record_of(folder.path())), foreign);
    EXPECT_EQ(read_file(file_of(folder.path(), "stale")), "{\"kept\":true}");
    EXPECT_EQ(read_file(file_of(folder.path(), own.id)), tolvane::conversation_pretty(own));
    EXPECT_TRUE(log.contains("Failed to persist the workspace " + folder.path().string() + ": data/workspaces/" +
                             private_folders::project_hash_str(folder.path().string()) +
                             "/workspace.json belongs to another folder; it is not written"));
    EXPECT_TRUE(fs::exists(record_of(other.path())));
    EXPECT_EQ(saved_refs().size(), 2u);
}

TEST_F(SaveWindows, ReleasesTheTranscriptWritersOfChatsNoWindowHasOpen) {
    const auto open = chat("Open"), closing = chat("Closing");
    app->windows.with([&](auto& windows) {
        windows["w1"].workspace_folder = folder.path();
        windows["w1"].conversations.add(open);
        windows["w1"].conversations.add(closing);
    });
    open_writers("w1", {open, closing});
    app->windows.with([&](auto& windows) { ASSERT_TRUE(windows["w1"].conversations.close(closing.id).ok()); });

    persistence::save_windows();

    EXPECT_EQ(writers_of(open.id), 1u);
    EXPECT_EQ(writers_of(closing.id), 0u);
    EXPECT_EQ(memory_writes, std::vector<std::string>{closing.id});
    // The closed chat keeps its record, so its file is written all the same.
    EXPECT_EQ(read_file(file_of(folder.path(), closing.id)), tolvane::conversation_pretty(closing));
}

// Without an account to save for, or while the windows are being replaced by a switch, a save only
// retires the writers of closed chats: the data folder stays as it was, byte for byte.
TEST_F(SaveWindows, NothingIsWrittenDuringAnAccountSwitchOrWithoutAnAccount) {
    const struct {
        const char* name;
        bool switching;
        bool signed_out;
    } cases[] = {{"an account switch runs", true, false}, {"no account is current", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_writes.clear();
        // A window of its own per case; the earlier case's window stays open.
        const std::string label = std::string("w-") + (c.switching ? "switching" : "signed-out");
        const auto open = chat("Open"), closing = chat("Closing");
        app->windows.with([&](auto& windows) {
            windows[label].workspace_folder = folder.path();
            windows[label].conversations.add(open);
            windows[label].conversations.add(closing);
        });
        open_writers(label, {open, closing});
        app->windows.with([&](auto& windows) { ASSERT_TRUE(windows[label].conversations.close(closing.id).ok()); });
        const auto before = tree_of(platform::app_data_dir());

        if (c.switching) accounts::SWITCH.with([](accounts::Switch& s) { s.switching = true; });
        if (c.signed_out) accounts::set_current(std::nullopt);
        persistence::save_windows();
        accounts::SWITCH.with([](accounts::Switch& s) { s.switching = false; });
        ASSERT_TRUE(accounts::set_current(std::string(ACCOUNT)));

        EXPECT_EQ(tree_of(platform::app_data_dir()), before);
        EXPECT_FALSE(fs::exists(file_of(folder.path(), open.id)));
        EXPECT_EQ(install_changes(), 0u);
        EXPECT_EQ(writers_of(open.id), 1u);
        EXPECT_EQ(writers_of(closing.id), 0u);
        EXPECT_EQ(memory_writes, std::vector<std::string>{closing.id});
    }
}

// Two windows on one folder: "main" and a later window. One record; the later window adds only
// its sessions the first lacks, its grant keys, the larger count and its conversation ids (as
// closed ones). When it has gone, its conversations stay referenced and keep their files.
TEST_F(SaveWindows, TwoWindowsOnOneFolderGiveOneRecordThatOutlivesTheSecondWindow) {
    const fs::path ws = folder.path() / "two-windows";
    const fs::path worktrees = folder.path() / "sessions";
    fs::create_directories(worktrees / "session-shared");
    fs::create_directories(worktrees / "session-other");
    const auto main_open = chat("Main open", "main-open"), main_closed = chat("Main closed", "main-closed");
    const auto other_open = chat("Other open", "other-open"), other_closed = chat("Other closed", "other-closed");
    const auto shared_chat = chat("Shared chat", "shared-session-chat");
    const auto other_session_chat = chat("Other session chat", "other-session-chat");
    const std::string other_label = "window-7c1e4a52-0a4e-4c1b-9a55-2f0b8e0c6d11";
    app->windows.with([&](auto& windows) {
        tolvane::WindowState& m = windows["main"];
        m.workspace_folder = ws;
        m.last_setup["claude"].provider = "claude";
        m.last_setup["claude"].model = "claude-sonnet";
        m.always_allowed = {"Read", "Bash(git status)"};
        m.conversations.add(main_open);
        m.conversations.add(main_closed);
        ASSERT_TRUE(m.conversations.close(main_closed.id).ok());
        tolvane::Session shared{.id = "session-shared",
                                .name = "Shared",
                                .branch = "session/shared-aaaaaa",
                                .worktree_path = (worktrees / "session-shared").string(),
                                .fork_point = "0123456789abcdef0123456789abcdef01234567"};
        shared.conversations.add(shared_chat);
        m.sessions.push_back(shared);
        m.active_session_id = "session-shared";
        m.auto_named_sessions = 2;
        m.referenced_folders.push_back({.id = "ref-docs",
                                        .path = "/srv/docs",
                                        .label = "Docs",
                                        .mode = persistence::ReferenceMode::read_write,
                                        .kind = persistence::ReferenceKind::folder});

        tolvane::WindowState& o = windows[other_label];
        o.workspace_folder = ws;
        o.last_setup["openai"].provider = "openai";
        o.always_allowed = {"Edit", "Read"};
        o.conversations.add(other_open);
        o.conversations.add(other_closed);
        ASSERT_TRUE(o.conversations.close(other_closed.id).ok());
        shared.name = "Shared, as the other window holds it";
        o.sessions.push_back(shared);
        tolvane::Session mine{.id = "session-other",
                              .name = "Other",
                              .branch = "session/other-bbbbbb",
                              .worktree_path = (worktrees / "session-other").string(),
                              .baseline_pending = true};
        mine.conversations.add(other_session_chat);
        o.sessions.push_back(mine);
        o.active_session_id = "session-other";
        o.auto_named_sessions = 5;
        o.referenced_folders.push_back({.id = "ref-other",
                                        .path = "/srv/other",
                                        .label = std::nullopt,
                                        .mode = persistence::ReferenceMode::read_only,
                                        .kind = persistence::ReferenceKind::folder});
    });

    persistence::save_windows();

    EXPECT_EQ(read_file(record_of(ws)), golden("save_two_windows.json", ws, worktrees));
    const std::vector<tolvane::Conversation> all = {main_open, main_closed, other_open, other_closed, shared_chat,
                                                    other_session_chat};
    for (const auto& c : all) EXPECT_EQ(read_file(file_of(ws, c.id)), tolvane::conversation_pretty(c)) << c.id;

    // The later window goes, as the window-event hook drops it; a stray record appears meanwhile.
    app->windows.with([&](auto& windows) { windows.erase(other_label); });
    write_file(file_of(ws, "stray"), "{}");
    write_file(workspace_of(ws) / "conversations/stray/attachments/a.txt", "kept");
    persistence::save_windows();

    EXPECT_EQ(read_file(record_of(ws)), golden("save_two_windows_after_close.json", ws, worktrees));
    for (const auto& c : all) EXPECT_EQ(read_file(file_of(ws, c.id)), tolvane::conversation_pretty(c)) << c.id;
    EXPECT_FALSE(fs::exists(file_of(ws, "stray")));
    EXPECT_EQ(read_file(workspace_of(ws) / "conversations/stray/attachments/a.txt"), "kept");
}

// Two windows hold one session (a restored window list can hold two windows on one folder): a chat
// the second window opens in it enters the record, and its file outlives a restart, when the
// windows are built from the record alone and save again.
TEST_F(SaveWindows, AChatTheSecondWindowOpensInASharedSessionIsRecordedAndOutlivesARestart) {
    const fs::path ws = folder.path() / "shared";
    const fs::path worktree = folder.path() / "sessions" / "s1";
    fs::create_directories(worktree);
    const auto first = chat("First", "chat-first"), second = chat("Second", "chat-second");
    tolvane::Session session{.id = "s1", .name = "S", .branch = "session/s-aaaaaa", .worktree_path = worktree.string()};
    session.conversations.add(first);
    app->windows.with([&](auto& windows) {
        windows["main"].workspace_folder = ws;
        windows["main"].sessions.push_back(session);
        tolvane::WindowState& other = windows["window-2"];
        other.workspace_folder = ws;
        other.sessions.push_back(session);
        other.sessions.back().conversations.add(second);
    });
    persistence::save_windows();

    const auto recorded = workspaces::read(record_of(ws));
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->state.sessions.size(), 1u);
    EXPECT_EQ(recorded->state.sessions[0].lists.ids, (std::vector<std::string>{"chat-first", "chat-second"}));
    // Opened in the first window only: the second window's chat stays closed there.
    EXPECT_EQ(recorded->state.sessions[0].lists.conversations.open, std::vector<std::string>{"chat-first"});

    // A restart: the windows come back from the record alone and save.
    const auto restored = persistence::window_state_from_persisted(
        persistence::persisted_window_for(*app, "main", ws.string()),
        [&](const std::string& id) { return conversation_files::load(ws.string(), id); },
        [](const std::string&) { return std::optional<std::uint64_t>(); });
    app->windows.with([&](auto& windows) {
        windows.clear();
        windows["main"] = restored;
    });
    persistence::save_windows();
    EXPECT_EQ(read_file(file_of(ws, second.id)), tolvane::conversation_pretty(second));
    ASSERT_EQ(restored.sessions.size(), 1u);
    EXPECT_TRUE(restored.sessions[0].conversations.find(second.id)) << "the chat comes back, closed";
}

// The window refs: other accounts' refs and refs without an account stay ahead, in their order;
// this account's are replaced by one ref per window; one `install-changed` per write.
TEST_F(SaveWindows, TheWindowListKeepsOtherAccountsRefsAheadOfThisAccountsNewOnes) {
    write_file(install_json(), R"({"version":1,"account":"acct1","windows":[)"
                               R"({"label":"w","account":"other"},{"label":"old","folder":"/old","account":"acct1"},)"
                               R"({"label":"x"},{"label":"y","folder":"/y","account":"acct2"}],"update":{}})");
    app->windows.with([&](auto& windows) {
        windows["main"].workspace_folder = folder.path();
        windows["window-empty"];
    });
    const auto ref = [](std::string label, std::optional<std::string> in, std::optional<std::string> account) {
        return machine::WindowRef{.label = std::move(label), .folder = std::move(in), .account = std::move(account)};
    };
    const machine::WindowRef w = ref("w", std::nullopt, "other"), x = ref("x", std::nullopt, std::nullopt),
                             y = ref("y", "/y", "acct2");
    const machine::WindowRef main_ref = ref("main", folder.path().string(), ACCOUNT);
    const machine::WindowRef empty_ref = ref("window-empty", std::nullopt, ACCOUNT);

    persistence::save_windows();
    EXPECT_EQ(saved_refs(), (std::vector<machine::WindowRef>{w, x, y, main_ref, empty_ref}));
    EXPECT_EQ(install_changes(), 1u);
    EXPECT_EQ(read_file(install_json()).find("\"label\": \"window-empty\",\n      \"folder\""), std::string::npos);

    persistence::save_windows();
    EXPECT_EQ(saved_refs(), (std::vector<machine::WindowRef>{w, x, y, main_ref, empty_ref}));
    EXPECT_EQ(install_changes(), 2u);

    // With no window open the account's refs go, and the change is still announced.
    app->windows.with([](auto& windows) { windows.clear(); });
    persistence::save_windows();
    EXPECT_EQ(saved_refs(), (std::vector<machine::WindowRef>{w, x, y}));
    ASSERT_EQ(install_changes(), 3u);
    const auto last = events->named("install-changed").back();
    EXPECT_FALSE(last.window.has_value());
    EXPECT_EQ(last.payload, nlohmann::json::object());
}

TEST_F(SaveWindows, AnUnparsableWindowListIsSetAsideAndStartedAfresh) {
    const std::string broken = R"({"version":1,"windows":[{"label":"w","account":"other"}],)";
    write_file(install_json(), broken);
    app->windows.with([&](auto& windows) { windows["main"].workspace_folder = folder.path(); });

    persistence::save_windows();

    EXPECT_EQ(read_file(install_json().string() + ".unreadable"), broken);
    EXPECT_EQ(read_file(install_json()), "{\n"
                                         "  \"version\": 1,\n"
                                         "  \"windows\": [\n"
                                         "    {\n"
                                         "      \"label\": \"main\",\n"
                                         "      \"folder\": \"" + folder.path().string() + "\",\n"
                                         "      \"account\": \"acct1\"\n"
                                         "    }\n"
                                         "  ],\n"
                                         "  \"update\": {}\n"
                                         "}");
    EXPECT_EQ(install_changes(), 1u);
}

TEST_F(SaveWindows, ANewerWindowListIsLeftAloneWhileTheWorkspaceRecordsAreWritten) {
    const std::string newer = R"({"version":2,"windows":[{"label":"w","account":"acct1"}],"future":true})";
    write_file(install_json(), newer);
    const auto own = chat("Own");
    app->windows.with([&](auto& windows) {
        windows["main"].workspace_folder = folder.path();
        windows["main"].conversations.add(own);
    });
    testing_support::LogCapture log;

    persistence::save_windows();

    EXPECT_EQ(read_file(install_json()), newer);
    EXPECT_TRUE(log.contains("Failed to persist the window list: " + install_json().string() +
                             " is from a newer build; this build does not write it"));
    EXPECT_EQ(install_changes(), 0u);
    EXPECT_NE(read_file(record_of(folder.path())).find("\"ids\": [\n    \"" + own.id + "\"\n  ]"), std::string::npos);
    EXPECT_EQ(read_file(file_of(folder.path(), own.id)), tolvane::conversation_pretty(own));
}

// A save of windows that did not change makes no record, but what it would make is still what is
// on disk: a record another process edited, one whose write failed and a conversation file whose
// write failed are written again by the next save of the same windows.
TEST_F(SaveWindows, TheNextSaveOfTheSameWindowsRepairsWhatWasChangedOrNotWrittenBehindIt) {
    const auto own = chat("Own");
    app->windows.with([&](auto& windows) {
        windows["w1"].workspace_folder = folder.path();
        windows["w1"].conversations.add(own);
    });
    persistence::save_windows();
    const std::string written = read_file(record_of(folder.path()));
    ASSERT_FALSE(written.empty());

    // Edited by another process.
    write_file(record_of(folder.path()), "{\"version\":3,\"path\":\"" + folder.path().string() + "\",\"open\":[]}");
    persistence::save_windows();
    EXPECT_EQ(read_file(record_of(folder.path())), written);

    // Not written: a folder stands where the file goes.
    fs::remove(record_of(folder.path()));
    fs::create_directories(record_of(folder.path()) / "in-the-way");
    EXPECT_TRUE(persistence::save_windows().record_error(folder.path().string()));
    fs::remove_all(record_of(folder.path()));
    EXPECT_FALSE(persistence::save_windows().record_error(folder.path().string()));
    EXPECT_EQ(read_file(record_of(folder.path())), written);

    // A changed chat whose file could not be written: a file stands where its folder goes.
    app->windows.with([&](auto& windows) { windows["w1"].conversations.find(own.id)->title = "Renamed"; });
    fs::remove_all(file_of(folder.path(), own.id).parent_path());
    write_file(file_of(folder.path(), own.id).parent_path(), "in the way");
    EXPECT_TRUE(persistence::save_windows().conversation_error(folder.path().string(), own.id));
    fs::remove(file_of(folder.path(), own.id).parent_path());
    EXPECT_FALSE(persistence::save_windows().conversation_error(folder.path().string(), own.id));
    tolvane::Conversation renamed = own;
    renamed.title = "Renamed";
    EXPECT_EQ(read_file(file_of(folder.path(), own.id)), tolvane::conversation_pretty(renamed));
}

// A save that makes the folder of a new chat does not list the conversations folder again for it;
// a folder another process makes there meanwhile is still found, and its file pruned.
TEST_F(SaveWindows, AFolderMadeBesideTheOneTheSaveMadeIsStillPruned) {
    const auto first = chat("First"), second = chat("Second");
    app->windows.with([&](auto& windows) {
        windows["w1"].workspace_folder = folder.path();
        windows["w1"].conversations.add(first);
    });
    persistence::save_windows();
    // A listing is remembered only once the folder's times lie behind the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    persistence::save_windows();
    app->windows.with([&](auto& windows) { windows["w1"].conversations.add(second); });
    persistence::save_windows();
    ASSERT_TRUE(fs::exists(file_of(folder.path(), second.id)));
    write_file(file_of(folder.path(), "stray"), "{}");

    persistence::save_windows();

    EXPECT_FALSE(fs::exists(file_of(folder.path(), "stray")));
    EXPECT_TRUE(fs::exists(file_of(folder.path(), first.id)));
    EXPECT_TRUE(fs::exists(file_of(folder.path(), second.id)));
}

// Conversations a kept Save ended leave the record at the next save, though no window changed.
TEST_F(SaveWindows, ARetiredConversationLeavesTheRecordOfWindowsThatDidNotChange) {
    const auto own = chat("Own");
    app->windows.with([&](auto& windows) {
        windows["w1"].workspace_folder = folder.path();
        windows["w1"].conversations.add(own);
    });
    // The record names a chat no window holds: a closed window's.
    write_file(record_of(folder.path()), "{\"version\":3,\"path\":\"" + folder.path().string() +
                                             "\",\"ids\":[\"left-behind\"]}");
    write_file(file_of(folder.path(), "left-behind"), "{}");
    persistence::save_windows();
    ASSERT_NE(read_file(record_of(folder.path())).find("left-behind"), std::string::npos);

    persistence::retire_conversations({"left-behind"});
    persistence::save_windows();

    EXPECT_EQ(read_file(record_of(folder.path())).find("left-behind"), std::string::npos);
    EXPECT_FALSE(fs::exists(file_of(folder.path(), "left-behind")));
}

}  // namespace save_windows_test
}  // namespace
