// A repository nested in a session (as `git clone` leaves one) on real repositories: the Save and
// the Pull commit the session's edits as a checkpoint's snapshot takes them, the nested files as
// plain files and never as a link to commits the private repository lacks; and a Save that would
// close the session refuses while the worktree holds what no commit holds (the nested repository's
// own history), so that removing the worktree loses nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "sessions/folder_and_session.h"
#include "sessions/pull.h"
#include "sessions/save.h"
#include "support/files.h"

namespace {
namespace nested_repository_test {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::visible_state;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

// A session that cloned a library into `vendor/lib` and wrote `app.c`, none of it committed yet.
class NestedRepositoryInASession : public ::testing::Test {
protected:
    NestedRepositoryInASession() {
        f.fork();
        session_fixture::nested_repository(f.worktree / "vendor" / "lib");
        write_file(f.worktree / "app.c", "int app;\n");
    }
    FolderAndSession f{{{"a.txt", "one"}}};
};

TEST_F(NestedRepositoryInASession, IsSavedAsPlainFilesAndKeepsAClosingSaveFromRemovingIt) {
    const auto folder_before = visible_state(f.ws.folder());

    const auto refused = sessions::apply_save(f.target(), true, false);
    ASSERT_FALSE(refused.ok()) << "the session was closed over a repository no commit holds";
    EXPECT_EQ(refused.error(),
              "Couldn't save and close session 'Fix': it holds files that can't be saved into your folder: "
              "vendor/lib/.git. Nothing was written — move them out of the session folder, or save without closing "
              "the session.");
    EXPECT_EQ(visible_state(f.ws.folder()), folder_before);
    EXPECT_TRUE(fs::is_directory(f.worktree / "vendor/lib/.git"));
    // The edits were committed as the snapshot takes them: the nested files as plain files.
    EXPECT_EQ(f.session_git({"log", "-1", "--format=%s"}), "Session changes: Fix");
    EXPECT_EQ(f.session_git({"ls-tree", "HEAD", "vendor/lib/lib.c"}).substr(0, 6), "100644");

    const auto kept = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(kept.ok()) << kept.error();
    ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*kept));
    EXPECT_EQ(read_file(f.ws.folder() / "vendor/lib/lib.c"), "int lib;\n");
    EXPECT_EQ(read_file(f.ws.folder() / "app.c"), "int app;\n");
    EXPECT_EQ(f.ws.git_dir({"show", "refs/heads/main:vendor/lib/lib.c"}), "int lib;");
    // The nested repository itself is as its clone left it.
    EXPECT_EQ(must_git({"status", "--porcelain"}, f.worktree / "vendor/lib"), "");
    f.ws.expect_fsck_clean();
}

TEST_F(NestedRepositoryInASession, APullCommitsItAsPlainFilesBeforeItMerges) {
    write_file(f.ws.folder() / "e.txt", "new in the folder");
    f.snapshot();

    auto pulled = sessions::pull_session(f.target(), std::nullopt);
    ASSERT_TRUE(pulled.ok()) << pulled.error();
    EXPECT_TRUE(std::holds_alternative<sessions::pull_outcome::Pulled>(*pulled));
    EXPECT_EQ(f.session_git({"log", "-1", "--format=%s", "HEAD^1"}), "Session changes: Fix");
    EXPECT_EQ(f.session_git({"ls-tree", "-r", "HEAD"}).find("160000"), std::string::npos) << "a gitlink was committed";
    EXPECT_EQ(f.session_git({"show", "HEAD:vendor/lib/lib.c"}), "int lib;");
    EXPECT_EQ(read_file(f.worktree / "e.txt"), "new in the folder");
}

// The agent's own git committed the clone as a submodule link (`git add -A && git commit`): git's
// status then finds the session clean, yet the Save commits the files in the link's place.
TEST_F(NestedRepositoryInASession, TheAgentsOwnCommitOfItAsALinkIsSavedAsPlainFiles) {
    must_git({"add", "-A"}, f.worktree);
    must_git({"-c", "user.name=A", "-c", "user.email=a@example.invalid", "commit", "-q", "-m", "agent"}, f.worktree);
    ASSERT_EQ(f.session_git({"ls-tree", "HEAD", "vendor/lib"}).substr(0, 6), "160000");
    ASSERT_EQ(f.session_git({"status", "--porcelain"}), "");

    const auto saved = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));
    EXPECT_EQ(read_file(f.ws.folder() / "vendor/lib/lib.c"), "int lib;\n");
    EXPECT_EQ(f.ws.git_dir({"show", "refs/heads/main:vendor/lib/lib.c"}), "int lib;");
    EXPECT_EQ(f.ws.git_dir({"ls-tree", "-r", "refs/heads/main"}).find("160000"), std::string::npos) << "main holds a link";
    f.ws.expect_fsck_clean();
}

}  // namespace nested_repository_test
}  // namespace
