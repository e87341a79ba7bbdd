// Lock files a killed app (or a git it started) left in the private repository: a turn's
// checkpoint, a folder snapshot, a Save and a Pull that meet one take it away when no process
// may own it, whatever its time says, and do their work; one a live process holds open, or one a
// live git working in that repository keeps closed (as `git commit -a` keeps its index lock while
// its hook runs), stays, and the operation fails naming it and its holder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/tree_cache.h"
#include "sessions/folder_and_session.h"
#include "sessions/pull.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/git_in_hook.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "runtime/git.h"
#include "support/temp_home.h"
#include "tolvane_git/runner.h"

namespace {
namespace stale_locks_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using session_fixture::Files;
using testing_support::LogCapture;
using testing_support::write_file;

// Sets the file's times `offset` from now (negative: in the past).
void date_by(const fs::path& file, std::chrono::seconds offset) {
    const auto at = std::chrono::system_clock::now() + offset;
    const timespec when{std::chrono::system_clock::to_time_t(at), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A lock file as a killed run left it, dated an hour back (before this run started) unless
// `offset` says otherwise.
void leave_killed_runs_lock(const fs::path& lock, std::chrono::seconds offset = -std::chrono::hours(1)) {
    write_file(lock, "");
    date_by(lock, offset);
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

// A run killed while its clock ran fast, the clock corrected since, leaves locks dated ahead of
// the clock: no process owns them, and they go like any other a killed run left.
TEST(StaleLocks, EachOperationSweepsTheLocksAKilledRunLeftAndDoesItsWork) {
    for (const auto dated : {-std::chrono::seconds(std::chrono::hours(1)), std::chrono::seconds(std::chrono::hours(2))})
    for (const Operation& op : operations()) {
        SCOPED_TRACE(std::string(op.name) + (dated.count() < 0 ? ", dated an hour back" : ", dated two hours ahead"));
        FolderAndSession f(Files{{"a.txt", "one\n"}});
        f.fork();
        op.arrange(f);
        const auto locks = locks_of(f);
        for (const fs::path& lock : locks) leave_killed_runs_lock(lock, dated);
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
        // The first look of a run takes every lock made before the run started, whether the
        // operation meets it or not; one dated ahead goes when a write meets it (the Pull here
        // writes through none of them).
        if (dated.count() < 0) {
            EXPECT_GT(swept, 0u);
        }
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

// Where the agent's (or anyone's) git runs, holding the index lock of the repository it works in.
struct Place {
    const char* name;
    bool session;  // in the session worktree; else in the user's folder, the private repository named
    bool by_environment;  // the repository named by GIT_DIR and GIT_WORK_TREE rather than options
};

testing_support::GitInHook::Start git_start(const FolderAndSession& f, const Place& place) {
    if (place.session) return {.cwd = f.worktree};
    if (place.by_environment)
        return {.cwd = f.ws.folder(),
                .env = {{"GIT_DIR", f.ws.gitdir().string()}, {"GIT_WORK_TREE", f.ws.folder().string()}}};
    return {.cwd = f.ws.folder(),
            .options = {"--git-dir", f.ws.gitdir().string(), "--work-tree", f.ws.folder().string()}};
}

// What writes the index the git holds locked: the app's libgit2 write (a turn's checkpoint of the
// session, a snapshot of the folder) or a git of the app's own through the runner; empty when it
// succeeded, else its error.
std::string write_beside(const FolderAndSession& f, const Place& place, bool through_runner) {
    if (through_runner) {
        auto added = place.session ? f.folder_git().run_in_worktree(f.worktree, {"add", "-A"})
                                   : tolvane_git::git(f.ws.gitdir(), f.ws.folder(), {"add", "-A"});
        return added ? std::string() : added.error();
    }
    if (place.session) {
        auto made = checkpoint::create_checkpoint(f.worktree.string(), f.ws.gitdir(), {}, "Changes");
        return made.ok() ? std::string() : made.error();
    }
    checkpoint::CancelFlag never{false};
    auto snapped = checkpoint::snapshot_folder_to_main(f.ws.folder(), f.ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                       checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                       [](std::uint64_t, std::optional<std::uint64_t>) {});
    return snapped.ok() ? std::string() : snapped.error();
}

// `write_beside` in a child forked from this process: a run of its own, whose first look at the
// repository meets the lock (as the app does after a restart).
std::string write_beside_in_a_new_run(const FolderAndSession& f, const Place& place, bool through_runner) {
    int ends[2];
    if (::pipe(ends) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(ends[0]);
        const std::string error = write_beside(f, place, through_runner);
        const bool written = ::write(ends[1], error.data(), error.size()) == static_cast<ssize_t>(error.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(ends[1]);
    std::string error;
    char chunk[4096];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) error.append(chunk, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the new run failed: " + std::to_string(status);
    return error;
}

// `git commit -a` writes the commit's index to `index.lock`, closes it, and keeps it as that index
// while its pre-commit hook runs: a live git owns the lock though no process holds it open. Neither
// the first look of a new run nor the sweep after a failed write takes it, in a session worktree
// or in the user's folder, by libgit2 or by the runner: the write fails naming the lock and its
// holder, and the git's commit ends with the tree it was asked for.
TEST(StaleLocks, ALockALiveGitKeepsClosedWhileItsHookRunsStaysAndTheFailureNamesIt) {
    const Place places[] = {
        {"the session worktree", true, false},
        {"the folder, the repository named by options", false, false},
        {"the folder, the repository named by the environment", false, true},
    };
    for (const Place& place : places)
        for (const bool new_run : {true, false})
            for (const bool through_runner : {false, true}) {
                SCOPED_TRACE(std::string(place.name) + (new_run ? ", the first look of a new run" : ", a later sweep") +
                             (through_runner ? ", a git of the app's own" : ", a libgit2 write"));
                FolderAndSession f(Files{{"a.txt", "one\n"}, {"b.txt", "two\n"}, {"src/c.txt", "three\n"}});
                f.fork();
                const fs::path root = place.session ? f.worktree : f.ws.folder();
                write_file(root / "a.txt", "edited by the agent\n");
                const fs::path lock = (place.session ? f.ws.gitdir() / "worktrees" / f.worktree.filename() : f.ws.gitdir()) /
                                      "index.lock";
                testing_support::GitInHook git(git_start(f, place));
                ASSERT_TRUE(git.in_hook());
                ASSERT_TRUE(fs::exists(lock));
                // As if the hook had run for more than a minute already.
                if (!new_run) date_by(lock, -std::chrono::seconds(120));
                LogCapture logs(logging::Level::info);

                const std::string error =
                    new_run ? write_beside_in_a_new_run(f, place, through_runner) : write_beside(f, place, through_runner);
                EXPECT_TRUE(fs::exists(lock));
                EXPECT_NE(error.find("index.lock is held by git (pid " + std::to_string(git.pid()) + ")"), std::string::npos)
                    << error;
                EXPECT_EQ(count_containing(logs, "Removed"), 0u);

                const auto ended = git.release();
                EXPECT_EQ(ended.code, 0) << ended.output;
                const std::vector<std::string> in_repository =
                    place.session ? std::vector<std::string>{"-C", f.worktree.string()}
                                  : std::vector<std::string>{"--git-dir", f.ws.gitdir().string()};
                auto ask = [&](std::vector<std::string> args) {
                    args.insert(args.begin(), in_repository.begin(), in_repository.end());
                    return checkpoint_fixture::must_git(args);
                };
                EXPECT_EQ(ask({"log", "-1", "--format=%s", "HEAD"}), "agent: edit a");
                EXPECT_EQ(ask({"ls-tree", "-r", "--name-only", "HEAD"}), "a.txt\nb.txt\nsrc/c.txt");
                EXPECT_EQ(ask({"show", "HEAD:a.txt"}), "edited by the agent");
            }
}

// A git killed in its hook leaves its lock, and its hook behind in the worktree (as the agent's
// shells and a dev server sit there): no git owns the lock any more, so the first look of a new run
// and a later sweep both take it, and the turn's checkpoint is made.
TEST(StaleLocks, TheLockOfAGitKilledInItsHookGoesThoughItsHookStillSitsInTheWorktree) {
    for (const bool new_run : {true, false}) {
        SCOPED_TRACE(new_run ? "the first look of a new run" : "a later sweep");
        FolderAndSession f(Files{{"a.txt", "one\n"}, {"b.txt", "two\n"}});
        f.fork();
        write_file(f.worktree / "a.txt", "edited by the agent\n");
        const fs::path lock = f.ws.gitdir() / "worktrees" / f.worktree.filename() / "index.lock";
        testing_support::GitInHook git({.cwd = f.worktree});
        ASSERT_TRUE(git.in_hook());
        git.kill_git();
        ASSERT_TRUE(fs::exists(lock));
        LogCapture logs(logging::Level::info);

        const Place session{"the session worktree", true, false};
        const std::string error = new_run ? write_beside_in_a_new_run(f, session, false) : write_beside(f, session, false);
        EXPECT_EQ(error, "");
        EXPECT_FALSE(fs::exists(lock));
        if (!new_run) {
            EXPECT_EQ(count_containing(logs, "Removed orphaned \"" + lock.string() + "\" left by a killed process"), 1u);
        }
        EXPECT_EQ(checkpoint_fixture::must_git({"-C", f.worktree.string(), "show", "HEAD:a.txt"}), "edited by the agent");
    }
}


// The lock of `main` a killed git left (no process holds it), met by a Save whose own look at the
// session (`git status` beside the folder's snapshot) is still running as the snapshot moves
// `main`. A wrapper keeps that git alive, waiting on a FIFO, until the snapshot is over; no clock
// decides when it ends.
class LookHeldThroughTheSnapshot {
public:
    explicit LookHeldThroughTheSnapshot(const fs::path& scratch)
        : in_(scratch / "look-in"), out_(scratch / "look-out") {
        const fs::path wrapper = scratch / "git";  // a git by its command name
        const fs::path once = scratch / "look-once";
        write_file(once, "");
        EXPECT_EQ(::mkfifo(in_.c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo(out_.c_str(), 0600), 0);
        write_file(wrapper, "#!/bin/sh\n"
                            "case \" $* \" in\n"
                            "  *\" status --porcelain=v1 -z --untracked-files=all \"*)\n"
                            "    if [ -e '" + once.string() + "' ]; then rm -f '" + once.string() + "'; echo in > '" +
                                in_.string() + "'; read line < '" + out_.string() + "'; fi ;;\n"
                            "esac\n"
                            "exec /usr/bin/git \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        runtime::store_resolved_git(runtime::Resolved{wrapper, {}, {}});
    }
    ~LookHeldThroughTheSnapshot() {
        if (ender_.joinable()) ender_.join();
        runtime::store_resolved_git(std::nullopt);
    }
    LookHeldThroughTheSnapshot(const LookHeldThroughTheSnapshot&) = delete;
    LookHeldThroughTheSnapshot& operator=(const LookHeldThroughTheSnapshot&) = delete;

    // From the snapshot's walk: waits until the look's git is running, then lets it end once the
    // snapshot is over (the snapshot holds SNAPSHOT_MAIN_LOCK until then).
    void hold_while_the_snapshot_runs() {
        std::ifstream(in_) >> std::ws;
        ender_ = std::thread([this] {
            std::lock_guard<std::mutex> over(checkpoint::SNAPSHOT_MAIN_LOCK);
            std::ofstream(out_) << "go\n";
        });
    }

private:
    fs::path in_, out_;
    std::thread ender_;
};

// The trial's Save: a stale `refs/heads/main.lock`, made before the Save or while its snapshot
// walks, and the Save's own look beside the snapshot, a live git in the session worktree. That git
// takes no lock of `main`, so the Save judges the lock as the sweep does with no git of its own
// running: it goes, and the Save goes through (never libgit2's "failed to lock file").
TEST(StaleLocks, AMainLockNoProcessHoldsGoesThoughTheSavesOwnLookRunsBesideItsSnapshot) {
    for (const bool during_the_walk : {false, true}) {
        SCOPED_TRACE(during_the_walk ? "left while the snapshot walks" : "left before the Save");
        FolderAndSession f(Files{{"a.txt", "one\n"}});
        f.fork();
        write_file(f.ws.folder() / "u.txt", "the user's new file\n");
        write_file(f.worktree / "b.txt", "the agent's new file\n");
        const fs::path lock = f.ws.gitdir() / "refs/heads/main.lock";
        if (!during_the_walk) write_file(lock, "");
        testing_support::TempDir scratch;
        LookHeldThroughTheSnapshot look(scratch.path());
        bool held = false;
        testing_support::HookOverride<void(std::string_view)> walk(checkpoint::on_walk_path, [&](std::string_view) {
            if (held) return;
            held = true;
            look.hold_while_the_snapshot_runs();
            if (during_the_walk) write_file(lock, "");
        });
        LogCapture logs(logging::Level::info);

        auto saved = sessions::apply_save(f.target(), false, false);
        ASSERT_TRUE(held);
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_EQ(count_containing(logs, "Removed orphaned \"" + lock.string() + "\" left by a killed process"), 1u);
        EXPECT_EQ(testing_support::read_file(f.ws.folder() / "b.txt"), "the agent's new file\n");
        EXPECT_EQ(checkpoint_fixture::must_git({"--git-dir", f.ws.gitdir().string(), "show", "main:u.txt"}),
                  "the user's new file");
        EXPECT_EQ(checkpoint_fixture::must_git({"--git-dir", f.ws.gitdir().string(), "show", "main:b.txt"}),
                  "the agent's new file");
    }
}

// A `refs/heads/main.lock` with a live git that may own it (the agent's `git commit -a` in the
// session, or a git run on the private repository for the folder, stopped in its hook): the Save
// leaves the lock, writes nothing and says so in its own words, naming the lock and that git
// (never libgit2's "failed to lock file"); once that git is done, the lock is a killed git's, and
// the next Save sweeps it and goes through.
TEST(StaleLocks, AMainLockALiveGitMayOwnStopsTheSaveInItsOwnWordsNamingTheLockAndTheGit) {
    const Place places[] = {
        {"the session worktree", true, false},
        {"the folder, the repository named by options", false, false},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        FolderAndSession f(Files{{"a.txt", "one\n"}});
        f.fork();
        write_file(f.worktree / "b.txt", "the agent's new file\n");
        write_file((place.session ? f.worktree : f.ws.folder()) / "a.txt", "edited by the git in its hook\n");
        const fs::path lock = f.ws.gitdir() / "refs/heads/main.lock";
        write_file(lock, "");
        const std::string main_before = checkpoint_fixture::must_git({"--git-dir", f.ws.gitdir().string(), "rev-parse", "main"});
        {
            testing_support::GitInHook git(git_start(f, place));
            ASSERT_TRUE(git.in_hook());
            LogCapture logs(logging::Level::info);

            auto refused = sessions::apply_save(f.target(), false, false);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error(), "Couldn't save session 'Fix': " + lock.string() + " is held by git (pid " +
                                           std::to_string(git.pid()) +
                                           "), which is still running: Tolvane left it in place, try again once it "
                                           "has finished. Nothing was written into your folder.");
            EXPECT_TRUE(fs::exists(lock));
            EXPECT_EQ(count_containing(logs, "Removed"), 0u);
            EXPECT_FALSE(fs::exists(f.ws.folder() / "b.txt"));
            EXPECT_EQ(checkpoint_fixture::must_git({"--git-dir", f.ws.gitdir().string(), "rev-parse", "main"}), main_before);
            (void)git.release();
        }
        auto saved = sessions::apply_save(f.target(), false, false);
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_EQ(testing_support::read_file(f.ws.folder() / "b.txt"), "the agent's new file\n");
        EXPECT_EQ(testing_support::read_file(f.ws.folder() / "a.txt"), "edited by the git in its hook\n");
    }
}

// A live git takes `main`'s lock after the Save judged it, while the Save writes into the folder
// (the agent's `git commit -a` stopped in its hook, the lock left by a killed git): the Save's
// move of `main` is refused, and the Save says so in its own words, naming the lock and that git
// and what the folder holds (never git's "cannot lock ref"); once that git is done, the next Save
// sweeps the lock and goes through with the agent's commit in it.
TEST(StaleLocks, AMainLockALiveGitMayOwnTakenWhileTheSaveWritesIsNamedInTheSavesWords) {
    FolderAndSession f(Files{{"a.txt", "one\n"}});
    f.fork();
    write_file(f.worktree / "b.txt", "the agent's new file\n");
    const fs::path lock = f.ws.gitdir() / "refs/heads/main.lock";
    std::optional<testing_support::GitInHook> git;
    bool started = false;
    testing_support::HookOverride<void(const sessions::integrity::SessionTarget&)> agent(
        sessions::after_whole_write, [&](const sessions::integrity::SessionTarget&) {
            if (started) return;
            started = true;
            write_file(f.worktree / "a.txt", "edited by the git in its hook\n");
            write_file(lock, "");
            git.emplace(testing_support::GitInHook::Start{.cwd = f.worktree});
        });

    auto refused = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(git && git->in_hook());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Couldn't publish session 'Fix': " + lock.string() + " is held by git (pid " +
                                   std::to_string(git->pid()) +
                                   "), which is still running: Tolvane left it in place, try again once it has "
                                   "finished. Your folder already holds the session's version of b.txt; every other "
                                   "file is as it was. Your session is unchanged \xE2\x80\x94 Save again to finish.");
    EXPECT_TRUE(fs::exists(lock));

    const auto ended = git->release();
    EXPECT_EQ(ended.code, 0) << ended.output;
    git.reset();
    auto saved = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "a.txt"), "edited by the git in its hook\n");
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "b.txt"), "the agent's new file\n");
}

}  // namespace stale_locks_test

namespace stale_locks_split_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using session_fixture::Files;
using testing_support::write_file;

// The agent works with `core.splitIndex=true`: its index stands split (an extension libgit2 cannot
// read) and its `git commit -a` keeps the index's lock closed while the hook runs. A Save then
// cannot make the index whole: it stops before writing anything, naming the lock and the git that
// holds it (never libgit2's "unsupported mandatory extension"); once that git is done, the Save
// makes the index whole and goes through.
TEST(StaleLocks, ASplitIndexALiveGitIsWritingStopsTheSaveNamingTheLockAndTheGit) {
    FolderAndSession f(Files{{"a.txt", "one\n"}, {"b.txt", "two\n"}});
    f.fork();
    write_file(f.worktree / "b.txt", "two, staged split\n");
    f.session_git({"-c", "core.splitIndex=true", "add", "-A"});
    write_file(f.worktree / "a.txt", "edited by the agent\n");
    write_file(f.worktree / "c.txt", "the agent's new file\n");
    const fs::path lock = f.ws.gitdir() / "worktrees" / f.worktree.filename() / "index.lock";
    testing_support::GitInHook git({.cwd = f.worktree, .options = {"-c", "core.splitIndex=true"}});
    ASSERT_TRUE(git.in_hook());
    ASSERT_TRUE(fs::exists(lock));

    auto saved = sessions::apply_save(f.target(), false, false);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().find(lock.string() + " is held by git (pid " + std::to_string(git.pid()) +
                                 "), which is still running: Tolvane left it in place, try again once it has finished"),
              std::string::npos)
        << saved.error();
    EXPECT_EQ(saved.error().find("unsupported mandatory extension"), std::string::npos) << saved.error();
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "a.txt"), "one\n");
    EXPECT_FALSE(fs::exists(f.ws.folder() / "c.txt"));

