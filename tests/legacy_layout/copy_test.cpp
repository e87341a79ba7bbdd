// legacy_layout::copy on real files: it never overwrites, never leaves a partial target, keeps
// links as links and cleans up after copies that were cut off.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "legacy_layout/legacy_layout.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HookOverride;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;

constexpr const char* TARGET = "tolvane_desktop_lib::legacy_layout";

void write(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// A small older folder: files with their own permissions, a nested folder, a relative link to a
// file beside it, a link whose target does not exist, and a named pipe.
fs::path make_tree(const fs::path& root) {
    const fs::path tree = root / "old";
    write(tree / "readme.txt", "hello\n", 0640);
    write(tree / "bin" / "tool", "#!/bin/sh\nexit 0\n", 0755);
    write(tree / "bin" / "locked", "read only", 0400);
    fs::create_directories(tree / "empty");
    fs::create_symlink("readme.txt", tree / "link-to-readme");
    fs::create_symlink("../nowhere/at/all", tree / "bin" / "dangling");
    EXPECT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    return tree;
}

TEST(LegacyCopy, MissingSourceCopiesNothingAndCreatesNoFolder) {
    TempDir dir;
    const fs::path target = dir.path() / "new" / "deeper" / "t";
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    write(dir.path() / "file", "a file, so nothing lies below it");
    for (const fs::path& source : {dir.path() / "absent", dir.path() / "dangling", dir.path() / "file" / "below"}) {
        auto copied = legacy_layout::copy(source, target);
        ASSERT_TRUE(copied.ok()) << copied.error();
        EXPECT_FALSE(*copied) << source;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(LegacyCopy, ExistingTargetIsNeverTouched) {
    TempDir dir;
    const fs::path tree = make_tree(dir.path());
    write(dir.path() / "file", "source bytes");

    // A broken link where the target goes.
    fs::create_directories(dir.path() / "a");
    fs::create_symlink("missing-target", dir.path() / "a" / "t");
    // A file where a folder was expected.
    write(dir.path() / "b" / "t", "mine");
    // A folder where a file was expected.
    fs::create_directories(dir.path() / "c" / "t");

    struct Case {
        fs::path source;
        fs::path target;
    };
    for (const Case& c : {Case{tree, dir.path() / "a" / "t"}, Case{dir.path() / "file", dir.path() / "a" / "t"},
                          Case{tree, dir.path() / "b" / "t"}, Case{dir.path() / "file", dir.path() / "c" / "t"}}) {
        auto copied = legacy_layout::copy(c.source, c.target);
        ASSERT_TRUE(copied.ok()) << copied.error();
        EXPECT_FALSE(*copied) << c.target;
        EXPECT_EQ(names_in(c.target.parent_path()), std::set<std::string>{"t"}) << "no staging item is left";
    }
    EXPECT_EQ(fs::read_symlink(dir.path() / "a" / "t"), "missing-target");
    EXPECT_EQ(read_file(dir.path() / "b" / "t"), "mine");
    EXPECT_TRUE(fs::is_empty(dir.path() / "c" / "t"));
}

TEST(LegacyCopy, SourceThatIsNeitherFileNorFolderIsNotCopied) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    auto copied = legacy_layout::copy(dir.path() / "pipe", dir.path() / "new" / "pipe");
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_FALSE(*copied);
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(LegacyCopy, FolderIsCopiedWithLinksAsLinksAndWithoutThePipe) {
    TempDir dir;
    const fs::path tree = make_tree(dir.path());
    const fs::path target = dir.path() / "machine" / "tools" / "copy";
    LogCapture logs;
    ::umask(022);

    auto copied = legacy_layout::copy(tree, target);
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_TRUE(*copied);

    EXPECT_EQ(names_in(target), (std::set<std::string>{"readme.txt", "bin", "empty", "link-to-readme"}));
    EXPECT_EQ(names_in(target / "bin"), (std::set<std::string>{"tool", "locked", "dangling"}));
    EXPECT_EQ(read_file(target / "readme.txt"), "hello\n");
    EXPECT_EQ(read_file(target / "bin" / "tool"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(read_file(target / "bin" / "locked"), "read only");
    EXPECT_EQ(mode_of(target / "readme.txt") & 07777, 0640u);
    EXPECT_EQ(mode_of(target / "bin" / "tool") & 07777, 0755u);
    EXPECT_EQ(mode_of(target / "bin" / "locked") & 07777, 0400u);
    EXPECT_TRUE(S_ISLNK(mode_of(target / "link-to-readme")));
    EXPECT_EQ(fs::read_symlink(target / "link-to-readme"), "readme.txt");
    EXPECT_TRUE(S_ISLNK(mode_of(target / "bin" / "dangling")));
    EXPECT_EQ(fs::read_symlink(target / "bin" / "dangling"), "../nowhere/at/all");
    EXPECT_TRUE(fs::is_directory(target / "empty"));
    // Only the target is left beside it, and the source is unchanged.
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"copy"});
    EXPECT_TRUE(fs::is_fifo(tree / "pipe"));
    EXPECT_EQ(read_file(tree / "readme.txt"), "hello\n");

    std::vector<std::string> info;
    for (const auto& line : logs.lines()) {
        if (line.target == TARGET && line.level == logging::Level::info) info.push_back(line.message);
    }
    EXPECT_EQ(info, std::vector<std::string>{"legacy layout: " + (tree / "pipe").string() + " is not a file; it is not copied"});
}

// The earlier folder is outside input: a link in the place of a copied entry (a shared-pages
// folder, a conversation's attachments) would pull the folder it names, anywhere on the disk,
// into the account's data. It is passed over with a warning, whatever it names.
TEST(LegacyCopy, LinkAtTheTopIsPassedOverWithAWarning) {
    TempDir dir;
    const fs::path tree = make_tree(dir.path());
    write(dir.path() / "stamp", "{}");
    fs::create_symlink(tree, dir.path() / "link-to-tree");
    fs::create_symlink(dir.path() / "stamp", dir.path() / "link-to-stamp");
    LogCapture logs;

    for (const char* name : {"link-to-tree", "link-to-stamp"}) {
        auto copied = legacy_layout::copy(dir.path() / name, dir.path() / "out" / name);
        ASSERT_TRUE(copied.ok()) << copied.error();
        EXPECT_FALSE(*copied) << name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
        if (line.target == TARGET && line.level == logging::Level::warn) warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "legacy layout: " + (dir.path() / "link-to-tree").string() + " is a link; it is not copied",
                            "legacy layout: " + (dir.path() / "link-to-stamp").string() + " is a link; it is not copied"}));
}

TEST(LegacyCopy, AFileKeepsItsPermissions) {
    TempDir dir;
    write(dir.path() / "stamp", "{}", 0604);
    ::umask(077);
    auto file = legacy_layout::copy(dir.path() / "stamp", dir.path() / "out" / "stamp");
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_TRUE(*file);
    EXPECT_EQ(read_file(dir.path() / "out" / "stamp"), "{}");
    EXPECT_EQ(mode_of(dir.path() / "out" / "stamp") & 07777, 0604u) << "the mask does not change the copied bits";
    ::umask(022);
}

// A state file's copy stops at what its reader reads: a longer source (a sparse one here, whose
// size costs no disk) is passed over with a warning, so no state file is made that every later
// read refuses. A folder is not measured.
TEST(LegacyCopy, AFileLongerThanTheLimitIsPassedOver) {
    TempDir dir;
    const fs::path big = dir.path() / "outbox.json";
    write(big, "[]");
    ASSERT_EQ(::truncate(big.c_str(), (64 << 20) + 1), 0);
    write(dir.path() / "small.json", "[]");
    const fs::path tree = make_tree(dir.path());
    LogCapture logs;

    auto passed = legacy_layout::copy(big, dir.path() / "out" / "outbox.json", 64 << 20);
    ASSERT_TRUE(passed.ok()) << passed.error();
    EXPECT_FALSE(*passed);
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
    EXPECT_TRUE(logs.contains("legacy layout: " + big.string() + " is larger than 64 MiB; it is not copied"));

    auto small = legacy_layout::copy(dir.path() / "small.json", dir.path() / "out" / "small.json", 2);
    ASSERT_TRUE(small.ok()) << small.error();
    EXPECT_TRUE(*small);
    auto folder = legacy_layout::copy(tree, dir.path() / "out" / "tree", 2);
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_TRUE(*folder);
    EXPECT_EQ(read_file(dir.path() / "out" / "tree" / "readme.txt"), "hello\n");
}

TEST(LegacyCopy, LeftoverStagingItemsOfThatTargetAreRemoved) {
    TempDir dir;
    const fs::path tree = make_tree(dir.path());
    const fs::path parent = dir.path() / "dest";
    write(parent / ".t.copy.junk" / "half" / "file", "partial");
    write(parent / ".t.copy.", "partial file");
    write(parent / ".t.copyx", "not a staging item: no final dot");
    write(parent / ".t2.copy.x", "the staging item of another target");

    auto copied = legacy_layout::copy(tree, parent / "t");
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_TRUE(*copied);
    EXPECT_EQ(names_in(parent), (std::set<std::string>{"t", ".t.copyx", ".t2.copy.x"}));
    EXPECT_EQ(read_file(parent / ".t.copyx"), "not a staging item: no final dot");
    EXPECT_EQ(read_file(parent / "t" / "readme.txt"), "hello\n");
}

// Every step of the worker can fail; whichever does, the error names the source, and neither a
// staging item nor the target is left.
TEST(LegacyCopy, FailureWhileFillingLeavesNoStagingItemAndNoTarget) {
    TempDir dir;
    const fs::path tree = make_tree(dir.path());
    const fs::path parent = dir.path() / "dest";

    struct Case {
        std::string step;
        fs::path at;  // the source entry (or, for mkdir, a part of the staging path) that fails
    };
    const std::vector<Case> cases = {
        {"copy", tree / "bin" / "locked"}, {"list", tree / "bin"},          {"stat", tree / "readme.txt"},
        {"symlink", tree / "bin" / "dangling"}, {"mkdir", fs::path("empty")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        HookOverride<tolvane::Status(std::string_view, const fs::path&)> failing(
            legacy_layout::fail_step, [&](std::string_view step, const fs::path& path) -> tolvane::Status {
                const bool here = c.step == "mkdir" ? path.filename() == c.at : path == c.at;
                if (step == c.step && here) return tolvane::fail("Input/output error");
                return {};
            });
        auto copied = legacy_layout::copy(tree, parent / "t");
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(copied.error(), tree.string() + ": Input/output error");
        EXPECT_TRUE(fs::is_empty(parent)) << "staging item or target left behind";
    }

    // A single file fails the same way.
    write(dir.path() / "one", "bytes");
    HookOverride<tolvane::Status(std::string_view, const fs::path&)> failing(
        legacy_layout::fail_step,
        [](std::string_view step, const fs::path&) -> tolvane::Status {
            return step == "copy" ? tolvane::Status(tolvane::fail("Input/output error")) : tolvane::Status{};
        });
    auto copied = legacy_layout::copy(dir.path() / "one", parent / "one");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), (dir.path() / "one").string() + ": Input/output error");
    EXPECT_TRUE(fs::is_empty(parent));
}

