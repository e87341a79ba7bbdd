// The descriptor calls streamed writes stand on: appending, exclusive creation, existence through
// links, the link-refusing open beneath a folder and making folders beneath it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/dirfd.h"
#include "support/temp_home.h"
#include "support/walk_beneath.h"

namespace {
namespace dirfd_streams_test {

namespace fs = std::filesystem;
using platform::Fd;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

template <class T>
int code_of(const platform::SysResult<T>& result) {
    return result ? 0 : result.error().code;
}

using testing_support::WalkAlways;

TEST(OpenAppendAt, AppendsCreatesAndRefusesLinks) {
    testing_support::TempDir dir;
    std::ofstream(dir.path() / "old.txt") << "one";
    std::ofstream(dir.path() / "target.txt") << "target";
    fs::create_symlink(dir.path() / "target.txt", dir.path() / "link.txt");
    fs::create_symlink(dir.path() / "gone.txt", dir.path() / "dangling.txt");
    auto folder = platform::open_folder(dir.path());
    ASSERT_TRUE(folder);

    const mode_t old_mask = ::umask(022);
    auto fresh = platform::open_append_at(*folder, "new.txt");
    ::umask(old_mask);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(platform::write_all(*fresh, "new"));
    EXPECT_EQ(fs::status(dir.path() / "new.txt").permissions() & fs::perms::all, static_cast<fs::perms>(0644));

    auto old = platform::open_append_at(*folder, "old.txt");
    ASSERT_TRUE(old);
    ASSERT_TRUE(platform::write_all(*old, "two"));
    EXPECT_EQ(read_file(dir.path() / "old.txt"), "onetwo");
    auto size = platform::size_of(*old);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 6u);

    EXPECT_EQ(code_of(platform::open_append_at(*folder, "link.txt")), ELOOP);
    EXPECT_EQ(code_of(platform::open_append_at(*folder, "dangling.txt")), ELOOP);
    EXPECT_FALSE(fs::exists(dir.path() / "gone.txt"));
    EXPECT_EQ(read_file(dir.path() / "target.txt"), "target");
}

TEST(CreateFileExclusiveAt, CreatesOnlyWhereNothingStands) {
    testing_support::TempDir dir;
    std::ofstream(dir.path() / "file") << "keep";
    fs::create_directories(dir.path() / "folder");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "dangling");
    auto folder = platform::open_folder(dir.path());
    ASSERT_TRUE(folder);
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {{"free", 0}, {"file", EEXIST}, {"folder", EEXIST}, {"dangling", EEXIST}, {"free", EEXIST}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of(platform::create_file_exclusive_at(*folder, c.name)), c.error);
    }
    EXPECT_EQ(read_file(dir.path() / "file"), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

    // Existence follows a link: a dangling one counts as missing.
    EXPECT_TRUE(platform::exists_at(*folder, "file"));
    EXPECT_TRUE(platform::exists_at(*folder, "folder"));
    EXPECT_FALSE(platform::exists_at(*folder, "dangling"));
    EXPECT_FALSE(platform::exists_at(*folder, "missing"));
}

TEST(OpenBeneathNoLinks, EveryLinkFailsEitherWay) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "file.txt") << "in";
    fs::create_symlink("sub/file.txt", root / "near");
    fs::create_symlink("sub", root / "near-folder");
    fs::create_symlink(dir.path(), root / "out");
    struct Case {
        const char* below;
        int error;
    };
    const Case cases[] = {
        {"sub/file.txt", 0},
        {"", 0},
        {"near", ELOOP},
        {"near-folder/file.txt", ELOOP},
        {"out", ELOOP},
        {"../root/sub/file.txt", EXDEV},
        {"sub/missing", ENOENT},
    };
    for (const bool walk : {false, true}) {
        WalkAlways forced(walk);
        auto folder = platform::open_folder(root);
        ASSERT_TRUE(folder);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(walk ? "walk: " : "kernel: ") + c.below);
            EXPECT_EQ(code_of(platform::open_beneath_no_links(*folder, c.below, O_PATH)), c.error);
        }
    }
}

TEST(MakeFoldersBeneath, MakesWhatIsMissingAndEntersNoLink) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(root / "have");
    fs::create_directories(outside);
    std::ofstream(root / "file") << "f";
    fs::create_symlink(outside, root / "out");
    fs::create_symlink("have", root / "near");
    auto folder = platform::open_folder(root);
    ASSERT_TRUE(folder);
    struct Case {
        const char* below;
        int error;
    };
    const Case cases[] = {
        {"a/b/c", 0},
        {"have/d", 0},
        {"", 0},
        {"out/x", ELOOP},
        {"out", ELOOP},
        {"near/x", ELOOP},
        {"file/x", ENOTDIR},
        {"../escape", EXDEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.below);
        EXPECT_EQ(code_of(platform::make_folders_beneath(*folder, c.below, 0777)), c.error);
    }
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(root / "have" / "d"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir.path() / "escape"));

    // The folder answered is the one made: a file created in it lands there.
    auto made = platform::make_folders_beneath(*folder, "a/b/c", 0777);
    ASSERT_TRUE(made);
    ASSERT_TRUE(platform::create_file_exclusive_at(*made, "here.txt"));
    EXPECT_TRUE(fs::is_regular_file(root / "a" / "b" / "c" / "here.txt"));
}

