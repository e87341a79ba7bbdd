// Paths beneath a root on real folders: the path rule, removals and writes that never pass through
// a link, the resolution's link check and the deletion settled by a structural change.
#include "sessions/folder_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/as_nobody.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace folder_paths_test {

namespace fs = std::filesystem;
using sessions::BeneathOutcome;

// The rule is judged on the string alone, one component at a time. An empty path, a leading or
// trailing slash, a doubled slash, a "." or ".." component, a NUL byte and ".git" in any letter
// case at any depth are refused. Names that merely contain such text, like "..a" or ".gitignore",
// pass.
TEST(TreePathRule, FollowsTheTable) {
    struct RuleCase {
        std::string path;
        bool safe;
    };
    // The last row passes the length 3 explicitly: built from the bare literal, the string would
    // end at the NUL and become "a", which is safe.
    const std::vector<RuleCase> cases = {
        {"a", true},
        {"a/b/c.txt", true},
        {"a b/ c", true},
        {".gitignore", true},
        {"a/.github/x", true},
        {"..a", true},
        {"a..", true},
        {"", false},
        {"/abs", false},
        {"/", false},
        {".", false},
        {"./a", false},
        {"a/.", false},
        {"..", false},
        {"../x", false},
        {"a/../b", false},
        {"a/..", false},
        {".git", false},
        {".GIT", false},
        {".Git/config", false},
        {"a/.git/hooks/pre-commit", false},
        {"a//b", false},
        {"a/", false},
        {std::string("a\0b", 3), false},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sessions::is_safe_tree_path(c.path), c.safe);
    }
}

// The outside folder is a sibling of the root in one temporary folder, so "../outside/x" names a
// file that really exists and a path rule that let it through would reach it.
class BeneathRoot : public ::testing::Test {
protected:
    // Declared before the two paths, because members are initialised in this order and both are
    // built from it.
    testing_support::TempDir dir_;
    fs::path root_ = dir_.path() / "root";
    fs::path outside_ = dir_.path() / "outside";

    void SetUp() override {
        fs::create_directories(root_);
        testing_support::write_file(outside_ / "x", "outside x\n");
        testing_support::write_file(outside_ / "sub/y", "outside y\n");
    }
};

TEST_F(BeneathRoot, RemovalThroughALinkedParentLeavesTheOutsideFile) {
    fs::create_directory_symlink(outside_, root_ / "docs");
    const auto removed = sessions::remove_beneath(root_, "docs/x");
    EXPECT_EQ(removed.outcome, BeneathOutcome::ParentIsLink);
    // Here the link is not the direct parent but an earlier component, so checking only the folder
    // that holds the file would miss it.
    const auto deeper = sessions::remove_beneath(root_, "docs/sub/y");
    EXPECT_EQ(deeper.outcome, BeneathOutcome::ParentIsLink);
    EXPECT_EQ(testing_support::read_file(outside_ / "x"), "outside x\n");
    EXPECT_EQ(testing_support::read_file(outside_ / "sub/y"), "outside y\n");
    EXPECT_TRUE(fs::is_symlink(root_ / "docs"));
}

TEST_F(BeneathRoot, RemovalsFollowTheTable) {
    testing_support::write_file(root_ / "a/b.txt", "b\n");
    testing_support::write_file(root_ / "file", "f\n");
    fs::create_directories(root_ / "folder/inner");
    fs::create_symlink(outside_ / "x", root_ / "a/link");
    struct RemovalCase {
        std::string path;
        BeneathOutcome outcome;
    };
    // The rows run in order on one tree: the first removes a/b.txt, so the same path is Missing in
    // the second. A parent that does not exist also counts as Missing, while a parent that is a
    // regular file has its own outcome.
    const std::vector<RemovalCase> cases = {
        {"a/b.txt", BeneathOutcome::Done},
        {"a/b.txt", BeneathOutcome::Missing},
        {"a/link", BeneathOutcome::Done},  // the link itself, not its target
        {"none/x", BeneathOutcome::Missing},
        {"file/x", BeneathOutcome::ParentNotFolder},
        {"folder", BeneathOutcome::FinalIsFolder},
        {"../outside/x", BeneathOutcome::RefusedPath},
        {".git/x", BeneathOutcome::RefusedPath},
        {"", BeneathOutcome::RefusedPath},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sessions::remove_beneath(root_, c.path).outcome, c.outcome);
    }
    // Asks about the link itself. Plain `exists` follows links, so a link left behind with its
    // target deleted would look like a link removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "a/link")));
    EXPECT_EQ(testing_support::read_file(outside_ / "x"), "outside x\n");
    EXPECT_TRUE(fs::is_directory(root_ / "folder/inner"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "file"));
}

