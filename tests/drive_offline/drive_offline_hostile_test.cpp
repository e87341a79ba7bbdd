// A hostile disk against the Drive offline check: a database path that is a FIFO (or any other
// non-regular file) is refused before SQLite opens it, since opening a FIFO for reading waits for
// a writer for ever. The root preference database had no such check before the open; with the
// test's writer present, SQLite opened the FIFO and failed only on reading it ("disk I/O error").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "drive_offline/drive_offline.h"
#include "support/temp_home.h"

namespace {
namespace drive_offline_hostile_test {

namespace fs = std::filesystem;

// The writer side of a FIFO, so that a reader the code under test opens returns instead of
// waiting for ever; released at the end by a reader of the test's own when the code opened none.
class FifoWriter {
public:
    explicit FifoWriter(fs::path fifo) : fifo_(std::move(fifo)) {
        writer_ = std::thread([this] {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        });
    }
    ~FifoWriter() {
        const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_.join();
        if (reader >= 0) ::close(reader);
    }

private:
    fs::path fifo_;
    std::thread writer_;
};

TEST(DriveOfflineHostile, ADatabaseThatIsAFifoOrAFolderIsRefusedUnopened) {
    testing_support::TempDir dir;
    const fs::path root = fs::canonical(dir.path());

    const fs::path fifo = root / std::string(drive_offline::ROOT_PREFERENCE_DB);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        FifoWriter writer(fifo);
        auto opened = drive_offline::open_read_only(fifo);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, SQLITE_CANTOPEN);
        EXPECT_EQ(opened.error().message, "unable to open database file: not a regular file");
    }

    const fs::path folder = root / "folder.db";
    fs::create_directory(folder);
    auto opened = drive_offline::open_read_only(folder);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, SQLITE_CANTOPEN);
    EXPECT_EQ(opened.error().message, "unable to open database file: not a regular file");
}

}  // namespace drive_offline_hostile_test
}  // namespace