TEST(ListNames, ListsEveryNameOnceAndAgain) {
    testing_support::TempDir dir;
    std::ofstream(dir.path() / "a") << "a";
    fs::create_directories(dir.path() / "b");
    fs::create_symlink("nowhere", dir.path() / "c");
    auto folder = platform::open_folder(dir.path());
    ASSERT_TRUE(folder);
    for (int round = 0; round < 2; ++round) {  // a second listing of the same descriptor sees it all again
        auto names = platform::list_names(*folder);
        ASSERT_TRUE(names);
        std::sort(names->begin(), names->end());
        EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
    }
    auto size = platform::size_at(*folder, "a");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 1u);
    EXPECT_EQ(code_of(platform::size_at(*folder, "missing")), ENOENT);
}

TEST(CopyFileNofollow, CopiesRegularFilesAndFollowsNoLink) {
    testing_support::TempDir dir;
    const fs::path d = dir.path();
    std::ofstream(d / "src.txt") << "contents";
    ::chmod((d / "src.txt").c_str(), 0751);
    std::ofstream(d / "longer.txt") << "an older and longer text";
    std::ofstream(d / "secret.txt") << "secret";
    fs::create_symlink(d / "secret.txt", d / "src-link");
    fs::create_symlink(d / "secret.txt", d / "dest-link");
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        int error;
    };
    const Case cases[] = {
        {"a new copy", "src.txt", "copy.txt", 0},
        {"over a longer file", "src.txt", "longer.txt", 0},
        {"a link as the source", "src-link", "c1", ELOOP},
        {"a link as the destination", "src.txt", "dest-link", ELOOP},
        {"a pipe", "pipe", "c2", EINVAL},
        {"nothing", "missing", "c3", ENOENT},
    };
    auto folder = platform::open_folder(d);
    ASSERT_TRUE(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of(platform::copy_file_nofollow(*folder, c.from, d / c.to)), c.error);
    }
    EXPECT_EQ(read_file(d / "copy.txt"), "contents");
    EXPECT_EQ(fs::status(d / "copy.txt").permissions() & fs::perms::all, static_cast<fs::perms>(0751));
    EXPECT_EQ(read_file(d / "longer.txt"), "contents");
    EXPECT_EQ(read_file(d / "secret.txt"), "secret");
    for (const char* none : {"c1", "c2", "c3"}) EXPECT_FALSE(fs::exists(d / none)) << none;
}

// A copy with a limit stops once it has passed it, whatever the file's status says of its size: a
// file over the limit is refused before anything is made, and one that holds more than its status
// says (a /proc file says 0 bytes; a file that grows while it is copied) stops past the limit.
TEST(CopyFileNofollow, ACopyWithALimitStopsOncePastIt) {
    testing_support::TempDir dir;
    const fs::path d = dir.path();
    std::ofstream(d / "ten.txt") << "0123456789";
    auto folder = platform::open_folder(d);
    auto proc = platform::open_folder("/proc/self");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(proc);
    EXPECT_EQ(code_of(platform::copy_file_nofollow(*folder, "ten.txt", *folder, "over.txt", 9)), EFBIG);
    EXPECT_FALSE(fs::exists(d / "over.txt"));
    EXPECT_EQ(code_of(platform::copy_file_nofollow(*folder, "ten.txt", *folder, "at.txt", 10)), 0);
    EXPECT_EQ(read_file(d / "at.txt"), "0123456789");
    // /proc/self/status holds a kilobyte or more behind a size of 0.
    EXPECT_EQ(code_of(platform::copy_file_nofollow(*proc, "status", *folder, "status.txt", 64)), EFBIG);
    EXPECT_LE(fs::file_size(d / "status.txt"), 65u);
    EXPECT_EQ(code_of(platform::copy_file_nofollow(*proc, "status", *folder, "whole.txt")), 0);
    EXPECT_GT(fs::file_size(d / "whole.txt"), 64u);
}