TEST_F(BeneathRoot, AWriteRefusesALinkedParentAndALinkedFinalName) {
    fs::create_directory_symlink(outside_, root_ / "docs");
    const auto through_parent = sessions::write_beneath(root_, "docs/x", "resolved\n");
    EXPECT_EQ(through_parent.outcome, BeneathOutcome::ParentIsLink);
    fs::create_directories(root_ / "d");
    fs::create_symlink(outside_ / "x", root_ / "d/name");
    const auto through_name = sessions::write_beneath(root_, "d/name", "resolved\n");
    EXPECT_EQ(through_name.outcome, BeneathOutcome::FinalIsLink);
    EXPECT_EQ(testing_support::read_file(outside_ / "x"), "outside x\n");
    EXPECT_TRUE(fs::is_symlink(root_ / "d/name"));
    // A dangling link is not followed either: nothing is created where it points.
    fs::create_symlink(outside_ / "new", root_ / "d/dangling");
    // A check that follows links sees no file here and takes the name as free, and an ordinary
    // creating open would then make `new` in the outside folder.
    EXPECT_EQ(sessions::write_beneath(root_, "d/dangling", "x").outcome, BeneathOutcome::FinalIsLink);
    EXPECT_FALSE(fs::exists(outside_ / "new"));
}

TEST_F(BeneathRoot, AWriteReplacesOrCreatesWithTheUmaskAndMakesNoParents) {
    // The old content is longer than the new, so a write that did not cut the file to its new
    // length would leave a tail of the old text.
    testing_support::write_file(root_ / "d/old.txt", "a much longer old content\n");
    ::chmod((root_ / "d/old.txt").c_str(), 0750);
    // The umask belongs to the whole process and decides the mode of a created file, so it is
    // fixed for the two writes. It is put back before the first ASSERT, which would leave the test
    // early and keep it changed.
    const mode_t saved = ::umask(022);
    const auto replaced = sessions::write_beneath(root_, "d/old.txt", "new");
    const auto created = sessions::write_beneath(root_, "d/new.txt", "no final line feed");
    ::umask(saved);
    ASSERT_TRUE(replaced.ok());
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(testing_support::read_file(root_ / "d/old.txt"), "new");
    EXPECT_EQ(testing_support::read_file(root_ / "d/new.txt"), "no final line feed");
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "d/old.txt").c_str(), &info), 0);
    // The replaced file keeps its own mode; one made anew under this umask would show 0644
    // instead.
    EXPECT_EQ(info.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((root_ / "d/new.txt").c_str(), &info), 0);
    // A new file asks for 0666, and the umask 022 takes away write for group and others: 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    const auto no_parent = sessions::write_beneath(root_, "missing/x.txt", "x");
    // Unlike a removal, where a missing parent means there is nothing to do, a write cannot reach
    // its goal and fails with the system's text.
    EXPECT_EQ(no_parent.outcome, BeneathOutcome::Failed);
    EXPECT_EQ(no_parent.error, "No such file or directory");
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    fs::create_directories(root_ / "d/folder");
    EXPECT_EQ(sessions::write_beneath(root_, "d/folder", "x").outcome, BeneathOutcome::FinalIsFolder);
    EXPECT_EQ(sessions::write_beneath(root_, "d/old.txt/x", "x").outcome, BeneathOutcome::ParentNotFolder);
    EXPECT_EQ(sessions::write_beneath(root_, "../outside/x", "x").outcome, BeneathOutcome::RefusedPath);
    // A FIFO with no reader makes an ordinary open for writing wait, so a write that did not guard
    // against special files would hang the test here instead of failing.
    ASSERT_EQ(::mkfifo((root_ / "d/fifo").c_str(), 0600), 0);
    EXPECT_EQ(sessions::write_beneath(root_, "d/fifo", "x").outcome, BeneathOutcome::Failed);
}

TEST_F(BeneathRoot, TheResolutionLinkCheckNamesThePath) {
    fs::create_directory_symlink(outside_, root_ / "docs");
    fs::create_directories(root_ / "d");
    fs::create_symlink(outside_ / "x", root_ / "d/name");
    auto linked_parent = sessions::refuse_symlinked_destination(root_, "docs/x");
    ASSERT_FALSE(linked_parent.ok());
    EXPECT_EQ(linked_parent.error(), "Refusing to write a resolution through a symlink: docs/x");
    auto linked_name = sessions::refuse_symlinked_destination(root_, "d/name");
    ASSERT_FALSE(linked_name.ok());
    EXPECT_EQ(linked_name.error(), "Refusing to write a resolution through a symlink: d/name");
    // Components that do not exist cannot be links, so the check passes them. It answers only the
    // question of links: `write_beneath` still fails when the parent is missing.
    EXPECT_TRUE(sessions::refuse_symlinked_destination(root_, "d/absent/deeper.txt").ok());
    EXPECT_TRUE(sessions::refuse_symlinked_destination(root_, "d/plain.txt").ok());
}

