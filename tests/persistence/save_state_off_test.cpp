// Once a workspace record of a newer build has been read, no save writes anything for the rest of
// the run, while the transcript writers of closed chats are still retired. The switch cannot be
// turned back in a process, so the test runs in a child of this test binary of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "memory/write.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "persistence/save.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "private_folders/project_hash.h"
#include "project_records/state_version.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/temp_home.h"
#include "workspaces/record.h"

namespace {
namespace save_state_off_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Every file and folder under `root` (relative path to its bytes; folders map to "/").
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        tree[fs::relative(entry.path(), root).string()] = entry.is_directory() ? "/" : read_file(entry.path());
    }
    return tree;
}

void newer_record_stops_every_save() {
    testing_support::TempHome home;
    testing_support::TempDir folder, other;
    ASSERT_TRUE(accounts::set_current(std::string("acct1")));
    auto app = std::make_shared<tolvane::AppState>();
    tolvane::managed::manage(app);
    tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
    auto events = std::make_shared<testing_support::RecordingEventSink>();
    platform::add_event_sink(events);
    std::vector<std::string> memory_writes;
    testing_support::HookOverride<void(const std::string&, const std::string&, bool)> memory{
        memory::write::write_new_turns,
        [&](const std::string&, const std::string& id, bool) { memory_writes.push_back(id); }};
    const fs::path workspaces = accounts::data_dir().value() / "workspaces";
    const fs::path record = workspaces / private_folders::project_hash_str(folder.path().string()) / "workspace.json";
    const fs::path other_record = workspaces / private_folders::project_hash_str(other.path().string()) / "workspace.json";

    // A saved window with a writer for each of its two chats, and another folder's record.
    tolvane::Conversation open = tolvane::Conversation::create(), closing = tolvane::Conversation::create();
    app->windows.with([&](auto& windows) {
        windows["main"].workspace_folder = folder.path();
        windows["main"].conversations.add(open);
        windows["main"].conversations.add(closing);
    });
    for (const auto& c : {open, closing}) {
        auto route = open_transcripts::route("main", c.id);
        ASSERT_TRUE(route) << route.error();
        ASSERT_TRUE(open_transcripts::with_route(*route, "main", [](open_transcripts::OpenWriter&) { return 0; }));
    }
    persistence::save_windows();
    ASSERT_TRUE(fs::exists(record));
    write_file(other_record, R"({"version":3,"path":")" + other.path().string() +
                                 R"(","sessions":[{"id":"s1","name":"1","branch":"b1","worktree_path":"/nowhere"}]})");

    // The newer record, met by a read through the store.
    write_file(record, R"({"version":4,"path":")" + folder.path().string() + R"(","future":[]})");
    {
        testing_support::LogCapture log;
        EXPECT_FALSE(workspaces::load(folder.path().string()));
        EXPECT_TRUE(log.contains("data/workspaces/" + private_folders::project_hash_str(folder.path().string()) +
                                 "/workspace.json: schema version 4 is newer than supported 3; saves disabled this "
                                 "session to preserve the file."));
    }
    ASSERT_TRUE(project_records::state_saving_off());

    // Changes a save would write: a new chat, a closed one, a window on the other folder.
    app->windows.with([&](auto& windows) {
        windows["main"].conversations.add(tolvane::Conversation::create());
        ASSERT_TRUE(windows["main"].conversations.close(closing.id).ok());
        windows["window-2"].workspace_folder = other.path();
        windows["window-2"].conversations.add(tolvane::Conversation::create());
    });
    const auto before = tree_of(platform::app_data_dir());
    const std::size_t changes = events->named("install-changed").size();

    persistence::save_windows();
    persistence::save_windows();
    persistence::forget_saved_sessions(other.path().string(), {"s1"});

    EXPECT_EQ(tree_of(platform::app_data_dir()), before);
    EXPECT_EQ(events->named("install-changed").size(), changes);
    auto& writers = tolvane::managed::get<open_transcripts::TranscriptState>().writers;
    EXPECT_EQ(writers.with([&](open_transcripts::Writers& w) { return w.count(open.id); }), 1u);
    EXPECT_EQ(writers.with([&](open_transcripts::Writers& w) { return w.count(closing.id); }), 0u);
    EXPECT_EQ(memory_writes, std::vector<std::string>{closing.id});

    platform::remove_event_sink(events);
    tolvane::managed::clear();
    accounts::set_current(std::nullopt);
}

TEST(SaveStateOff, ANewerWorkspaceRecordStopsEverySaveButClosedChatsAreStillReleased) {
    if (testing_support::ran_in_own_process()) return;
    newer_record_stops_every_save();
}

}  // namespace save_state_off_test
}  // namespace