// Something made under the target's name after the first check (another copy, the user) wins:
// the finished staging item is dropped, not renamed over it. A plain rename would replace a file,
// or an empty folder, that appeared meanwhile.
TEST(LegacyCopy, TargetMadeDuringTheCopyIsNotReplaced) {
    TempDir dir;
    const fs::path tree = make_tree(dir.path());
    write(dir.path() / "one", "source bytes");
    const fs::path parent = dir.path() / "dest";

    struct Case {
        fs::path source;
        std::string made;  // what appears under the target's name meanwhile
    };
    for (const Case& c : {Case{tree, "empty folder"}, Case{tree, "file"}, Case{dir.path() / "one", "file"},
                          Case{dir.path() / "one", "empty folder"}}) {
        SCOPED_TRACE(c.source.filename().string() + " / " + c.made);
        const fs::path target = parent / ("t-" + c.source.filename().string() + "-" + c.made.substr(0, 4));
        bool made = false;
        HookOverride<tolvane::Status(std::string_view, const fs::path&)> racing(
            legacy_layout::fail_step, [&](std::string_view step, const fs::path&) -> tolvane::Status {
                if (step == "copy" && !made) {
                    made = true;
                    if (c.made == "file") {
                        std::ofstream(target) << "theirs";
                    } else {
                        fs::create_directory(target);
                    }
                }
                return {};
            });
        auto copied = legacy_layout::copy(c.source, target);
        ASSERT_TRUE(copied.ok()) << copied.error();
        EXPECT_FALSE(*copied);
        if (c.made == "file") {
            EXPECT_EQ(read_file(target), "theirs");
        } else {
            EXPECT_TRUE(fs::is_directory(target) && fs::is_empty(target));
        }
        for (const auto& name : names_in(parent)) EXPECT_EQ(name.find(".copy."), std::string::npos) << name;
    }
}

