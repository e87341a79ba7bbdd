// Saving a private file never leaves its new text readable by others, not even for the moment
// between the temporary file's creation and the rename: a file watcher sees the temporary sibling
// the instant it is created and looks at its permissions while the text is being written.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <thread>

#include "filesystem/files.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace hostile_files_test {

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::write_file;

// Waits for the first file created in `folder` and answers its permission bits (or -1).
int mode_of_first_created(int inotify_fd, const fs::path& folder) {
    alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
    const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
    if (n <= 0) return -1;
    const auto* event = reinterpret_cast<const inotify_event*>(buffer);
    if (event->len == 0) return -1;
    struct stat st {};
    if (::lstat((folder / event->name).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

TEST(HostileFileWrites, APrivateFileIsNeverWrittenIntoAFileOthersMayRead) {
    TempHome home;
    const fs::path folder = home.root() / "keys";
    const fs::path target = folder / "id.env";
    write_file(target, "SECRET=old\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const mode_t saved_umask = ::umask(022);
    const int inotify_fd = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_fd, 0);
    ASSERT_GE(::inotify_add_watch(inotify_fd, folder.c_str(), IN_CREATE), 0);
    int seen_mode = -1;
    std::thread watcher([&] { seen_mode = mode_of_first_created(inotify_fd, folder); });
    // Large enough that the write is still going when the watcher looks.
    const std::string contents = "SECRET=" + std::string(std::size_t{64} << 20, 'x') + "\n";
    const auto written = filesystem::write_file_contents(target.string(), contents);
    watcher.join();
    ::close(inotify_fd);
    ::umask(saved_umask);
    ASSERT_TRUE(written) << written.error();
    ASSERT_NE(seen_mode, -1);
    EXPECT_EQ(seen_mode & 077, 0) << "the temporary file had mode " << std::oct << seen_mode;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace hostile_files_test
}  // namespace
