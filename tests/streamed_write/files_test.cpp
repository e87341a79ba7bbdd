// The shared file rules on text and on real folders: relative paths, single names, free "copy"
// names, the limited tree copy (one real 10,000-file copy) and the tree size.
#include "streamed_write/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/dirfd.h"
#include "streamed_write/streams.h"
#include "support/temp_home.h"

namespace {
namespace files_test {

namespace fs = std::filesystem;
using streamed_write::copy_tree_counted;
using streamed_write::safe_name;
using streamed_write::tree_size;
using streamed_write::unique_dest;
using streamed_write::unique_dest_at;
using streamed_write::validate_relative;

// These tests hold the shared file functions to exact answers, first on plain text and then on
// real trees built in a temporary folder. Most run a table of cases in which the answer column
// holds either the good value or the error text, so one string comparison covers both outcomes.
// The copy tests then look at the disk as well, because a copy can report the right thing and
// still leave a link or a partial file behind. The file count is passed in and out by the caller,
// so it is checked along with the result.
void make_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::size_t count_files(const fs::path& folder) {
    std::size_t n = 0;
    // The iterator does not descend into linked folders, but is_regular_file follows a link to its
    // target. A link to a file that was wrongly copied would therefore raise the count.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) ++n;
    }
    return n;
}

TEST(ValidateRelative, CleansPlainNamesAndRefusesTheRest) {
    struct Case {
        std::string input;
        std::string answer;  // the cleaned path, or the error
    };
    // Doubled slashes, inner "." parts and a closing slash are dropped, while a leading "." or a
    // ".." part refuses the whole path. Only a part that is exactly ".." counts, so "..b" passes.
    // The NUL case gives its length, since a plain literal would end at the NUL and test just "a".
    const Case cases[] = {
        {"a", "a"},
        {"a//b/./c/", "a/b/c"},
        {"a/.", "a"},
        {"dir/", "dir"},
        {"résumé.pdf", "résumé.pdf"},
        {"a/.hidden/..b", "a/.hidden/..b"},
        {"", "Invalid file name"},
        {"/etc/passwd", "Invalid file name"},
        {"//a", "Invalid file name"},
        {".", "Invalid file name"},
        {"./a", "Invalid file name"},
        {"./", "Invalid file name"},
        {"..", "Invalid file name"},
        {"a/..", "Invalid file name"},
        {"a/../b", "Invalid file name"},
        {"C:", "Invalid file name"},
        {"a\\b", "Invalid file name"},
        {std::string("a\0b", 3), "Invalid file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = validate_relative(c.input);
        EXPECT_EQ(result ? *result : result.error(), c.answer);
    }
}

TEST(SafeName, TakesTheFinalNameOrTheFallback) {
    struct Case {
        std::string path;
        std::string answer;
    };
    // Closing slashes and "." are skipped to reach the last real name, but ".." is not resolved:
    // "a/.." gives the fallback, not "a". The two cases starting with byte c2 differ only in their
    // second byte, so control characters have to be judged as whole code points.
    const Case cases[] = {
        {"/home/me/report.pdf", "report.pdf"},
        {"report.pdf", "report.pdf"},
        {"/home/me/Photos/", "Photos"},
        {"/home/me/Photos/.", "Photos"},
        {"a//b//", "b"},
        {".env", ".env"},
        {"", "Untitled"},
        {"/", "Untitled"},
        {".", "Untitled"},
        {"..", "Untitled"},
        {"a/..", "Untitled"},
        {"tab\there", "Untitled"},
        {"del\x7f", "Untitled"},
        {"c1\xc2\x85", "Untitled"},  // U+0085, a C1 control
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // U+00A0 is no control
        {"a:b", "Untitled"},
        {"a\\b", "Untitled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The fallback is the caller's: "Untitled" is passed in here.
        EXPECT_EQ(safe_name(c.path, "Untitled"), c.answer);
    }
}

TEST(UniqueDest, FindsTheFirstFreeCopyName) {
    testing_support::TempDir dir;
    const fs::path folder = dir.path();
    fs::create_directories(folder / "site.old");
    fs::create_directories(folder / "photos");
    // "report copy.pdf" is there so that "report.pdf" finds its first copy name taken and has to
    // go on to "report copy 2.pdf".
    for (const char* name : {"archive.tar.gz", ".env", "notes.", "report.pdf", "report copy.pdf", "target"}) {
        make_file(folder / name, "x");
    }
    fs::create_symlink(folder / "target", folder / "linked");   // exists through the link
    fs::create_symlink(folder / "nowhere", folder / "dangling");  // counts as missing
    struct Case {
        const char* name;
        const char* answer;
    };
    // The addition goes before the last dot, so "archive.tar.gz" becomes "archive.tar copy.gz". A
    // dot that starts the name opens no extension, which gives ".env copy". Folders follow the
    // same rule as files, and a free name comes back unchanged.
    const Case cases[] = {
        {"site.old", "site copy.old"},
        {"archive.tar.gz", "archive.tar copy.gz"},
        {".env", ".env copy"},
        {"notes.", "notes copy."},
        {"report.pdf", "report copy 2.pdf"},
        {"photos", "photos copy"},
        {"free.txt", "free.txt"},
        {"linked", "linked copy"},
        {"dangling", "dangling"},
    };
    // Both forms must choose the same name: unique_dest returns it joined to the folder,
    // unique_dest_at returns the bare name for a folder that is already open. Neither answer is
    // created on disk, so the cases don't disturb each other.
    auto opened = platform::open_folder(folder);
    ASSERT_TRUE(opened);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unique_dest(folder, c.name), folder / c.answer);
        EXPECT_EQ(unique_dest_at(*opened, c.name), c.answer);
    }
}

TEST(UniqueDest, GivesUpAfterTenThousandCandidates) {
    testing_support::TempDir dir;
    make_file(dir.path() / "n", "");
    make_file(dir.path() / "n copy", "");
    // With "n copy" this makes 10,000 taken candidates. The answer below is then the last one, a
    // name that exists, so a caller cannot take the returned name as proof that it is free.
    for (int i = 2; i <= 10000; ++i) make_file(dir.path() / ("n copy " + std::to_string(i)), "");
    EXPECT_EQ(unique_dest(dir.path(), "n"), dir.path() / "n copy 10000");
    make_file(dir.path() / "m", "");
    EXPECT_EQ(unique_dest(dir.path(), "m"), dir.path() / "m copy");
}

TEST(CopyTreeCounted, CopiesFilesAndFoldersButNoLinks) {
    testing_support::TempDir dir;
    const fs::path source = dir.path() / "src";
    make_file(source / "a.txt", "alpha");
    make_file(source / "sub" / "b.txt", "beta");
    fs::create_directories(source / "empty");
    make_file(dir.path() / "secret.txt", "secret");
    fs::create_symlink(dir.path() / "secret.txt", source / "link.txt");
    // This link points at the folder that holds the source itself, so a copy that followed it
    // would meet its own source again.
    fs::create_symlink(dir.path(), source / "sub" / "up");
    ::chmod((source / "a.txt").c_str(), 0751);

    // Starting at 5 shows that the copy adds to the caller's count instead of setting it: 5 plus
    // a.txt and b.txt is 7. Folders and links add nothing.
    std::uint64_t files = 5;
    const auto copied = copy_tree_counted(source, dir.path() / "out" / "deep", files);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(files, 7u);
    const fs::path out = dir.path() / "out" / "deep";
    EXPECT_EQ(count_files(out), 2u);
    std::ifstream a(out / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "alpha");
    EXPECT_EQ(fs::status(out / "a.txt").permissions() & fs::perms::all, static_cast<fs::perms>(0751));
    EXPECT_TRUE(fs::is_directory(out / "empty"));
    // symlink_status looks at the name itself, so a copied link would be noticed even if its
    // target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "sub" / "up")));

    std::uint64_t none = 3;
    ASSERT_TRUE(copy_tree_counted(source / "empty", dir.path() / "empty-out", none));
    EXPECT_EQ(none, 3u);
    EXPECT_TRUE(fs::is_directory(dir.path() / "empty-out"));
}

TEST(CopyTreeCounted, FailuresNameTheirCause) {
    testing_support::TempDir dir;
    make_file(dir.path() / "file.txt", "f");
    make_file(dir.path() / "two" / "a", "a");
    make_file(dir.path() / "two" / "b", "b");
    // A sparse file one byte over 1 GiB.
    make_file(dir.path() / "huge" / "big.bin", "");
    ASSERT_EQ(::truncate((dir.path() / "huge" / "big.bin").c_str(), 1073741825), 0);
    // A pipe where a file is expected: refused, never opened (opening it would wait for a writer).
    fs::create_directories(dir.path() / "piped");
    ASSERT_EQ(::mkfifo((dir.path() / "piped" / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path source;
        fs::path destination;
        std::uint64_t start;
        std::string error;
    };
    // Each case has its own destination, so what one leaves behind cannot change the next. With a
    // start of 9999, the first file of "two" brings the count to 10000, which is allowed, and the
    // second goes over.
    const Case cases[] = {
        {"a file as the source", dir.path() / "file.txt", dir.path() / "o1", 0,
         "Failed to read folder: Not a directory (os error 20)"},
        {"a missing source", dir.path() / "missing", dir.path() / "o2", 0,
         "Failed to read folder: No such file or directory (os error 2)"},
        {"a destination below a file", dir.path() / "two", dir.path() / "file.txt" / "o3", 0,
         "Failed to create folder: Not a directory (os error 20)"},
        {"a running count near the limit", dir.path() / "two", dir.path() / "o4", 9999,
         "A folder can hold at most 10000 files"},
        {"a file over 1 GiB", dir.path() / "huge", dir.path() / "o5", 0, "A file can be at most 1024 MB"},
        {"a pipe", dir.path() / "piped", dir.path() / "o6", 0, "Failed to copy: Invalid argument (os error 22)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t files = c.start;
        const auto result = copy_tree_counted(c.source, c.destination, files);
        EXPECT_EQ(result ? "ok" : result.error(), c.error);
    }
    // A file refused for its size leaves nothing under its name in the destination, not even an
    // empty file.
    EXPECT_FALSE(fs::exists(dir.path() / "o5" / "big.bin"));
}

TEST(CopyTreeCounted, StopsAtTheFileAfterTheTenThousandth) {
    testing_support::TempDir dir;
    const fs::path source = dir.path() / "src";
    // The files are spread over ten folders, d0 to d9, so the limit has to hold for the whole tree
    // and not for each folder: no folder has more than 1,001.
    for (int i = 0; i < 10001; ++i) make_file(source / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), "");
    fs::create_symlink(source / "d0" / "f0", source / "link");
    std::uint64_t files = 0;
    const auto result = copy_tree_counted(source, dir.path() / "out", files);
    EXPECT_EQ(result ? "ok" : result.error(), "A folder can hold at most 10000 files");
    // The refused file is already in the count although it was not copied: 10001 counted, 10000 on
    // disk.
    EXPECT_EQ(files, 10001u);
    EXPECT_EQ(count_files(dir.path() / "out"), 10000u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "out" / "link")));
}

TEST(TreeSize, CountsRegularFilesWithoutFollowingLinks) {
    testing_support::TempDir dir;
    make_file(dir.path() / "tree" / "a", "12345");
    make_file(dir.path() / "tree" / "sub" / "b", "123");
    fs::create_directories(dir.path() / "tree" / "empty");
    make_file(dir.path() / "large.bin", "");
    // The file is sparse, so it takes hardly any disk space. If a link to it were followed, the
    // tree would measure 1073741832 bytes instead of 8.
    ASSERT_EQ(::truncate((dir.path() / "large.bin").c_str(), 1 << 30), 0);
    fs::create_symlink(dir.path() / "large.bin", dir.path() / "tree" / "link");
    fs::create_symlink(dir.path() / "large.bin", dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "tree" / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        std::uint64_t bytes;
        std::uint32_t files;
    };
    // The tree's 8 bytes are 5 from "a" and 3 from "sub/b". The path itself may be a single file,
    // and a link given as the path is not followed either. A missing path gives zeros and no
    // error, the same answer as an empty folder.
    const Case cases[] = {
        {"a folder", dir.path() / "tree", 8, 2},
        {"a file", dir.path() / "tree" / "a", 5, 1},
        {"a link to a large file", dir.path() / "link", 0, 0},
        {"a pipe", dir.path() / "tree" / "pipe", 0, 0},
        {"nothing", dir.path() / "missing", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = tree_size(c.path);
        EXPECT_EQ(size.bytes, c.bytes);
        EXPECT_EQ(size.files, c.files);
    }
}

}  // namespace files_test
}  // namespace
