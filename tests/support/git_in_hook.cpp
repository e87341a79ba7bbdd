// A real `git commit -a` held in its pre-commit hook on a FIFO.
#include "support/git_in_hook.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/files.h"
#include "support/poll.h"

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

GitInHook::GitInHook(const Start& start) {
    const fs::path hooks = scratch_.path() / "hooks";
    const fs::path fifo = scratch_.path() / "release";
    const fs::path started = scratch_.path() / "in-hook";
    fs::create_directories(hooks);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The marker file is made before the FIFO is opened, so its presence proves that the hook
    // runs. Opening the FIFO for reading then blocks the shell until a writer comes, and `read`
    // ends at the first newline.
    write_file(hooks / "pre-commit", "#!/bin/sh\n: > '" + started.string() + "'\nread line < '" + fifo.string() + "'\n");
    // Git passes over a hook that is not executable, and the commit would then run through unheld.
    fs::permissions(hooks / "pre-commit", fs::perms::owner_all);

    // The shell becomes git (`exec`), its output going to a file the test reads at the end.
    std::vector<std::string> argv = {"sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\" 2>&1", "sh",
                                     (scratch_.path() / "output").string(), "git", "-c",
                                     "core.hooksPath=" + hooks.string(), "-c", "user.name=Agent", "-c",
                                     "user.email=agent@example.com", "-c", "commit.gpgsign=false"};
    // Git takes its global options only before the subcommand, so these go in ahead of "commit".
    argv.insert(argv.end(), start.options.begin(), start.options.end());
    for (const char* arg : {"commit", "-a", "-q", "-m"}) argv.emplace_back(arg);
    argv.push_back(start.message);
    auto started_git = process::start({.argv = argv,
                                       .env_set = start.env,
                                       .cwd = start.cwd,
                                       .stdin_mode = process::Stdio::null,
                                       .stdout_mode = process::Stdio::null,
                                       .stderr_mode = process::Stdio::null});
    if (!started_git) {
        ADD_FAILURE() << started_git.error();
        // Keeps the destructor from calling `release` for a git that never started.
        released_ = true;
        return;
    }
    child_ = std::move(started_git).value();
    // The poll also ends when git does, so the marker is looked for once more: only it tells a
    // held hook from a git that failed early.
    in_hook_ = poll_until([&] { return fs::exists(started) || !child_.running() || child_.try_wait(); }, 120s) &&
               fs::exists(started);
    if (!in_hook_) {
        ADD_FAILURE() << "git never reached its hook: " << read_file(scratch_.path() / "output");
        released_ = true;
    }
}

GitInHook::~GitInHook() {
    if (!released_) release();
}

void GitInHook::kill_git() {
    // Tells `release` that git's end was already collected here, leaving it only the hook to free.
    killed_ = true;
    // Git alone, not its group: the hook stays.
    EXPECT_EQ(::kill(child_.pid(), SIGKILL), 0);
    (void)child_.wait();
}

GitInHook::Ended GitInHook::release() {
    released_ = true;
    Ended ended;
    if (in_hook_) {
        // The hook has the FIFO open for reading (or is about to): a writer that finds no reader yet
        // tries again.
        const fs::path fifo = scratch_.path() / "release";
        int fd = -1;
        // Without a reader, a non-blocking open for writing fails at once instead of hanging. The
        // open comes before the check on git, so a hook already waiting is still reached after
        // `kill_git`, when git no longer runs.
        poll_until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0 || !child_.running(); },
                   120s);
        if (fd >= 0) {
            const ssize_t written = ::write(fd, "\n", 1);
            (void)written;
            ::close(fd);
        }
    }
    if (killed_) {
        // `code` stays -1 here, as git ended by a signal.
        ended.output = read_file(scratch_.path() / "output");
        return ended;
    }
    auto waited = child_.wait(std::chrono::milliseconds(120s));
    // The outer test is for the wait itself, the inner one for an end within the time given;
    // without both there is no exit code to read.
    if (waited && *waited) {
        ended.code = (*waited)->code;
    } else {
        ADD_FAILURE() << "git did not end once its hook was let go";
        (void)child_.kill();
        (void)child_.wait();
    }
    ended.output = read_file(scratch_.path() / "output");
    return ended;
}

}  // namespace testing_support
