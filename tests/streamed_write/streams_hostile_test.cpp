// Streams against a hostile disk: whatever another writer puts at a chunk's file name, a chunk
// writes only into a regular file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "streamed_write/streams.h"
#include "support/temp_home.h"

namespace {
namespace streams_hostile_test {

namespace fs = std::filesystem;
using streamed_write::Streams;

std::string error_of(const tolvane::Result<std::uint64_t>& result) { return result ? "ok" : result.error(); }

// A pipe at the file's name, with a reader already waiting: the chunk must not be fed into it
// (and with no reader it must not wait for one).
TEST(StreamsHostile, APipeAtTheFileNameTakesNoChunk) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "item";
    fs::create_directories(root / "sub");
    ASSERT_EQ(::mkfifo((root / "sub" / "read.pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root / "sub" / "lone.pipe").c_str(), 0600), 0);
    const int reader = ::open((root / "sub" / "read.pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    Streams streams;
    streams.open("t", root, streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);
    EXPECT_EQ(error_of(streams.append("t", "sub/read.pipe", "secret")),
              "Failed to open file: Invalid argument (os error 22)");
    char buffer[16];
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);  // no byte reached the pipe
    ::close(reader);
    EXPECT_EQ(error_of(streams.append("t", "sub/lone.pipe", "secret")),
              "Failed to open file: No such device or address (os error 6)");
    EXPECT_EQ(streams.get("t")->files, 0u);
}

// A device node at the file's name (a disk, were it one) is never written.
TEST(StreamsHostile, ADeviceAtTheFileNameTakesNoChunk) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "item";
    fs::create_directories(root);
    // The null device's numbers: harmless if the write went through, but it must not.
    if (::mknod((root / "dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "no mknod here";
    Streams streams;
    streams.open("t", root, streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);
    EXPECT_EQ(error_of(streams.append("t", "dev", "bytes")), "Failed to open file: Invalid argument (os error 22)");
}

}  // namespace streams_hostile_test
}  // namespace
