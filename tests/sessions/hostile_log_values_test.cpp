// Outside text in the sessions' log lines: a branch, git's error texts and the paths they quote
// can hold a line break, and each must reach the log as one line
// (`logging::outside_value`), so it can neither forge a line of its own nor hide the message.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "activity_capture/conversation.h"
#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "sessions/folder_write.h"
#include "sessions/save.h"
#include "sessions/save_context.h"
#include "support/files.h"
#include "support/held_lock.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace hostile_log_values_test {

namespace fs = std::filesystem;
constexpr const char* FORGED_LINE = "\n[ERROR] forged line";

// Every captured message that carries a raw line break, for the failure output.
std::string messages_with_line_breaks(const testing_support::LogCapture& logs) {
    std::string found;
    for (const std::string& message : logs.messages())
        if (message.find('\n') != std::string::npos) found += "<<" + message + ">> ";
    return found;
}

// The birth anchor's failure: git's text (which quotes refs and paths) and the branch.
TEST(HostileLogValues, ABirthAnchorFailureReasonStaysOneLine) {
    testing_support::LogCapture logs;
    sessions::report_birth_anchor_failure(std::string("session/a-1") + FORGED_LINE,
                                          std::string("fatal: cannot lock ref 'refs/x'") + FORGED_LINE);
    EXPECT_TRUE(logs.contains("fork point at birth"));
    EXPECT_EQ(messages_with_line_breaks(logs), "");
}

// The chats' boundary: git's failure quotes the repository path, which comes from the folder's
// name.
TEST(HostileLogValues, TheChatBoundarysGitFailureStaysOneLine) {
    const testing_support::TempDir dir;
    const fs::path odd = dir.path() / (std::string("repo") + FORGED_LINE);
    fs::create_directories(odd);
    testing_support::LogCapture logs;
    (void)activity_capture::conversation::since_last_save(odd, odd, "session/a-1", std::nullopt);
    EXPECT_TRUE(logs.contains("[activity-capture] couldn't read the session branch"));
    EXPECT_EQ(messages_with_line_breaks(logs), "");
}

// A session whose name holds a line break: the index refresh fails (another writer holds the
// folder index's lock from the write on), so the Save stops before `main` moves, and its warning
// names the session.
TEST(HostileLogValues, ASessionNameWithALineBreakStaysOneLineInTheSavesWarning) {
    checkpoint_fixture::Workspace ws;
    testing_support::write_file(ws.folder() / "a.txt", "one");
    checkpoint::CancelFlag never{false};
    ASSERT_TRUE(checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                    checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                    [](std::uint64_t, std::optional<std::uint64_t>) {})
                    .ok());
    const fs::path worktree = ws.add_session("x-abc123");
    testing_support::write_file(worktree / "a.txt", "two");
    const fs::path index_lock = ws.gitdir() / "index.lock";
    std::optional<testing_support::HeldLock> held;
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> locking(
        sessions::place_written_entry, [&](std::string_view, const std::function<tolvane::Status()>& place) {
            held.emplace(index_lock);
            return place();
        });
    testing_support::LogCapture logs;

    const sessions::integrity::SessionTarget target{ws.gitdir(), ws.folder().string(), "session/x-abc123",
                                                  worktree.string(), std::string("Fix") + FORGED_LINE};
    const auto saved = sessions::apply_save(target, false, false);
    held.reset();

    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(logs.contains("but couldn't refresh the workspace index"));
    EXPECT_EQ(messages_with_line_breaks(logs), "");
}

}  // namespace hostile_log_values_test
}  // namespace