// A file read whole beneath a folder: only a regular file standing there itself, within the cap;
// a FIFO answers at once instead of waiting for a writer.
TEST(ReadRegularAt, ReadsOnlyARegularFileWithinItsCap) {
    testing_support::TempDir dir;
    const fs::path d = dir.path();
    std::ofstream(d / "entry.md") << "---\ntype: save\n---\n";
    std::ofstream(d / "big.md") << std::string(100, 'x');
    fs::create_symlink(d / "entry.md", d / "link.md");
    fs::create_directory(d / "folder.md");
    ASSERT_EQ(::mkfifo((d / "pipe.md").c_str(), 0600), 0);
    auto folder = platform::open_folder(d);
    ASSERT_TRUE(folder);
    platform::FileStamp opened;
    const auto read = platform::read_regular_at(*folder, "entry.md", 1000, &opened);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "---\ntype: save\n---\n");
    // The identity of what was read is the one a look at the name gives; a link has none.
    EXPECT_EQ(opened.size, read->size());
    EXPECT_EQ(platform::regular_stamp_at(*folder, "entry.md").value(), opened);
    EXPECT_EQ(code_of(platform::regular_stamp_at(*folder, "link.md")), EINVAL);
    EXPECT_EQ(*platform::read_regular_at(*folder, "big.md", 100), std::string(100, 'x'));
    const struct {
        const char* name;
        std::uint64_t cap;
        int error;
    } cases[] = {
        {"link.md", 1000, ELOOP},     {"folder.md", 1000, EINVAL}, {"pipe.md", 1000, EINVAL},
        {"big.md", 99, EFBIG},        {"missing.md", 1000, ENOENT}, {"a\0b", 1000, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of(platform::read_regular_at(*folder, std::string(c.name, c.name[0] == 'a' && c.name[1] == '\0' ? 3 : std::strlen(c.name)), c.cap)), c.error);
    }
}

// A file read whole by its path (an object file of a store): a link followed, anything but a
// regular file refused at once with the kind of what stood there, a FIFO never waited on.
TEST(ReadRegularFile, ReadsARegularFileOrTellsWhatStoodThere) {
    testing_support::TempDir dir;
    const fs::path d = dir.path();
    std::ofstream(d / "object") << "bytes";
    fs::create_symlink(d / "object", d / "link");
    fs::create_directory(d / "folder");
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::uint64_t cap;
        int error;  // 0: read
        std::uint32_t kind;
    } cases[] = {
        {"object", 5, 0, S_IFREG},          {"link", 100, 0, S_IFREG},         {"object", 4, EFBIG, S_IFREG},
        {"folder", 100, EINVAL, S_IFDIR}, {"pipe", 100, EINVAL, S_IFIFO}, {"missing", 100, ENOENT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t kind = 12345;
        const auto read = platform::read_regular_file(d / c.name, c.cap, &kind);
        EXPECT_EQ(code_of(read), c.error);
        if (c.error == 0) {
            EXPECT_EQ(*read, "bytes");
        }
        EXPECT_EQ(kind, c.kind);
    }
}

// A file holding more than its size said when it was opened (a file of /proc, whose size reads as
// 0, stands for one that grew meanwhile) is read to its end, within the cap.
TEST(ReadRegularFile, AFileLargerThanItsSizeSaidIsReadToItsEndWithinTheCap) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(expected.size(), 1u);
    ASSERT_EQ(fs::file_size("/proc/self/cmdline"), 0u);
    EXPECT_EQ(platform::read_regular_file("/proc/self/cmdline", expected.size()).value(), expected);
    EXPECT_EQ(code_of(platform::read_regular_file("/proc/self/cmdline", expected.size() - 1)), EFBIG);
    auto folder = platform::open_folder("/proc/self");
    ASSERT_TRUE(folder);
    EXPECT_EQ(platform::read_regular_at(*folder, "cmdline", expected.size()).value(), expected);
    EXPECT_EQ(code_of(platform::read_regular_at(*folder, "cmdline", expected.size() - 1)), EFBIG);
}

// A regular file opened to be searched: a link is followed, anything else is refused without
// waiting (a pipe no writer holds, a device that never ends), and a read from an offset gives the
// bytes there, fewer or none past the end.
TEST(OpenRegularFile, OpensARegularFileAndReadsWhereAsked) {
    testing_support::TempDir dir;
    const fs::path d = dir.path();
    std::ofstream(d / "object") << "0123456789";
    fs::create_symlink(d / "object", d / "link");
    fs::create_symlink("/dev/zero", d / "zero");
    fs::create_directory(d / "folder");
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    const struct {
        std::string name;
        int error;  // 0: opened
    } cases[] = {
        {"object", 0}, {"link", 0}, {"zero", EINVAL}, {"folder", EINVAL}, {"pipe", EINVAL}, {"missing", ENOENT},
        {std::string("object\0tail", 11), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = platform::open_regular_file(d / c.name);
        EXPECT_EQ(code_of(opened), c.error);
        if (c.error != 0) continue;
        EXPECT_EQ(opened->size, 10u);
        const struct {
            std::uint64_t offset;
            std::size_t count;
            const char* bytes;
        } reads[] = {{0, 3, "012"}, {7, 3, "789"}, {8, 5, "89"}, {10, 4, ""}, {1u << 30, 4, ""}};
        for (const auto& r : reads) EXPECT_EQ(platform::read_at(opened->file, r.offset, r.count).value(), r.bytes) << r.offset;
    }
}

}  // namespace dirfd_streams_test
}  // namespace
