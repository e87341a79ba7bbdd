// What a FUSE folder with no block device of its own keeps, told from what its files read: the
// tests' passthrough over a folder of the temporary folder's file system (which keeps modes) and
// over an exFAT image (which keeps none). Every such folder is taken to keep times to FAT's two
// seconds and no change time of its own, whatever its program does.
#include "platform/file_system_kind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/passthrough_folder.h"
#include "support/stacked_folder.h"
#include "support/temp_home.h"

namespace {
namespace file_system_kind_test {

namespace fs = std::filesystem;
using testing_support::write_file;

void file_with_mode(const fs::path& file, fs::perms mode) {
    write_file(file, "x\n");
    fs::permissions(file, mode);
}

TEST(FileSystemKind, AFuseFolderOverAFolderThatKeepsModesIsToldByItsFiles) {
    const fs::perms plain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    const fs::perms executable = plain | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    struct Case {
        const char* name;
        std::function<void(const fs::path& source)> fill;
        bool keeps_permission_bits;
    };
    const std::vector<Case> cases = {
        {"plain and executable files", [&](const fs::path& s) {
             file_with_mode(s / "notes.txt", plain);
             file_with_mode(s / "run.sh", executable);
         }, true},
        {"plain files only", [&](const fs::path& s) { file_with_mode(s / "notes.txt", plain); }, true},
        {"files one folder down", [&](const fs::path& s) {
             fs::create_directories(s / "src");
             file_with_mode(s / "src" / "main.c", plain);
         }, true},
        // What a file system that keeps no modes answers; a folder of scripts alone reads so too,
        // and is taken for one until a file of another mode comes.
        {"every file with the same executable bits", [&](const fs::path& s) {
             file_with_mode(s / "a.sh", executable);
             file_with_mode(s / "b.sh", executable);
         }, false},
        {"executable files of two modes", [&](const fs::path& s) {
             file_with_mode(s / "a.sh", executable);
             file_with_mode(s / "b.sh", executable & ~fs::perms::others_exec);
         }, true},
        // Nothing tells: taken for one that keeps none.
        {"no file", [&](const fs::path& s) { fs::create_directories(s / "empty"); }, false},
    };
    const testing_support::TempDir parent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto view = testing_support::PassthroughFolder::mount(parent.path(), {}, why);
        if (!view) GTEST_SKIP() << why;
        c.fill(view->source());
        const platform::FileSystemKind kind = platform::file_system_kind(view->root());
        EXPECT_EQ(kind.keeps_permission_bits, c.keeps_permission_bits);
        EXPECT_EQ(kind.time_step.count(), 2);
        EXPECT_FALSE(kind.keeps_change_times);
        // Only read: the view holds what the test put there and nothing more.
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(view->root())) names.push_back(entry.path().string());
        std::vector<std::string> source_names;
        for (const auto& entry : fs::recursive_directory_iterator(view->source())) source_names.push_back(entry.path().string());
        EXPECT_EQ(names.size(), source_names.size());
    }
}

TEST(FileSystemKind, AFuseFolderOverExfatKeepsNoModes) {
    const testing_support::TempDir parent;
    std::string why;
    auto stacked = testing_support::StackedFolder::mount(parent.path(), why);
    if (!stacked) GTEST_SKIP() << why;
    write_file(stacked->root() / "folder" / "notes.txt", "notes\n");
    fs::permissions(stacked->root() / "folder" / "notes.txt", fs::perms::owner_read | fs::perms::owner_write);
    struct stat st {};
    ASSERT_EQ(::stat((stacked->root() / "folder" / "notes.txt").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0777u) << "chmod changes nothing on the disk below";
    for (const fs::path& folder : {stacked->root(), stacked->root() / "folder"}) {
        SCOPED_TRACE(folder.string());
        const platform::FileSystemKind kind = platform::file_system_kind(folder);
        EXPECT_FALSE(kind.keeps_permission_bits);
        EXPECT_EQ(kind.time_step.count(), 2);
        EXPECT_FALSE(kind.keeps_change_times);
    }
}

}  // namespace file_system_kind_test
}  // namespace
