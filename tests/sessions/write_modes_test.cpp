// The permission bits the writes give the files they replace and add, on real repositories: a file
// replaced keeps its own bits and takes only the executable bit from the tree (a private file
// stays private); a new file gets the tree's mode under the umask. The Save into the folder and the
// Pull's write into a session share the write and the rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#include "sessions/folder_and_session.h"
#include "sessions/merge_write.h"
#include "sessions/save.h"
#include "support/files.h"

namespace {
namespace write_modes_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::write_file;

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// A file's permission bits, as `ls` and `chmod` spell them ("0600").
std::string permissions_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return octal(st.st_mode & 07777);
}

// The process's file-creation mask, read without leaving it changed.
unsigned umask_now() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

void set_mode(const fs::path& path, unsigned mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// What the other side does to each file, and the bits the written side ends with. `before` is the
// file's mode on the side written into (none: the file is new there).
struct ModeCase {
    const char* path;
    unsigned before;  // 0: the file is new
    bool edited;
    bool executable;  // in the tree after the change
    unsigned after;   // with the umask 022; a new file's bits follow the umask
};

const ModeCase MODE_CASES[] = {
    {"secret.env", 0600, true, false, 0600},
    {"script.sh", 0600, false, true, 0700},
    {"tool.sh", 0640, true, true, 0750},
    {"was-run.sh", 0755, true, false, 0644},
    {"new.txt", 0, true, false, 0666},
    {"new.sh", 0, true, true, 0777},
};

std::string expected(const ModeCase& c) { return octal(c.before == 0 ? c.after & ~umask_now() : c.after); }

TEST(WriteModes, TheSaveKeepsAReplacedFilesBitsAndTakesOnlyTheExecutableBit) {
    session_fixture::Files files;
    for (const ModeCase& c : MODE_CASES)
        if (c.before != 0) files[c.path] = std::string(c.path) + " before\n";
    FolderAndSession scene(files);
    for (const ModeCase& c : MODE_CASES)
        if (c.before != 0) set_mode(scene.ws.folder() / c.path, c.before);
    scene.fork();
    for (const ModeCase& c : MODE_CASES) {
        if (c.edited) write_file(scene.worktree / c.path, std::string(c.path) + " after\n");
        set_mode(scene.worktree / c.path, c.executable ? 0755 : 0644);
    }
    scene.turn();

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));

    for (const ModeCase& c : MODE_CASES) {
        EXPECT_EQ(permissions_of(scene.ws.folder() / c.path), expected(c)) << c.path;
        if (!c.edited) continue;
        EXPECT_EQ(testing_support::read_file(scene.ws.folder() / c.path), std::string(c.path) + " after\n");
    }
}

TEST(WriteModes, ThePullKeepsAReplacedFilesBitsAndTakesOnlyTheExecutableBit) {
    session_fixture::Files files;
    for (const ModeCase& c : MODE_CASES)
        if (c.before != 0) files[c.path] = std::string(c.path) + " before\n";
    FolderAndSession scene(files);
    for (const ModeCase& c : MODE_CASES)
        if (c.before != 0) set_mode(scene.ws.folder() / c.path, c.before);
    scene.fork();
    for (const ModeCase& c : MODE_CASES)
        if (c.before != 0) set_mode(scene.worktree / c.path, c.before);
    ASSERT_EQ(scene.session_git({"status", "--porcelain"}), "");
    const std::string head_before = scene.session_git({"rev-parse", "HEAD"});
    // The folder changes, and its snapshot is what the Pull merges.
    for (const ModeCase& c : MODE_CASES) {
        if (c.edited) write_file(scene.ws.folder() / c.path, std::string(c.path) + " after\n");
        set_mode(scene.ws.folder() / c.path, c.executable ? 0755 : 0644);
    }
    scene.snapshot();

    auto merged = sessions::merge_into_session(scene.folder_git(), scene.worktree, scene.ws.main_tip(), head_before,
                                               "Updated from Published Workspace");
    ASSERT_TRUE(merged.ok()) << merged.error().error;
    ASSERT_TRUE(std::holds_alternative<sessions::session_merge::Merged>(*merged));

    for (const ModeCase& c : MODE_CASES) EXPECT_EQ(permissions_of(scene.worktree / c.path), expected(c)) << c.path;
}

}  // namespace write_modes_test
}  // namespace
