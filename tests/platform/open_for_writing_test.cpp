// Whether a file is held open for writing, asked of real files on the temporary folder's own file
// system and through the FUSE passthrough the slow folders of the trials use: by this process, by
// another one (a forked child holding it while it waits on a pipe), and by nobody once they close it.
#include "platform/open_for_writing.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/dirfd.h"
#include "support/files.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

std::optional<bool> asked(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const platform::Fd reader(fd);
    return platform::open_for_writing(reader.get());
}

// A child that holds `file` open as `flags` until the pipe it was given closes.
struct Holder {
    pid_t pid = -1;
    int until = -1;
    Holder(const fs::path& file, int flags) {
        int ready[2], wait[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(wait, O_CLOEXEC), 0);
        pid = ::fork();
        if (pid == 0) {
            // Its copy of the pipe's writing end would keep its own wait from ever ending.
            ::close(wait[1]);
            const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
            const char said = fd < 0 ? 'n' : 'y';
            if (::write(ready[1], &said, 1) != 1) ::_exit(1);
            char none = 0;
            while (::read(wait[0], &none, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(wait[0]);
        char said = 0;
        EXPECT_EQ(::read(ready[0], &said, 1), 1);
        EXPECT_EQ(said, 'y');
        ::close(ready[0]);
        until = wait[1];
    }
    ~Holder() {
        ::close(until);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

void asks_every_holder(const fs::path& folder) {
    const fs::path file = folder / "server.log";
    testing_support::write_file(file, "line 1\n");
    EXPECT_EQ(asked(file), std::optional<bool>(false)) << "nobody holds it";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const platform::Fd own(fd);
        EXPECT_EQ(asked(file), std::optional<bool>(true)) << "this process holds it for writing";
    }
    {
        const Holder other(file, O_WRONLY | O_APPEND);
        EXPECT_EQ(asked(file), std::optional<bool>(true)) << "another process holds it for writing";
    }
    {
        const Holder reader(file, O_RDONLY);
        EXPECT_EQ(asked(file), std::optional<bool>(false)) << "another process only reads it";
    }
    EXPECT_EQ(asked(file), std::optional<bool>(false)) << "every holder closed it";
}

TEST(OpenForWriting, TellsAFileHeldForWritingByThisOrAnotherProcessFromOneNobodyWrites) {
    testing_support::TempDir dir;
    asks_every_holder(dir.path());
}

TEST(OpenForWriting, TellsTheSameThroughAFusePassthrough) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir dir;
    std::string why;
    testing_support::PassthroughFolder::Options options;
    options.write_delay_ms = 25;
    auto mount = testing_support::PassthroughFolder::mount(dir.path(), options, why);
    ASSERT_TRUE(mount) << why;
    asks_every_holder(mount->root());
}

// The app runs as the user; a program of another user (a container's server running as root)
// writes into a file of its own in the user's folder. The user may replace or remove that file
// (the folder is theirs), but the system grants no lease on another owner's file without
// CAP_LEASE, /proc shows nothing of another user's descriptors, and opening it for writing is
// refused: nothing the app can ask tells that it is held, so held_open_for_writing answers false
// and a Save or a restore would replace it under its writer. Proof of a hole left open (no sound
// way to tell from the user's side), so disabled.
TEST(OpenForWriting, DISABLED_TellsAFileOfAnotherOwnerHeldForWritingToTheUsersApp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be two users";
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const fs::path file = folder / "server.log";
    testing_support::write_file(file, "line 1\n");
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const platform::Fd writer(fd);
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const char said = at < 0 ? 'e' : platform::held_open_for_writing(at, "server.log") ? 'y' : 'n';
        if (::write(told[1], &said, 1) != 1) ::_exit(1);
        ::_exit(0);
    }
    ::close(told[1]);
    char said = 0;
    EXPECT_EQ(::read(told[0], &said, 1), 1);
    ::close(told[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(said, 'y') << "the user's app sees no writer of another user's file";
}

}  // namespace
