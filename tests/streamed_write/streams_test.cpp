// Streams on real temporary folders: the limits from the size on disk, the file count, the
// relative-path rule, tokens, and links inside the root that must never lead a write outside it.
#include "streamed_write/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dirfd.h"
#include "support/temp_home.h"
#include "support/walk_beneath.h"

namespace {
namespace streams_test {

namespace fs = std::filesystem;
using streamed_write::Streams;

// Each test opens a root folder under a token, sends chunks and folders to it by relative path,
// and compares both the answer and what is then on disk. A good append answers with the file's
// whole size after the chunk, not with the bytes just added. The limits and the count of new files
// belong to the token and last until it is closed or opened again, so the order of steps within a
// test matters. Some tests also change the disk behind the stream's back, or the limits of the
// whole process, to see that the stream goes by what is really there.
constexpr std::uint64_t MiB = 1048576;

// A file that cannot be opened reads as an empty string, so a test that needs to know whether a
// file exists has to ask for that separately.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Success becomes "ok", so one comparison checks both that a call failed and why. The two
// overloads cover append, which answers with a size, and make_dir, which has no value to give.
std::string error_of(const tolvane::Result<std::uint64_t>& result) { return result ? "ok" : result.error(); }
std::string error_of(const tolvane::Status& result) { return result ? "ok" : result.error(); }

TEST(Streams, SizeLimitIsTestedFromTheFileOnDisk) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "item";
    fs::create_directories(root);
    // A sparse file one byte below 1 GiB: no gigabyte is written.
    {
        const int fd = ::open((root / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The stream did not write these bytes, so a limit kept as a running sum of its own chunks
        // would miss them and let the second append below through.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(streamed_write::MAX_FILE_BYTES - 1)), 0);
        ::close(fd);
    }
    Streams streams;
    streams.open("t", root, streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);

    // 1073741823 bytes on disk plus this one make 1073741824, exactly the limit, which is still
    // allowed. One more byte is refused and leaves the size as it was, while an empty chunk is
    // accepted at the limit because it adds nothing.
    auto last = streams.append("t", "big.bin", "x");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*last, 1073741824u);
    EXPECT_EQ(error_of(streams.append("t", "big.bin", "y")), "A file can be at most 1024 MB");
    EXPECT_EQ(fs::file_size(root / "big.bin"), 1073741824u);
    auto empty = streams.append("t", "big.bin", "");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, 1073741824u);

    // A first chunk over a smaller limit creates nothing.
    streams.open("small", root, 2 * MiB, streamed_write::MAX_FILES);
    // The chunk is 2097153 bytes against a limit of 2097152. The check comes before the file is
    // made, and the message names this stream's own limit, not the general one.
    EXPECT_EQ(error_of(streams.append("small", "new.bin", std::string(2 * MiB + 1, 'a'))), "A file can be at most 2 MB");
    EXPECT_FALSE(fs::exists(root / "new.bin"));
    auto exact = streams.append("small", "new.bin", std::string(2 * MiB, 'a'));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, 2 * MiB);
    // The refused first try was not counted, and "big.bin", in the same root but sent under the
    // other token, does not show up here.
    EXPECT_EQ(streams.get("small")->files, 1u);
}

