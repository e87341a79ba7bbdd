// The runner's retries: work-tree files held by another program, git's index lock, and the sweeps
// of the locks a killed process left behind (the index's, a ref's) and an earlier run left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "platform/working_processes.h"
#include "support/forged_value.h"
#include "support/git_in_hook.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "tolvane_git/runner_fixture.h"
#include "tolvane_git/stale_locks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runner_fixture::RunnerRepo;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::write_file;
namespace tg = tolvane_git;

constexpr const char* UNLINK_ERROR = "error: unable to unlink 'a.txt': Operation not permitted";
constexpr const char* ADVICE =
    "This usually means another program had those files open while Tolvane was updating them \xE2\x80\x94 "
    "cloud sync (Google Drive, Dropbox, OneDrive) is the common cause. The files themselves are fine and "
    "nothing was changed. Wait for syncing to finish and try again.";

// Sets the file's modification time `seconds` from now (negative: in the past).
void set_mtime(const fs::path& file, long seconds) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[1].tv_sec += seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::size_t count_containing(const LogCapture& logs, const std::string& fragment) {
    std::size_t n = 0;
    for (const std::string& m : logs.messages())
        if (m.find(fragment) != std::string::npos) ++n;
    return n;
}

TEST(RunnerRetry, LockedWorktreeFilesAreRetriedThreeTimesThenExplained) {
    LogCapture logs(logging::Level::info);
    RunnerRepo repo;
    repo.use_fake_git("FAKE_GIT_ACTION=unlink\nFAKE_GIT_ON=checkout\n");
    auto r = repo.project().run({"checkout", "main"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("git checkout main failed: ") + UNLINK_ERROR + "\n\n" + ADVICE);

    auto calls = repo.calls_of("checkout");
    ASSERT_EQ(calls.size(), 4u);
    // The waits between attempts: 250 ms, 1 s and 4 s (lower bounds; the upper bound only guards
    // against a runaway loop).
    EXPECT_GE(calls[1].time - calls[0].time, 0.24);
    EXPECT_GE(calls[2].time - calls[1].time, 0.99);
    EXPECT_GE(calls[3].time - calls[2].time, 3.99);
    EXPECT_LT(calls[3].time - calls[0].time, 60.0);

    EXPECT_EQ(count_containing(logs, "hit a locked working-tree file; retrying in 250ms ("), 1u);
    EXPECT_EQ(count_containing(logs, "hit a locked working-tree file; retrying in 1s ("), 1u);
    EXPECT_EQ(count_containing(logs, "hit a locked working-tree file; retrying in 4s ("), 1u);
    EXPECT_EQ(count_containing(logs, std::string("git checkout main still blocked by a locked working-tree file "
                                                 "after 4 attempts: git checkout main failed: ") +
                                         UNLINK_ERROR),
              1u);
}

// Git's own words reach the retry line as a safe value: a line of its output cannot pass for a
// line of the log, and a long output is cut.
TEST(RunnerRetry, TheRetryLineShowsGitsOutputAsASafeValue) {
    using testing_support::FORGED;
    LogCapture logs(logging::Level::info);
    RunnerRepo repo;
    const std::string said = FORGED + "\nerror: unable to unlink a.txt: Operation not permitted";
    repo.use_fake_git("FAKE_GIT_ACTION=unlink\nFAKE_GIT_ON=checkout\nFAKE_GIT_TIMES=1\nFAKE_GIT_STDERR='" + said +
                      "'\n");
    auto r = repo.project().run({"checkout", "-q", "main"});
    ASSERT_TRUE(r) << r.error();
    const auto retried = testing_support::messages_starting(logs, "git checkout -q main hit a locked working-tree file");
    ASSERT_EQ(retried.size(), 1u) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(retried[0], "git checkout -q main hit a locked working-tree file; retrying in 250ms (" +
                              logging::outside_value("git checkout -q main failed: " + said) + ")");
    EXPECT_TRUE(testing_support::shows_forged_safely(retried[0]));
}

TEST(RunnerRetry, AWorktreeLockThatClearsSucceedsOnTheNextAttempt) {
    RunnerRepo repo;
    repo.use_fake_git("FAKE_GIT_ACTION=unlink\nFAKE_GIT_ON=checkout\nFAKE_GIT_TIMES=1\n"
                      "FAKE_GIT_STDERR=\"error: unable to unlink 'a.txt': Permission denied\"\n");
    auto r = repo.project().run({"checkout", "-q", "main"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(repo.calls_of("checkout").size(), 2u);
}

TEST(RunnerRetry, OtherFailuresAreNotRetried) {
    RunnerRepo repo;
    // A lock text under a subcommand that does not write the work tree, and a failure of another kind.
    repo.use_fake_git("FAKE_GIT_ACTION=unlink\nFAKE_GIT_ON=status\n");
    EXPECT_FALSE(repo.project().run({"status"}));
    EXPECT_EQ(repo.calls_of("status").size(), 1u);

    repo.use_fake_git("FAKE_GIT_ACTION=silent-128\nFAKE_GIT_ON=checkout\n");
    auto r = repo.project().run({"checkout", "main"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "git checkout main failed: no output from git process");
    EXPECT_EQ(repo.calls_of("checkout").size(), 1u);  // no index.lock exists: nothing to wait for
}

// A lock a live git keeps closed (`git commit -a` while its hook runs) is that git's, however long
// the hook has run: waited for twice, then the failure is git's and names the lock and its holder.
TEST(RunnerRetry, AnIndexLockALiveGitKeepsIsWaitedForTwiceThenTheFailureNamesItsHolder) {
    LogCapture logs(logging::Level::info);
    RunnerRepo repo;
    write_file(repo.worktree() / "a.txt", "edited by the agent\n");
    testing_support::GitInHook held({.cwd = repo.worktree(),
                                     .options = {"--git-dir", repo.gitdir().string(), "--work-tree", repo.worktree().string()}});
    ASSERT_TRUE(held.in_hook());
    const fs::path lock = repo.gitdir() / "index.lock";
    set_mtime(lock, -3600);
    repo.use_fake_git();

    auto r = repo.project().run({"commit", "-q", "-m", "second"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("git commit -q -m second failed: fatal: Unable to create '", 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("This usually means"), std::string::npos);
    const std::string named = "\n\n" + lock.string() + " is held by git (pid " + std::to_string(held.pid()) +
                              "), which is still running: Tolvane left it in place, try again once it has finished";
    EXPECT_TRUE(r.error().ends_with(named)) << r.error();
    auto calls = repo.calls_of("commit");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_GE(calls[1].time - calls[0].time, 0.24);
    EXPECT_GE(calls[2].time - calls[1].time, 0.99);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(count_containing(logs, "Removed"), 0u);
    const auto ended = held.release();
    EXPECT_EQ(ended.code, 0) << ended.output;
    EXPECT_EQ(RunnerRepo::must(tg::git_in_gitdir(repo.gitdir(), {"show", "main:a.txt"})), "edited by the agent");
}

TEST(RunnerRetry, AnOrphanedIndexLockIsSweptOnceAndTheCommandRepeated) {
    LogCapture logs(logging::Level::info);
    RunnerRepo repo;
    repo.use_fake_git();
    write_file(repo.worktree() / "b.txt", "two\n");
    ASSERT_TRUE(repo.project().run({"add", "-A"}));
    const fs::path lock = repo.gitdir() / "index.lock";
    write_file(lock, "");
    set_mtime(lock, -61);

    auto r = repo.project().run({"commit", "-q", "-m", "second"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(repo.calls_of("commit").size(), 2u);
    EXPECT_EQ(count_containing(logs, "Removed orphaned"), 1u);
    EXPECT_TRUE(logs.contains("Removed orphaned \"" + lock.string() + "\" left by a killed process"));
}

TEST(RunnerRetry, AnOrphanedIndexLockStaysWhileAStreamedChildRuns) {
    LogCapture logs(logging::Level::info);
    RunnerRepo repo;
    write_file(repo.worktree() / "b.txt", "two\n");
    ASSERT_TRUE(repo.project().run({"add", "-A"}));
    repo.use_fake_git("FAKE_GIT_ACTION=sleep\nFAKE_GIT_ON=checkout\n");

    std::atomic<bool> cancel{false};
    std::thread streamed([&] {
        auto s = tg::run_git_command_streaming(repo.root(), {"checkout", "x"}, {"checkout", "x"}, {}, &cancel);
        (void)s;
    });
    ASSERT_TRUE(testing_support::poll_until([&] { return fs::exists(repo.state() / "pid"); }));

    const fs::path lock = repo.gitdir() / "index.lock";
    write_file(lock, "");
    set_mtime(lock, -61);
    auto r = repo.project().run({"commit", "-q", "-m", "second"});
    cancel.store(true);
    streamed.join();

    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(repo.calls_of("commit").size(), 3u);
    EXPECT_EQ(count_containing(logs, "Removed orphaned"), 0u);
}

TEST(RunnerRetry, AWorktreeRunAsksGitWhereItsIndexLockIs) {
    RunnerRepo repo;
    const fs::path session = repo.root() / "session";
    ASSERT_TRUE(repo.project().run_in_gitdir({"worktree", "add", "-q", "-b", "s", session.string(), "main"}));
    write_file(session / "b.txt", "two\n");
    ASSERT_TRUE(repo.project().run_in_worktree(session, {"add", "-A"}));
    auto lock_dir = repo.project().run_in_worktree(session, {"rev-parse", "--absolute-git-dir"});
    ASSERT_TRUE(lock_dir) << lock_dir.error();
    const fs::path lock = fs::path(*lock_dir) / "index.lock";
    ASSERT_NE(lock.parent_path(), repo.gitdir());  // the worktree's own folder inside the gitdir
    write_file(lock, "");
    set_mtime(lock, -61);

    repo.use_fake_git();
    auto r = repo.project().run_in_worktree(session, {"commit", "-q", "-m", "in session"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(repo.calls_of("rev-parse").size(), 1u);
}

// A process sitting in `folder` until it is dropped: a git (reading its input, which never ends)
// or a shell.
process::Child sitting_in(const fs::path& folder, bool git) {
    auto started = process::start({.argv = git ? std::vector<std::string>{"git", "hash-object", "--stdin"}
                                               : std::vector<std::string>{"sh", "-c", "read line"},
                                   .cwd = folder,
                                   .stdin_mode = process::Stdio::pipe});
    EXPECT_TRUE(started.ok()) << (started ? "" : started.error());
    process::Child child = std::move(started).value();
    EXPECT_TRUE(testing_support::poll_until([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/cwd", ec) == fs::canonical(folder) &&
               platform::command_name(child.pid()) == std::optional<std::string>(git ? "git" : "sh");
    }));
    return child;
}

// Time tells nothing of who owns a lock: one made just now, or dated ahead of the clock, that no
// process may own is swept like one a killed run left long ago. A live git at work in the lock's
// folder owns it; a git elsewhere, or a shell sitting in that folder, does not.
TEST(RunnerRetry, TheSweepJudgesBusyFlagHoldersAndPresenceButNotTime) {
    testing_support::TempDir dir;
    testing_support::TempDir elsewhere;
    LogCapture logs(logging::Level::info);
    const fs::path lock = dir.path() / "index.lock";
    enum class Near { nothing, git_here, git_elsewhere, shell_here };
    struct Case {
        const char* name;
        long age;  // an hour back is before this run started
        bool busy;
        bool held_open;
        Near near;
        bool swept;
    };
    const Case cases[] = {
        {"busy", -3600, true, false, Near::nothing, false},
        {"made just now, in this run", 0, false, false, Near::nothing, true},
        {"in the future", 7200, false, false, Near::nothing, true},
        {"held open by a live process", -3600, false, true, Near::nothing, false},
        {"made before this run started", -3600, false, false, Near::nothing, true},
        {"a live git works in its folder", -3600, false, false, Near::git_here, false},
        {"a live git works elsewhere", -3600, false, false, Near::git_elsewhere, true},
        {"a shell sits in its folder", -3600, false, false, Near::shell_here, true},
    };
    std::size_t swept = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(lock, "");
        set_mtime(lock, c.age);
        const int held = c.held_open ? ::open(lock.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        process::Child near;
        if (c.near != Near::nothing)
            near = sitting_in(c.near == Near::git_elsewhere ? elsewhere.path() : dir.path(), c.near != Near::shell_here);
        std::optional<tg::FileHolder> holder;
        EXPECT_EQ(tg::sweep_lock_if_orphaned(lock, c.busy, &holder), c.swept);
        EXPECT_EQ(fs::exists(lock), !c.swept);
        if (c.near == Near::git_here) {
            ASSERT_TRUE(holder);
            EXPECT_EQ(holder->pid, near.pid());
            EXPECT_EQ(holder->name, "git");
        } else if (c.held_open) {
            ASSERT_TRUE(holder);
            EXPECT_EQ(holder->pid, ::getpid());
        } else {
            EXPECT_FALSE(holder);
        }
        if (held >= 0) ::close(held);
        if (near.running()) {
            (void)near.kill();
            (void)near.wait();
        }
        if (c.swept) ++swept;
    }
    EXPECT_FALSE(tg::sweep_lock_if_orphaned(dir.path() / "missing.lock", false));
    EXPECT_EQ(count_containing(logs, "Removed orphaned"), swept);
}

// A ref's lock that a killed process left refuses git's commit ("cannot lock ref"): an orphaned one
// is swept and the commit repeated, however new; one a live process holds open, or one a live git
// working in the repository may keep closed (between writing it and renaming it), stays and the
// commit fails naming it.
TEST(RunnerRetry, AnOrphanedRefLockIsSweptOnceAndTheCommitRepeatedButALiveOneStays) {
    struct Case {
        const char* name;
        long age;
        bool held_open;
        bool git_at_work;
        bool swept;
    };
    const Case cases[] = {
        {"left before this run started", -3600, false, false, true},
        {"held open by a live process", -3600, true, false, false},
        {"made just now, no process may own it", 0, false, false, true},
        {"a live git works in the repository", 0, false, true, false},
    };
    for (const Case& c : cases) {
        LogCapture logs(logging::Level::info);
        RunnerRepo repo;
        write_file(repo.worktree() / "b.txt", c.name);
        ASSERT_TRUE(repo.project().run({"add", "-A"}));
        const fs::path lock = repo.gitdir() / "refs" / "heads" / "main.lock";
        write_file(lock, "");
        set_mtime(lock, c.age);
        const int held = c.held_open ? ::open(lock.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        // A git reading objects for the repository it names, from a folder of its own.
        process::Child git;
        if (c.git_at_work) {
            auto started = process::start({.argv = {"git", "--git-dir", repo.gitdir().string(), "cat-file", "--batch"},
                                           .cwd = repo.root(),
                                           .stdin_mode = process::Stdio::pipe});
            ASSERT_TRUE(started.ok()) << started.error();
            git = std::move(started).value();
            ASSERT_TRUE(testing_support::poll_until([&] { return platform::command_name(git.pid()) == "git"; }));
        }

        auto r = repo.project().run({"commit", "-q", "-m", "second"});
        if (held >= 0) ::close(held);
        if (git.running()) {
            (void)git.kill();
            (void)git.wait();
        }
        EXPECT_EQ(r.ok(), c.swept) << c.name << ": " << (r ? "" : r.error());
        EXPECT_EQ(fs::exists(lock), !c.swept) << c.name;
        EXPECT_EQ(count_containing(logs, "Removed orphaned \"" + lock.string() + "\" left by a killed process"),
                  c.swept ? 1u : 0u)
            << c.name;
        if (!c.swept) {
            EXPECT_NE(r.error().find("cannot lock ref"), std::string::npos) << r.error();
            const pid_t holder = c.git_at_work ? git.pid() : ::getpid();
            EXPECT_NE(r.error().find(lock.string() + " is held by " + (c.git_at_work ? std::string("git") : platform::command_name(::getpid()).value_or("")) +
                                     " (pid " + std::to_string(holder) + ")"),
                      std::string::npos)
                << r.error();
        }
    }
}

// The first git on a repository in a run takes away the locks an earlier run left there (made
// before this run started, held by no process), before git meets them; a lock made in this run
// stays for the rules above.
TEST(RunnerRetry, TheFirstGitOnARepositoryInARunSweepsTheLocksAnEarlierRunLeft) {
    testing_support::TempHome home;
    const fs::path gitdir = home.root() / "git";
    const fs::path made = home.root() / "made";
    const std::string in_gitdir = "git --git-dir '" + gitdir.string() + "' -c user.name=T -c user.email=t@example.com ";
    const std::string empty_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    ASSERT_EQ(std::system(("git init -q --bare -b main '" + gitdir.string() + "' && " + in_gitdir + "commit-tree -m x " +
                           empty_tree + " > '" + made.string() + "'")
                              .c_str()),
              0);
    const std::string first = read_file(made).substr(0, 40);
    ASSERT_EQ(std::system((in_gitdir + "update-ref refs/heads/main " + first).c_str()), 0);
    const fs::path old_ref_lock = gitdir / "refs" / "heads" / "main.lock";
    const fs::path old_head_lock = gitdir / "HEAD.lock";
    const fs::path new_lock = gitdir / "packed-refs.lock";
    for (const fs::path& lock : {old_ref_lock, old_head_lock}) {
        write_file(lock, "");
        set_mtime(lock, -3600);
    }
    write_file(new_lock, "");
    LogCapture logs(logging::Level::info);

    auto moved = tg::git_in_gitdir(gitdir, {"update-ref", "refs/heads/main", first});
    ASSERT_TRUE(moved) << moved.error();
    for (const fs::path& lock : {old_ref_lock, old_head_lock}) {
        EXPECT_FALSE(fs::exists(lock)) << lock;
        EXPECT_EQ(count_containing(logs, "Removed \"" + lock.string() + "\" left by an earlier run"), 1u) << lock;
    }
    EXPECT_TRUE(fs::exists(new_lock));
}

// A work tree whose `.git` is a folder is a repository of the user's kind, whose git may be at work
// right now: the runner never judges its locks.
TEST(RunnerRetry, TheLocksOfARepositoryWhoseGitIsAFolderAreNeverSwept) {
    testing_support::TempHome home;
    const fs::path folder = home.root() / "own";
    ASSERT_EQ(std::system(("git init -q '" + folder.string() + "'").c_str()), 0);
    const fs::path lock = folder / ".git" / "index.lock";
    write_file(lock, "");
    set_mtime(lock, -3600);
    LogCapture logs(logging::Level::info);

    auto asked = tg::ProjectGit{folder / ".git", folder}.run_in_worktree(folder, {"rev-parse", "--git-dir"});
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(count_containing(logs, "Removed"), 0u);
}

TEST(RunnerRetry, AnIndexWriteInFlightKeepsTheLock) {
    RunnerRepo repo;
    repo.use_fake_git();
    write_file(repo.worktree() / "b.txt", "two\n");
    ASSERT_TRUE(repo.project().run({"add", "-A"}));
    const fs::path lock = repo.gitdir() / "index.lock";
    write_file(lock, "");
    set_mtime(lock, -61);
    tolvane_git::INDEX_WRITES_IN_FLIGHT.fetch_add(1);
    auto r = repo.project().run({"commit", "-q", "-m", "second"});
    tolvane_git::INDEX_WRITES_IN_FLIGHT.fetch_sub(1);
    EXPECT_FALSE(r);
    EXPECT_TRUE(fs::exists(lock));
}

}  // namespace