// A deletion counts as settled once no file can be at the path: nothing is there, a folder took
// the name, or a parent became a file. A file or a link still there leaves it open.
TEST_F(BeneathRoot, DeletionSettledByAStructuralChangeFollowsTheTable) {
    testing_support::write_file(root_ / "file", "f\n");
    fs::create_directories(root_ / "now-a-folder");
    fs::create_symlink(outside_ / "x", root_ / "link");
    struct SettledCase {
        std::string path;
        bool settled;
    };
    const std::vector<SettledCase> cases = {
        {"gone", true},
        {"gone/deeper", true},
        {"now-a-folder", true},
        {"file/x", true},  // a parent is now a regular file
        {"file", false},
        {"link", false},
    };
    for (const SettledCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sessions::deletion_settled_by_a_structural_change(root_ / c.path), c.settled);
    }
}

// Set only for the re-run child, where it both marks the process as the child and carries the root
// to examine.
constexpr const char* PERMISSION_CHILD_ROOT = "TOLVANE_FOLDER_PATHS_CHILD_ROOT";

// "<removal outcome>|<its error>|<settled>" for the locked folder `root/locked` (mode 0500) and the
// closed folder `root/closed` (mode 0).
std::string locked_answers(const fs::path& root) {
    // Removing a file needs write permission on its folder, not on the file, so the lookup
    // succeeds and the removal itself is refused.
    const auto removed = sessions::remove_beneath(root, "locked/f");
    // Without search permission on the folder the lookup fails for lack of access, which does not
    // show that the file is gone, so the deletion must not count as settled.
    const bool settled = sessions::deletion_settled_by_a_structural_change(root / "closed/f");
    return std::to_string(int(removed.outcome)) + "|" + removed.error + "|" + (settled ? "settled" : "not settled");
}

TEST(BeneathPermissions, AFailedRemovalCarriesTheSystemTextAndAnUnreadablePathIsNotSettled) {
    // The child enters this same test, prints its answer and returns before the set-up below. The
    // parent picks the answer out of the child's output and does the checking.
    if (const char* child_root = std::getenv(PERMISSION_CHILD_ROOT)) {
        std::cout << "ANSWER[" << locked_answers(child_root) << "]" << std::endl;
        return;
    }
    // Both this folder and the root are opened to 0755, because the child runs as another user and
    // must pass through them to reach the two test folders.
    testing_support::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path root = dir.path() / "root";
    // The files are written before their folders lose permissions; afterwards an ordinary user
    // could not create them.
    testing_support::write_file(root / "locked/f", "f\n");
    testing_support::write_file(root / "closed/f", "f\n");
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "locked").c_str(), 0555);
    ::chmod((root / "closed").c_str(), 0);
    std::string answer;
    // Root is not held back by permission bits, so the removal would succeed; the answers must
    // come from an unprivileged process. Any other user can answer directly.
    if (::geteuid() == 0) {
        auto out = testing_support::rerun_as_nobody("BeneathPermissions.*", {{PERMISSION_CHILD_ROOT, root.string()}});
        // The modes are restored before the skip leaves the test, as they are on the normal road
        // before the checks, so that the temporary folder can be emptied and `locked/f` looked up.
        if (!out.ok() || !testing_support::printed_answer(out->out)) {
            ::chmod((root / "locked").c_str(), 0755);
            ::chmod((root / "closed").c_str(), 0755);
            GTEST_SKIP() << "cannot re-run as nobody here: " << (out.ok() ? out->out + out->err : out.error());
        }
        answer = *testing_support::printed_answer(out->out);
    } else {
        answer = locked_answers(root);
    }
    ::chmod((root / "locked").c_str(), 0755);
    ::chmod((root / "closed").c_str(), 0755);
    // The outcome is compared as its number because it crosses a process boundary as text; both
    // sides build it from the same enum.
    EXPECT_EQ(answer, std::to_string(int(BeneathOutcome::Failed)) + "|Permission denied|not settled");
    EXPECT_TRUE(fs::exists(root / "locked/f"));
}

}  // namespace folder_paths_test
}  // namespace