TEST(Streams, FileLimitCountsNewFilesOnly) {
    testing_support::TempDir dir;
    Streams streams;
    streams.open("t", dir.path(), streamed_write::MAX_FILE_BYTES, 3);
    struct Step {
        const char* path;
        std::string bytes;
        std::string answer;  // the size, or the error
    };
    // The steps share one stream and build on each other. "d.txt" would be the fourth file and is
    // refused, yet "b.txt" still grows from 2 to 4 bytes after that, because a full stream goes on
    // taking chunks for files that exist.
    const Step steps[] = {
        {"a.txt", "", "0"},  // an empty first chunk still makes and counts the file
        {"b.txt", "bb", "2"},
        {"deep/er/c.txt", "ccc", "3"},
        {"d.txt", "d", "A folder can hold at most 3 files"},
        {"b.txt", "BB", "4"},
        {"a.txt", "aaaa", "4"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        auto result = streams.append("t", step.path, step.bytes);
        EXPECT_EQ(result ? std::to_string(*result) : result.error(), step.answer);
    }
    EXPECT_EQ(streams.get("t")->files, 3u);
    EXPECT_FALSE(fs::exists(dir.path() / "d.txt"));
    EXPECT_EQ(read_file(dir.path() / "b.txt"), "bbBB");
    EXPECT_EQ(read_file(dir.path() / "deep" / "er" / "c.txt"), "ccc");
    EXPECT_EQ(read_file(dir.path() / "a.txt"), "aaaa");
}

TEST(Streams, TokensAndPathsFollowTheirRules) {
    testing_support::TempDir dir;
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    Streams streams;

    EXPECT_EQ(error_of(streams.append("never", "a", "x")), "The item is gone");
    EXPECT_EQ(error_of(streams.make_dir("never", "a")), "The item is gone");

    streams.open("t", first, streamed_write::MAX_FILE_BYTES, 1);
    ASSERT_TRUE(streams.append("t", "a//b/./c/", "abc"));
    EXPECT_EQ(read_file(first / "a" / "b" / "c"), "abc");
    // The stream already holds its one allowed file, so this also shows that folders don't count
    // towards the limit.
    ASSERT_TRUE(streams.make_dir("t", "x/./y/"));
    EXPECT_TRUE(fs::is_directory(first / "x" / "y"));
    // Were this path taken for a new file, the limit of 1 would refuse it.
    ASSERT_TRUE(streams.append("t", "a/b/c/.", "d"));  // "a/b/c/." is "a/b/c", an existing file
    EXPECT_EQ(read_file(first / "a" / "b" / "c"), "abcd");
    // The stream is full by now, and still the answer is about the name: the path rule is tested
    // before the file limit.
    for (const char* refused : {"", "/etc/passwd", "./a", ".", "a/../b", "..", "a:b", "a\\b"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(error_of(streams.append("t", refused, "x")), "Invalid file name");
        EXPECT_EQ(error_of(streams.make_dir("t", refused)), "Invalid file name");
    }
    EXPECT_EQ(error_of(streams.append("t", std::string("a\0b", 3), "x")), "Invalid file name");

    // A second open under the token replaces the first: new root, count from 0.
    streams.open("t", second, streamed_write::MAX_FILE_BYTES, 1);
    // Without the reset the next append would be refused, as the limit is 1 and the first root had
    // used it.
    EXPECT_EQ(streams.get("t")->files, 0u);
    ASSERT_TRUE(streams.append("t", "n.txt", "n"));
    EXPECT_TRUE(fs::exists(second / "n.txt"));
    EXPECT_FALSE(fs::exists(first / "n.txt"));

    const auto closed = streams.close("t");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->root, second);
    EXPECT_EQ(closed->files, 1u);
    EXPECT_FALSE(streams.close("t"));
    EXPECT_EQ(error_of(streams.append("t", "n.txt", "x")), "The item is gone");
    EXPECT_EQ(error_of(streams.make_dir("t", "m")), "The item is gone");
    EXPECT_EQ(read_file(second / "n.txt"), "n");  // closing touched nothing
}

using testing_support::WalkAlways;

TEST(Streams, LinksInsideTheRootNeverLeadOutside) {
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    // The same table runs under both ways of resolving a path, and each must give the same error
    // texts, so callers see no difference between them.
    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "descriptor walk" : "kernel resolution");
        WalkAlways forced(walk);
        testing_support::TempDir dir;
        const fs::path root = dir.path() / "item";
        const fs::path outside = dir.path() / "outside";
        fs::create_directories(root / "inner");
        fs::create_directories(outside);
        std::ofstream(outside / "victim.txt") << "keep";
        std::ofstream(root / "plain") << "file";
        fs::create_symlink(outside, root / "sub");                           // a folder link out
        fs::create_symlink(outside / "victim.txt", root / "victim.txt");     // a file link out
        fs::create_symlink(outside / "fresh.txt", root / "fresh.txt");       // dangling, out
        // A link is refused even when its target lies inside the root: "near/x.txt" fails below
        // just as "sub/x.txt" does.
        fs::create_symlink("inner", root / "near");                          // stays inside

        Streams streams;
        streams.open("t", root, streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);
        struct Case {
            const char* path;
            bool folder;  // make_dir rather than append
            std::string error;
        };
        // The prefix tells which step failed. A link or plain file among the folders of the path
        // fails while those folders are made or entered, and a link or folder at the last name of
        // an append fails when the file is opened. For make_dir the last name is a folder too, so
        // "sub" reports the folder step.
        const Case cases[] = {
            {"sub/x.txt", false, "Failed to create folder: " + loop},
            {"sub/deeper/x.txt", false, "Failed to create folder: " + loop},
            {"sub/new", true, "Failed to create folder: " + loop},
            {"sub", true, "Failed to create folder: " + loop},
            {"victim.txt", false, "Failed to open file: " + loop},
            {"fresh.txt", false, "Failed to open file: " + loop},
            {"near/x.txt", false, "Failed to create folder: " + loop},
            {"near", false, "Failed to open file: " + loop},
            {"plain/x.txt", false, "Failed to create folder: Not a directory (os error 20)"},
            {"inner", false, "Failed to open file: Is a directory (os error 21)"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(c.folder ? error_of(streams.make_dir("t", c.path)) : error_of(streams.append("t", c.path, "evil")),
                      c.error);
        }
        EXPECT_EQ(read_file(outside / "victim.txt"), "keep");
        // The one entry is victim.txt. A write through the dangling link would have made fresh.txt
        // as the second.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        EXPECT_TRUE(fs::is_empty(root / "inner"));
        EXPECT_EQ(streams.get("t")->files, 0u);
    }
}