    const auto ended = git.release();
    EXPECT_EQ(ended.code, 0) << ended.output;
    saved = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "a.txt"), "edited by the agent\n");
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "b.txt"), "two, staged split\n");
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "c.txt"), "the agent's new file\n");
}

// The same split index, locked by the agent's live `git commit -a`, met by a turn's checkpoint and
// by a Pull: each stops naming the lock and the git that holds it, with the index left as that git
// keeps it; once the commit is done, each makes the index whole and records everything, the file
// staged in the split index among it.
TEST(StaleLocks, ASplitIndexALiveGitIsWritingStopsATurnAndAPullNamingTheLockAndTheGit) {
    struct Case {
        const char* name;
        std::function<std::string(FolderAndSession&)> run;  // empty when it succeeded, else its error
    };
    const std::vector<Case> cases = {
        {"a turn's checkpoint",
         [](FolderAndSession& f) {
             auto made = checkpoint::create_checkpoint(f.worktree.string(), f.ws.gitdir(), {}, "Changes");
             return made.ok() ? std::string() : made.error();
         }},
        {"a Pull",
         [](FolderAndSession& f) {
             auto pulled = sessions::pull_session(f.target(), std::nullopt);
             return pulled.ok() ? std::string() : pulled.error();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderAndSession f(Files{{"a.txt", "one\n"}, {"b.txt", "two\n"}});
        f.fork();
        write_file(f.ws.folder() / "u.txt", "the user's new file\n");
        f.snapshot();
        write_file(f.worktree / "b.txt", "two, staged split\n");
        f.session_git({"-c", "core.splitIndex=true", "add", "-A"});
        write_file(f.worktree / "a.txt", "edited by the agent\n");
        const fs::path lock = f.ws.gitdir() / "worktrees" / f.worktree.filename() / "index.lock";
        {
            testing_support::GitInHook git({.cwd = f.worktree, .options = {"-c", "core.splitIndex=true"}});
            ASSERT_TRUE(git.in_hook());
            write_file(f.worktree / "c.txt", "the agent's new file\n");
            ASSERT_TRUE(fs::exists(lock));

            const std::string refused = c.run(f);
            EXPECT_NE(refused.find(lock.string() + " is held by git (pid " + std::to_string(git.pid()) +
                                   "), which is still running: Tolvane left it in place, try again once it has "
                                   "finished"),
                      std::string::npos)
                << refused;
            EXPECT_EQ(refused.find("unsupported mandatory extension"), std::string::npos) << refused;
            EXPECT_TRUE(fs::exists(lock));

            const auto ended = git.release();
            EXPECT_EQ(ended.code, 0) << ended.output;
        }
        EXPECT_EQ(c.run(f), "");
        for (const auto& [path, text] : {std::pair{"a.txt", "edited by the agent"}, std::pair{"b.txt", "two, staged split"},
                                         std::pair{"c.txt", "the agent's new file"}})
            EXPECT_EQ(f.session_git({"show", std::string("HEAD:") + path}), text) << path;
    }
}

// The agent's git splits the session's index while a Pull writes the folder's changes into the
// session: the Pull makes the index whole again before it brings the index up to date, and goes
// through (never libgit2's "unsupported mandatory extension"), the agent's edit kept.
TEST(StaleLocks, AnIndexSplitWhileAPullWritesIsMadeWholeAndThePullGoesThrough) {
    FolderAndSession f(Files{{"a.txt", "one\n"}, {"b.txt", "two\n"}});
    f.fork();
    write_file(f.ws.folder() / "u.txt", "the user's new file\n");
    f.snapshot();
    bool split = false;
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> agent(
        sessions::place_written_entry, [&](std::string_view, const std::function<tolvane::Status()>& place) {
            if (!split) {
                split = true;
                write_file(f.worktree / "b.txt", "two, staged split\n");
                f.session_git({"-c", "core.splitIndex=true", "add", "b.txt"});
            }
            return place();
        });

    auto pulled = sessions::pull_session(f.target(), std::nullopt);
    ASSERT_TRUE(split);
    ASSERT_TRUE(pulled.ok()) << pulled.error();
    EXPECT_EQ(testing_support::read_file(f.worktree / "u.txt"), "the user's new file\n");
    EXPECT_EQ(f.session_git({"show", "HEAD:u.txt"}), "the user's new file");
    // The index is the merge's, as after any Pull; the agent's edit stands in its file, and the
    // next turn's checkpoint records it.
    EXPECT_EQ(testing_support::read_file(f.worktree / "b.txt"), "two, staged split\n");
    auto made = checkpoint::create_checkpoint(f.worktree.string(), f.ws.gitdir(), {}, "Changes");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(f.session_git({"show", "HEAD:b.txt"}), "two, staged split");
}

}  // namespace stale_locks_split_test

namespace stale_locks_let_go_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using session_fixture::Files;
using testing_support::write_file;

struct Road {
    const char* name;
    std::function<std::string(FolderAndSession&)> run;  // empty when it succeeded, else its error
};

const std::vector<Road>& roads() {
    static const std::vector<Road> all = {
        {"a turn's checkpoint",
         [](FolderAndSession& f) {
             auto made = checkpoint::create_checkpoint(f.worktree.string(), f.ws.gitdir(), {}, "Changes");
             if (!made.ok()) return made.error();
             return std::string(made->checkpoint ? "" : "no checkpoint was made");
         }},
        {"a Pull",
         [](FolderAndSession& f) {
             auto pulled = sessions::pull_session(f.target(), std::nullopt);
             return pulled.ok() ? std::string() : pulled.error();
         }},
    };
    return all;
}

// The agent's `git commit -a` ends (its hook done, its lock renamed over the index, its branch
// moved) just after the app's index write met its lock and before the sweep looked for its owner:
// no one holds the lock any more. The write is made again instead of answering libgit2's "the
// index is locked", and the turn's checkpoint, which read the branch before the agent's commit,
// walks again and goes on top of it instead of answering libgit2's "current tip is not the first
// parent". Everything ends in a commit: the agent's edit in its own, the file its `commit -a`
// left untracked in the app's.
TEST(StaleLocks, AGitThatLetsItsLockGoAsTheWriteMeetsItLeavesNoLockedAnswerAndEveryEditInACommit) {
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        FolderAndSession f(Files{{"a.txt", "one\n"}, {"b.txt", "two\n"}});
        f.fork();
        write_file(f.ws.folder() / "u.txt", "the user's new file\n");
        f.snapshot();
        write_file(f.worktree / "a.txt", "edited by the agent\n");
        write_file(f.worktree / "c.txt", "the agent's new file\n");
        testing_support::GitInHook git({.cwd = f.worktree});
        ASSERT_TRUE(git.in_hook());
        int met = 0;
        testing_support::GitInHook::Ended ended;
        testing_support::HookOverride<void()> let_go(checkpoint::on_index_lock_met, [&] {
            if (++met == 1) ended = git.release();
        });

        EXPECT_EQ(road.run(f), "");
        EXPECT_EQ(met, 1);
        EXPECT_EQ(ended.code, 0) << ended.output;
        EXPECT_EQ(f.session_git({"rev-list", "--count", "--grep=^agent: edit a$", "HEAD"}), "1");
        for (const auto& [path, text] : {std::pair{"a.txt", "edited by the agent"}, std::pair{"b.txt", "two"},
                                         std::pair{"c.txt", "the agent's new file"}})
            EXPECT_EQ(f.session_git({"show", std::string("HEAD:") + path}), text) << path;
        EXPECT_EQ(f.session_git({"status", "--porcelain"}), "");
    }
}

