// The journal of a write stage when the user renamed a folder the stage wrote into: a writer killed
// right after it took a file out of its place (to a holder beside it, its copy beside it too, as on
// a folder that exchanges no names) leaves both names in a folder its journal no longer names. The
// sweep finds them where the folder went, entered from the work tree without following a link, and
// judges them there by the same rules: the user's file back under its own name in the folder where
// it now lives, the write's copy removed; nothing of a folder reached only through a link moved.
#include "platform/stage_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "killed_stage.h"
#include "support/files.h"
#include "support/odd_folder.h"
#include "support/stacked_folder.h"
#include "support/temp_home.h"

namespace {
namespace stage_journal_renamed_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

using testing_support::status_of;

std::set<std::string> stage_names_beneath(const fs::path& root) {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename().string().rfind(".tolvane-", 0) == 0)
            found.insert(fs::relative(it->path(), root).string());
    return found;
}

// The user's folder: the temporary folder's own disk, exFAT through FUSE, or the tests' passthrough
// stacked over it; none (with `why`) where this machine cannot make it.
struct Kind {
    const char* name;
    int which;  // 0 temporary, 1 exFAT, 2 the passthrough over exFAT
};

class UserFolder {
public:
    UserFolder(int which, const fs::path& parent, std::string& why) {
        if (which == 0) {
            top_ = parent / "top";
            fs::create_directories(top_);
        } else if (which == 1) {
            exfat_ = testing_support::CaseFoldingFolder::mount(parent, why, 64);
            if (exfat_) top_ = exfat_->root();
        } else {
            stacked_ = testing_support::StackedFolder::mount(parent, why, 64);
            if (stacked_) top_ = stacked_->root();
        }
    }
    const fs::path& top() const { return top_; }

private:
    std::unique_ptr<testing_support::CaseFoldingFolder> exfat_;
    std::unique_ptr<testing_support::StackedFolder> stacked_;
    fs::path top_;
};

// What the user did to docs/ (with guide.md held aside in it, the Save's copy beside) while the
// app was down, and where guide.md must stand after the sweep.
struct Renamed {
    const char* why;
    bool (*rename)(const fs::path& root);  // false: this kind of folder cannot do it (no links on exFAT)
    const char* back_at;  // beneath the work tree; "" where the sweep must move nothing
    const char* left;     // the folder beneath the work tree where both stage names must still stand ("")
};

TEST(StageJournal, ANameInAFolderTheUserRenamedIsJudgedWhereTheFolderWent) {
    const Renamed cases[] = {
        {"docs renamed to docs-moved",
         [](const fs::path& root) {
             fs::rename(root / "docs", root / "docs-moved");
             return true;
         },
         "docs-moved/guide.md", ""},
        {"docs moved into another folder",
         [](const fs::path& root) {
             fs::create_directories(root / "archive");
             fs::rename(root / "docs", root / "archive" / "docs");
             return true;
         },
         "archive/docs/guide.md", ""},
        // The folder followed its rename: a new docs/ made at the old path is another folder.
        {"docs renamed, then a new docs made with a guide.md of its own",
         [](const fs::path& root) {
             fs::rename(root / "docs", root / "docs-moved");
             write_file(root / "docs" / "guide.md", "a new guide\n");
             return true;
         },
         "docs-moved/guide.md", ""},
        // A folder reached only through a link holds nothing of the work tree's.
        {"docs moved out of the work tree, a link to it left",
         [](const fs::path& root) {
             fs::rename(root / "docs", root.parent_path() / "outside");
             std::error_code error;
             fs::create_directory_symlink(root.parent_path() / "outside", root / "docs-link", error);
             return !error;
         },
         "", ""},
        // What the walk passes over: the repository's own folder.
        {"docs moved into .git",
         [](const fs::path& root) {
             fs::rename(root / "docs", root / ".git" / "docs");
             return true;
         },
         "", ".git/docs"},
    };
    const Kind kinds[] = {{"the temporary folder", 0}, {"exFAT", 1}, {"the passthrough over exFAT", 2}};
    for (const Kind& kind : kinds) {
        for (const Renamed& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.why);
            testing_support::TempDir parent;
            std::string why;
            UserFolder mounted(kind.which, parent.path(), why);
            if (mounted.top().empty()) GTEST_SKIP() << why;
            const testing_support::SaveInDocs save(mounted.top() / "root");
            const fs::path& root = save.root;
            const fs::path& journal_file = save.journal;
            const std::string& copy = save.copy;
            const std::string& holder = save.holder;
            // A Save that named its copy beside guide.md, took guide.md out of its place to a
            // holder beside it, and was killed there.
            save.kill();
            if (::testing::Test::HasFatalFailure()) return;
            if (!c.rename(root)) continue;

            const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, root);

            EXPECT_TRUE(swept.error.empty()) << swept.error;
            const std::string back_at = c.back_at;
            if (!back_at.empty()) {
                ASSERT_TRUE(fs::exists(root / back_at)) << "the user's file is not back";
                EXPECT_EQ(read_file(root / back_at), "the user's guide\n");
                EXPECT_EQ(swept.put_back, 1u);
                EXPECT_EQ(swept.removed, 1u);
                EXPECT_TRUE(swept.standing.empty());
                EXPECT_FALSE(fs::exists(journal_file));
            } else {
                EXPECT_EQ(swept.put_back, 0u);
                EXPECT_EQ(swept.removed, 0u);
            }
            if (fs::exists(root / "docs" / "guide.md")) {
                EXPECT_EQ(read_file(root / "docs" / "guide.md"), "a new guide\n");
            }
            const std::string left = c.left;
            std::set<std::string> stays;
            if (!left.empty()) stays = {left + "/" + copy, left + "/" + holder};
            EXPECT_EQ(stage_names_beneath(root), stays);
            if (fs::exists(root.parent_path() / "outside")) {
                // Nothing moved through the link.
                EXPECT_EQ(read_file(root.parent_path() / "outside" / holder), "the user's guide\n");
                EXPECT_TRUE(fs::exists(root.parent_path() / "outside" / copy));
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace stage_journal_renamed_test
}  // namespace
