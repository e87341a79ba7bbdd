// A symbolic link both sides changed, on real repositories: `current -> v1` at the fork, the session
// makes it `current -> v2`, the folder `current -> v3`. A link's content is its target, which no
// text merge can settle and no resolution may be written through, so the conflict is unmergeable
// like a binary one: the preview shows it settled, and the Save and the Pull keep the session's
// link without asking anyone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "sessions/folder_and_session.h"
#include "sessions/preview.h"
#include "sessions/pull.h"
#include "sessions/save.h"

namespace {
namespace link_conflict_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;

class LinkConflict : public ::testing::Test {
protected:
    LinkConflict() {
        fs::create_symlink("v1", f.ws.folder() / "current");
        f.fork();
        relink(f.worktree, "v2");
        f.turn();
        relink(f.ws.folder(), "v3");
        f.snapshot();
    }

    static void relink(const fs::path& root, const std::string& target) {
        fs::remove(root / "current");
        fs::create_symlink(target, root / "current");
    }

    FolderAndSession f{{{"v1/a.txt", "1"}, {"v2/a.txt", "2"}, {"v3/a.txt", "3"}}};
};

TEST_F(LinkConflict, ThePreviewShowsItSettledLikeABinaryFile) {
    auto preview = sessions::compute_merge_preview(f.folder_git(), session_fixture::SESSION_BRANCH);
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ(sessions::to_json(*preview).dump(),
              R"({"behind":true,"clean":true,"conflicts":[{"path":"current","settled":true,"shape":"binary"}],"target":")" +
                  f.ws.main_tip() + R"("})");
}

TEST_F(LinkConflict, TheSaveKeepsTheSessionsLink) {
    const auto saved = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    const auto* outcome = std::get_if<sessions::save_outcome::Saved>(&*saved);
    ASSERT_NE(outcome, nullptr) << "the Save handed the link back as a conflict";
    ASSERT_TRUE(outcome->published.has_value());
    EXPECT_EQ(fs::read_symlink(f.ws.folder() / "current"), "v2");
    EXPECT_EQ(f.ws.git_dir({"ls-tree", "refs/heads/main", "current"}).substr(0, 6), "120000");
    EXPECT_EQ(fs::read_symlink(f.worktree / "current"), "v2");
    // A second Save has nothing left to conflict on.
    const auto again = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*again));
}

TEST_F(LinkConflict, ThePullKeepsTheSessionsLinkAndCommitsTheMerge) {
    auto pulled = sessions::pull_session(f.target(), std::nullopt);
    ASSERT_TRUE(pulled.ok()) << pulled.error();
    EXPECT_TRUE(std::holds_alternative<sessions::pull_outcome::Pulled>(*pulled)) << "the Pull handed the link back";
    EXPECT_EQ(fs::read_symlink(f.worktree / "current"), "v2");
    EXPECT_EQ(f.session_git({"log", "-1", "--format=%s"}), "Updated from Published Workspace");
    EXPECT_EQ(f.session_git({"rev-parse", "HEAD^2"}), f.ws.main_tip());
    EXPECT_EQ(f.session_git({"status", "--porcelain"}), "");
}

}  // namespace link_conflict_test
}  // namespace