// The agent's own `git commit -a` moves the session's branch while the turn's checkpoint walks the
// worktree: the checkpoint walks again and goes on top of the agent's commit, with the edit the
// agent made after its commit in it.
TEST(StaleLocks, ABranchTheAgentsGitMovesWhileTheCheckpointWalksHasTheCheckpointOnTop) {
    FolderAndSession f(Files{{"a.txt", "one\n"}, {"b.txt", "two\n"}});
    f.fork();
    write_file(f.worktree / "a.txt", "edited by the agent\n");
    int walked = 0;
    testing_support::HookOverride<void(std::string_view)> agent(checkpoint::on_walk_path, [&](std::string_view) {
        if (++walked != 1) return;
        f.session_git({"-c", "user.name=Agent", "-c", "user.email=agent@example.invalid", "commit", "-q", "-a", "-m",
                       "agent: mid-walk"});
        write_file(f.worktree / "b.txt", "edited after the agent's commit\n");
    });

    auto made = checkpoint::create_checkpoint(f.worktree.string(), f.ws.gitdir(), {}, "Changes");
    ASSERT_GT(walked, 0);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->checkpoint.has_value());
    EXPECT_EQ(f.session_git({"log", "--format=%s", "-2", "HEAD"}), "Changes\nagent: mid-walk");
    EXPECT_EQ(f.session_git({"show", "HEAD:a.txt"}), "edited by the agent");
    EXPECT_EQ(f.session_git({"show", "HEAD:b.txt"}), "edited after the agent's commit");
}

