// The processes of this machine: the time this run started, read again in a forked child,
// whether (and which) live process holds a file open, and where live processes work.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/processes.h"
#include "platform/working_processes.h"
#include "process/process.h"
#include "support/poll.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace processes_test {

// A strict order, so equal times are not before each other. Nanoseconds count only within the same
// second: 5 s 900 ns is before 6 s 100 ns, but not before 5 s 100 ns.
bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

TEST(RunStartedAt, AChildForkedFromThisProcessStartsARunOfItsOwn) {
    // Asked before the fork, so a start time remembered from this call would be inherited by the
    // child, which must still answer with its own.
    const timespec ours = platform::run_started_at();
    timespec before_fork{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &before_fork), 0);
    EXPECT_TRUE(before(ours, before_fork));

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports only through the pipe, since an assertion failing in its copy of the test
    // would not reach the parent. It leaves by _exit, so it neither goes on to the remaining tests
    // nor runs exit handlers.
    if (child == 0) {
        const timespec theirs = platform::run_started_at();
        const bool written = ::write(ends[1], &theirs, sizeof theirs) == static_cast<ssize_t>(sizeof theirs);
        ::_exit(written ? 0 : 1);
    }
    ::close(ends[1]);
    timespec theirs{};
    // The parent has closed its own write end by now, so a child that died without writing gives
    // an end of file here instead of a read that blocks forever.
    EXPECT_EQ(::read(ends[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    ::close(ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(before(theirs, before_fork));
    // This process's own run keeps its start.
    EXPECT_EQ(platform::run_started_at().tv_sec, ours.tv_sec);
    EXPECT_EQ(platform::run_started_at().tv_nsec, ours.tv_nsec);
}

TEST(FileOpenInAProcess, OnlyWhileSomeProcessHoldsTheFileOpen) {
    testing_support::TempDir dir;
    const auto file = dir.path() / "index.lock";
    testing_support::write_file(file, "");
    EXPECT_FALSE(platform::file_open_in_a_process(file));
    // Close-on-exec keeps the descriptor out of programs started meanwhile, which would otherwise
    // count as holders too.
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(platform::file_open_in_a_process(file));
    ::close(held);
    EXPECT_FALSE(platform::file_open_in_a_process(file));
    // A file that does not exist is answered as not open.
    EXPECT_FALSE(platform::file_open_in_a_process(dir.path() / "missing.lock"));
}

TEST(FileOpenInAProcess, TheHolderFoundIsTheProcessThatHasItOpen) {
    testing_support::TempDir dir;
    const auto file = dir.path() / "index.lock";
    testing_support::write_file(file, "");
    EXPECT_EQ(platform::process_holding_open(file), std::nullopt);
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(platform::process_holding_open(file), std::optional<pid_t>(::getpid()));
    ::close(held);
}

// A live process is listed with its command name, working folder, environment and command line;
// one that has ended and is not reaped yet (a zombie) is not, whatever its name.
TEST(WorkingProcesses, ALiveProcessIsListedWithWhereItWorksAndAZombieIsNot) {
    testing_support::TempDir dir;
    // With --stdin, git reads until the end of its input, so the open pipe keeps it alive until
    // close_stdin below.
    auto started = process::start({.argv = {"git", "hash-object", "--stdin"},
                                   .env_set = {{"GIT_DIR", "/nowhere/repository"}},
                                   .cwd = dir.path(),
                                   .stdin_mode = process::Stdio::pipe});
    ASSERT_TRUE(started.ok()) << started.error();
    process::Child git = std::move(started).value();
    std::optional<platform::WorkingProcess> found;
    // Asked repeatedly, because the new process may not show its final name and folder at once.
    // The folder is compared in canonical form, since the temporary path may itself lead through a
    // link.
    ASSERT_TRUE(testing_support::poll_until([&] {
        for (auto& p : platform::working_processes([](std::string_view name) { return name == "git"; }))
            if (p.pid == git.pid()) found = std::move(p);
        return found && found->folder == std::filesystem::canonical(dir.path());
    }));
    EXPECT_EQ(found->name, "git");
    EXPECT_EQ(found->arguments, (std::vector<std::string>{"git", "hash-object", "--stdin"}));
    ASSERT_TRUE(found->environment);
    EXPECT_NE(std::find(found->environment->begin(), found->environment->end(), "GIT_DIR=/nowhere/repository"),
              found->environment->end());
    EXPECT_EQ(platform::command_name(git.pid()), std::optional<std::string>("git"));
    git.close_stdin();
    ASSERT_TRUE(git.wait().ok());

    // The child exits at once but is not waited for until the end of the test, which keeps it a
    // zombie. Reaping it earlier would remove its /proc entry and leave the checks with nothing to
    // prove.
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    ASSERT_TRUE(testing_support::poll_until([&] {
        const std::string stat = testing_support::read_file("/proc/" + std::to_string(zombie) + "/stat");
        // The state letter follows the command name in parentheses, as in "4242 (name) Z 4241", so
        // the closing parenthesis is part of the match.
        return stat.find(") Z ") != std::string::npos;
    }));
    EXPECT_EQ(platform::command_name(zombie), std::nullopt);
    // The filter accepts every name, so the zombie can be missing only because of its state.
    for (const auto& p : platform::working_processes([](std::string_view) { return true; })) EXPECT_NE(p.pid, zombie);
    int status = 0;
    ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
}

}  // namespace processes_test
}  // namespace
