// A folder of a FUSE file system with no block device of its own stacked over an exFAT disk (the
// tests' passthrough over an exFAT image, as a pooling FUSE or sshfs over a USB stick is mounted):
// its files all read as mode 0777 and its times are the second-grained ones of the disk below, but
// the mount's type alone does not say so. Its snapshots record the files' modes as the folder shows
// them (not every file executable), an in-place edit of the same size each time reaches `main`,
// and the Save and the restore that follow meet no change that is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "checkpoint/restore.h"
#include "sessions/folder_and_session.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/stacked_folder.h"
#include "support/temp_home.h"

namespace {
namespace stacked_folder_save_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

// Each path of `ref`'s tree with its mode, from git.
std::map<std::string, std::string> modes_of(const FolderAndSession& scene, const std::string& ref) {
    std::map<std::string, std::string> out;
    std::string listing = scene.ws.git_dir({"ls-tree", "-r", ref});
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(at, end - at);
        if (const std::size_t tab = line.find('\t'); tab != std::string::npos)
            out[line.substr(tab + 1)] = line.substr(0, 6);
        at = end + 1;
    }
    return out;
}

// Writes `text` over the start of `file` in place (same inode, no truncation), as an editor that
// saves in place does.
void edit_in_place(const fs::path& file, const std::string& text) {
    std::fstream edit(file, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(edit.is_open()) << file;
    edit.write(text.data(), static_cast<std::streamsize>(text.size()));
}

class StackedFolderSave : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        stacked_ = testing_support::StackedFolder::mount(parent_.path(), why);
        if (!stacked_) GTEST_SKIP() << why;
    }
    fs::path folder() const { return stacked_->root() / "folder"; }

    testing_support::TempDir parent_;
    std::unique_ptr<testing_support::StackedFolder> stacked_;
};

TEST_F(StackedFolderSave, SameSizeEditsInPlaceReachMainAndFilesAreNotRecordedExecutable) {
    FolderAndSession scene({{"a.txt", "AAAAAAAA"}, {"b.txt", "b\n"}}, folder());
    scene.fork();
    EXPECT_EQ(modes_of(scene, "main"), (std::map<std::string, std::string>{{"a.txt", "100644"}, {"b.txt", "100644"}}));

    for (const std::string text : {"CCCCCCCC", "EEEEEEEE"}) {
        SCOPED_TRACE(text);
        edit_in_place(folder() / "a.txt", text);
        scene.snapshot();
        EXPECT_EQ(scene.ws.git_dir({"show", "main:a.txt"}), text);
    }
    EXPECT_NE(scene.ws.git_dir({"log", "--all", "--format=%H", "-SEEEEEEEE"}), "");
    EXPECT_EQ(modes_of(scene, "main"), (std::map<std::string, std::string>{{"a.txt", "100644"}, {"b.txt", "100644"}}));
}

// The session and the user both changed a.txt: the Save stops at a conflict the user can settle,
// not at a change of the folder it takes for one it has no copy of. With the session's change to
// b.txt alone the Save goes through, and a restore back to the fork's state meets no edit.
TEST_F(StackedFolderSave, TheSaveAndTheRestoreAfterThoseEditsMeetOnlyWhatIsThere) {
    FolderAndSession scene({{"a.txt", "AAAAAAAA"}, {"b.txt", "b\n"}}, folder());
    scene.fork();
    const std::string forked = scene.ws.main_tip();
    edit_in_place(folder() / "a.txt", "CCCCCCCC");
    scene.snapshot();
    edit_in_place(folder() / "a.txt", "EEEEEEEE");
    scene.snapshot();

    write_file(scene.worktree / "a.txt", "DDDDDDDD");
    scene.turn();
    auto conflicted = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(conflicted.ok()) << conflicted.error();
    ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Conflicted>(*conflicted));
    const auto& files = std::get<sessions::save_outcome::Conflicted>(*conflicted).files;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "a.txt");
    EXPECT_EQ(read_file(folder() / "a.txt"), "EEEEEEEE");

    // The session's work on a.txt undone, b.txt changed instead: a Save that goes through.
    scene.session_git({"reset", "-q", "--hard", forked});
    write_file(scene.worktree / "b.txt", "the session's b\n");
    scene.turn();
    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));
    EXPECT_EQ(read_file(folder() / "a.txt"), "EEEEEEEE");
    EXPECT_EQ(read_file(folder() / "b.txt"), "the session's b\n");
    EXPECT_EQ(scene.ws.git_dir({"show", "main:a.txt"}), "EEEEEEEE");
    EXPECT_EQ(modes_of(scene, "main"), (std::map<std::string, std::string>{{"a.txt", "100644"}, {"b.txt", "100644"}}));

    auto restored = checkpoint::restore_checkpoint(scene.ws.gitdir(), folder().string(), forked);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(read_file(folder() / "a.txt"), "AAAAAAAA");
    EXPECT_EQ(read_file(folder() / "b.txt"), "b\n");
}

}  // namespace stacked_folder_save_test
}  // namespace