TEST(Streams, AFailedWriteKeepsWhatWasWrittenAndIsNotCounted) {
    testing_support::TempDir dir;
    Streams streams;
    streams.open("t", dir.path(), streamed_write::MAX_FILE_BYTES, 1);
    // A file-size limit of 1 MiB makes the write of a 2 MiB chunk stop half-way with EFBIG.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // EFBIG, which the stream can report.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again. The limit holds for the whole process, so it is put back before the checks, which may
    // have output to write.
    small.rlim_cur = MiB;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = streams.append("t", "half.bin", std::string(2 * MiB, 'h'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(error_of(failed), "Failed to write file: File too large (os error 27)");
    EXPECT_EQ(fs::file_size(dir.path() / "half.bin"), MiB);
    EXPECT_EQ(streams.get("t")->files, 0u);
    // Later chunks continue it as an existing file, and the one new file is still allowed.
    auto more = streams.append("t", "half.bin", "x");
    ASSERT_TRUE(more) << more.error();
    // The half-written file stays and is continued: 1048576 bytes plus one. As it exists by now it
    // is not counted here either, which leaves the single place for "other.bin" and none for
    // "third.bin".
    EXPECT_EQ(*more, MiB + 1);
    EXPECT_TRUE(streams.append("t", "other.bin", "o"));
    EXPECT_EQ(error_of(streams.append("t", "third.bin", "o")), "A folder can hold at most 1 files");
}

TEST(Streams, ARootSwappedForALinkTakesNoWrite) {
    testing_support::TempDir dir;
    const fs::path real = dir.path() / "real";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(real / "item");
    fs::create_directories(outside);
    // The folders above the root may be reached through a link: the opener chose them.
    fs::create_symlink(real, dir.path() / "via");
    Streams streams;
    streams.open("t", dir.path() / "via" / "item", streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);
    ASSERT_TRUE(streams.append("t", "first.txt", "1"));
    EXPECT_TRUE(fs::exists(real / "item" / "first.txt"));

    // The root itself swapped for a link out, as another writer in that folder could do.
    fs::rename(real / "item", real / "moved");
    fs::create_symlink(outside, real / "item");
    const std::string loop = "Failed to create folder: Too many levels of symbolic links (os error 40)";
    // The root is looked up again for this call. Had the folder been kept open since the first
    // append, the chunk would have landed in "moved" instead of failing.
    EXPECT_EQ(error_of(streams.append("t", "second.txt", "2")), loop);
    EXPECT_EQ(error_of(streams.make_dir("t", "folder")), loop);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(Streams, AMissingRootIsMade) {
    testing_support::TempDir dir;
    Streams streams;
    streams.open("t", dir.path() / "a" / "b", streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);
    // A limit of 1 byte makes "xy" too long. The message gives whole megabytes, so so small a
    // limit reads as 0 MB.
    streams.open("r", dir.path() / "r", 1, streamed_write::MAX_FILES);
    EXPECT_EQ(error_of(streams.append("r", "x", "xy")), "A file can be at most 0 MB");
    EXPECT_FALSE(fs::exists(dir.path() / "r"));  // a refused chunk makes not even the root
    ASSERT_TRUE(streams.append("r", "x", "x"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "r" / "x"));
    ASSERT_TRUE(streams.make_dir("t", "c"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));
    std::ofstream(dir.path() / "file") << "f";
    // Opening a stream does not touch the disk, so a root that can never be made shows up only at
    // the first append.
    streams.open("f", dir.path() / "file" / "below", streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);
    EXPECT_EQ(error_of(streams.append("f", "x", "x")), "Failed to create folder: Not a directory (os error 20)");
}

}  // namespace streams_test
}  // namespace