// A branch another git keeps moving under every walk: after its last walk the checkpoint says so
// in the app's words, and the branch keeps that git's commits.
TEST(StaleLocks, ABranchMovedUnderEveryWalkIsNamedInTheAppsWords) {
    FolderAndSession f(Files{{"a.txt", "one\n"}});
    f.fork();
    write_file(f.worktree / "a.txt", "edited by the agent\n");
    int commits = 0;
    // A commit of HEAD's own tree, made without the index (which the walk has staged by then).
    const auto commit = [&] {
        const std::string made = f.session_git({"-c", "user.name=Agent", "-c", "user.email=agent@example.invalid",
                                                "commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m",
                                                "agent: " + std::to_string(++commits)});
        f.session_git({"update-ref", "HEAD", made});
    };
    // The first walk writes its tree; a later one, with nothing new to stage, compares only.
    testing_support::HookOverride<void()> on_write(checkpoint::on_tree_write, commit);
    testing_support::HookOverride<void(std::string_view)> on_compare(checkpoint::on_compare_path,
                                                                     [&](std::string_view) { commit(); });

    auto made = checkpoint::create_checkpoint(f.worktree.string(), f.ws.gitdir(), {}, "Changes");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "The branch 'session/x-abc123' of " + f.worktree.string() +
                                " moved while Tolvane was recording its changes (another git committed onto it "
                                "meanwhile). Nothing was recorded and no file was changed \xE2\x80\x94 try again once "
                                "that git is done.");
    EXPECT_EQ(f.session_git({"log", "--format=%s", "-1", "HEAD"}), "agent: " + std::to_string(commits));
    EXPECT_EQ(testing_support::read_file(f.worktree / "a.txt"), "edited by the agent\n");
}

}  // namespace stale_locks_let_go_test
}  // namespace
