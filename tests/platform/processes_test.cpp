// The processes of this machine: the time this run started, read again in a forked child, and
// whether a live process holds a file open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/processes.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace processes_test {

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

TEST(RunStartedAt, AChildForkedFromThisProcessStartsARunOfItsOwn) {
    const timespec ours = platform::run_started_at();
    timespec before_fork{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &before_fork), 0);
    EXPECT_TRUE(before(ours, before_fork));

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const timespec theirs = platform::run_started_at();
        const bool written = ::write(ends[1], &theirs, sizeof theirs) == static_cast<ssize_t>(sizeof theirs);
        ::_exit(written ? 0 : 1);
    }
    ::close(ends[1]);
    timespec theirs{};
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
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(platform::file_open_in_a_process(file));
    ::close(held);
    EXPECT_FALSE(platform::file_open_in_a_process(file));
    EXPECT_FALSE(platform::file_open_in_a_process(dir.path() / "missing.lock"));
}

}  // namespace processes_test
}  // namespace
