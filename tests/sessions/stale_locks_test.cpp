// Lock files a killed app (or a git it started) left in the private repository: a turn's
// checkpoint, a folder snapshot, a Save and a Pull that meet one take it away when no process
// holds it open and it was made before this run started, and do their work; one a live process
// holds open stays, and the operation fails as it always did.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint/commit.h"
#include "sessions/folder_and_session.h"
#include "sessions/pull.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace stale_locks_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using session_fixture::Files;
using testing_support::LogCapture;
using testing_support::write_file;

// A lock file dated an hour back, before this run started, as a killed run left it.
void leave_killed_runs_lock(const fs::path& lock) {
    write_file(lock, "");
    const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    const timespec when{std::chrono::system_clock::to_time_t(hour_ago), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
}

// The locks of both repositories an operation of the session road can meet: the session's index
// and branch, the folder's index and `main`.
std::vector<fs::path> locks_of(const FolderAndSession& f) {
    const fs::path own = f.ws.gitdir() / "worktrees" / f.worktree.filename();
    return {own / "index.lock", f.ws.gitdir() / "refs/heads/session/x-abc123.lock", f.ws.gitdir() / "index.lock",
            f.ws.gitdir() / "refs/heads/main.lock"};
}

struct Operation {
    const char* name;
    std::function<void(FolderAndSession&)> arrange;  // what the operation then has to record
    std::function<std::string(FolderAndSession&)> run;  // empty when it succeeded, else its error
};


const std::vector<Operation>& operations() {
    static const std::vector<Operation> all = {
        {"a turn's checkpoint", [](FolderAndSession& f) { write_file(f.worktree / "a.txt", "the agent's\n"); },
         [](FolderAndSession& f) {
             auto made = checkpoint::create_checkpoint(f.worktree.string(), f.ws.gitdir(), {}, "Changes");
             if (!made.ok()) return made.error();
             return std::string(made->checkpoint ? "" : "no checkpoint was made");
         }},
        {"a folder snapshot", [](FolderAndSession& f) { write_file(f.ws.folder() / "a.txt", "the user's\n"); },
         [](FolderAndSession& f) {
             checkpoint::CancelFlag never{false};
             auto snapped = checkpoint::snapshot_folder_to_main(
                 f.ws.folder(), f.ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, checkpoint::SnapshotScope{},
                 "Sync folder state", never, [](std::uint64_t, std::optional<std::uint64_t>) {});
             return snapped.ok() ? std::string() : snapped.error();
         }},
        {"a Save", [](FolderAndSession& f) { write_file(f.worktree / "b.txt", "the agent's new file\n"); },
         [](FolderAndSession& f) {
             auto saved = sessions::apply_save(f.target(), false, false);
             return saved.ok() ? std::string() : saved.error();
         }},
        {"a Pull", [](FolderAndSession& f) { write_file(f.ws.folder() / "c.txt", "the user's new file\n"); },
         [](FolderAndSession& f) {
             auto pulled = sessions::pull_session(f.target(), std::nullopt);
             return pulled.ok() ? std::string() : pulled.error();
         }},
    };
    return all;
}

std::size_t count_containing(const LogCapture& logs, const std::string& fragment) {
    std::size_t n = 0;
    for (const std::string& m : logs.messages())
        if (m.find(fragment) != std::string::npos) ++n;
    return n;
}

TEST(StaleLocks, EachOperationSweepsTheLocksAKilledRunLeftAndDoesItsWork) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        FolderAndSession f(Files{{"a.txt", "one\n"}});
        f.fork();
        op.arrange(f);
        const auto locks = locks_of(f);
        for (const fs::path& lock : locks) leave_killed_runs_lock(lock);
        LogCapture logs(logging::Level::info);

        EXPECT_EQ(op.run(f), "");
        std::size_t swept = 0;
        for (const fs::path& lock : locks) {
            if (fs::exists(lock)) continue;
            ++swept;
            // The first look at a folder in this run takes it as an earlier run's; a write that
            // met it, as a killed process's.
            EXPECT_EQ(count_containing(logs, "\"" + lock.string() + "\" left by an earlier run") +
                          count_containing(logs, "Removed orphaned \"" + lock.string() + "\" left by a killed process"),
                      1u)
                << lock;
        }
        EXPECT_GT(swept, 0u);
    }
}

// The index lock a live process holds open (a git still writing) is never taken away: the
// checkpoint and the snapshot fail on it as before, and it stays.
TEST(StaleLocks, AnIndexLockALiveProcessHoldsOpenStaysAndTheWriteFails) {
    for (std::size_t which : {0u, 1u}) {
        const Operation& op = operations()[which];
        SCOPED_TRACE(op.name);
        FolderAndSession f(Files{{"a.txt", "one\n"}});
        f.fork();
        op.arrange(f);
        const fs::path lock = which == 0 ? locks_of(f)[0] : locks_of(f)[2];
        leave_killed_runs_lock(lock);
        const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        LogCapture logs(logging::Level::info);

        const std::string error = op.run(f);
        ::close(held);
        EXPECT_NE(error.find("locked"), std::string::npos) << error;
        EXPECT_TRUE(fs::exists(lock));
        EXPECT_EQ(count_containing(logs, "Removed"), 0u);
    }
}

}  // namespace stale_locks_test
}  // namespace