TEST(LegacyCopy, ErrorsNameTheSource) {
    TempDir dir;
    write(dir.path() / "src", "bytes");
    write(dir.path() / "blocker", "a file where a folder is needed");
    fs::create_symlink("loop", dir.path() / "loop");
    const std::string src = (dir.path() / "src").string();

    auto no_parent = legacy_layout::copy(dir.path() / "src", dir.path() / "absent" / "..");
    ASSERT_FALSE(no_parent.ok());
    EXPECT_EQ(no_parent.error(), src + ": the target has no parent folder");

    auto no_folder = legacy_layout::copy(dir.path() / "src", dir.path() / "blocker" / "inner" / "t");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error(), src + ": no folder for the copy: Not a directory");

    // A source whose status cannot be read (a link loop is a link, passed over, not read through).
    const fs::path too_long = dir.path() / std::string(300, 'a');
    auto unreadable = legacy_layout::copy(too_long, dir.path() / "t");
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), too_long.string() + ": File name too long");
    auto loop = legacy_layout::copy(dir.path() / "loop", dir.path() / "t");
    ASSERT_TRUE(loop.ok()) << loop.error();
    EXPECT_FALSE(*loop);
    EXPECT_FALSE(fs::exists(dir.path() / "t"));
}

TEST(LegacyCopy, RemoveStagingTakesAFolderWithItsContentsOrAFile) {
    TempDir dir;
    write(dir.path() / ".t.copy.a" / "x" / "y", "1");
    write(dir.path() / ".t.copy.b", "2");
    fs::create_symlink(dir.path() / ".t.copy.a", dir.path() / ".t.copy.c");
    LogCapture logs;
    legacy_layout::remove_staging(dir.path() / ".t.copy.c", "src");  // the link only, not what it names
    EXPECT_TRUE(fs::exists(dir.path() / ".t.copy.a" / "x" / "y"));
    legacy_layout::remove_staging(dir.path() / ".t.copy.a", "src");
    legacy_layout::remove_staging(dir.path() / ".t.copy.b", "src");
    legacy_layout::remove_staging(dir.path() / "nothing-here", "src");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(logs.contains("legacy layout: a part copy of"));
}

}  // namespace
