// A user's case-only rename (notes.txt to Notes.txt) of a file the session deleted, landing right
// after the Save's last look at it, on a folder that folds case (exFAT): the Save stops with the
// file named and the folder keeping it. The next Save meets git's rename-versus-delete conflict,
// which no file of the merge shows; it refuses with both names and the two ways out, and nothing
// is changed. Before, it answered that git "couldn't work out where a renamed folder's contents
// belong", naming no path, for a single file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "platform/write_beside.h"
#include "sessions/folder_and_session.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace case_rename_meets_removal_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
// The folders here hold files only: their entries are their names, sorted.
using testing_support::relative_entries;

// The session deletes notes.txt; the user renames it to Notes.txt right after the Save's last look.
// The Save stops; the next one refuses with both names, changing nothing; each way out it names
// then saves.
TEST(CaseRenameMeetsRemoval, TheNextSaveNamesTheFileRenamedInTheFolderAndDeletedInTheSession) {
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!odd) GTEST_SKIP() << why;
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "the user keeps the file" : "the user lets the session delete it");
        const fs::path folder = odd->root() / (keep ? "keep" : "delete");
        FolderAndSession scene({{"notes.txt", "the notes\n"}, {"main.c", "int main;\n"}}, folder);
        scene.fork();
        fs::remove(scene.worktree / "notes.txt");
        const std::string session_head = scene.turn();

        bool renamed = false;
        {
            testing_support::HookOverride<void(const platform::Fd&, const std::string&)> user(
                platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                    if (name != "notes.txt" || renamed) return;
                    renamed = true;
                    fs::rename(folder / "notes.txt", folder / "Notes.txt");
                });
            const auto stopped = sessions::apply_save(scene.target(), false, false);
            ASSERT_TRUE(renamed) << "the Save never came to notes.txt";
            ASSERT_FALSE(stopped.ok()) << "the Save answered Saved over the user's rename";
            EXPECT_NE(stopped.error().find("notes.txt changed in your folder while the Save was writing"),
                      std::string::npos)
                << stopped.error();
        }
        ASSERT_EQ(relative_entries(folder), (std::vector<std::string>{"Notes.txt", "main.c"}));

        const auto again = sessions::apply_save(scene.target(), false, false);

        ASSERT_FALSE(again.ok()) << "the Save went through";
        EXPECT_EQ(again.error(),
                  "Couldn't save session 'Fix': you renamed notes.txt to Notes.txt in your folder, and the session "
                  "deleted it; git can't bring the two together. Nothing was written \u2014 to keep your Notes.txt, "
                  "move it out of the folder, Save, then put it back; to let the session delete it, delete it from "
                  "your folder and Save again.");
        EXPECT_EQ(relative_entries(folder), (std::vector<std::string>{"Notes.txt", "main.c"}));
        EXPECT_EQ(read_file(folder / "Notes.txt"), "the notes\n");
        EXPECT_EQ(scene.session_git({"rev-parse", "HEAD"}), session_head);
        EXPECT_FALSE(fs::exists(scene.worktree / "notes.txt"));

        const fs::path out = odd->root() / "Notes.txt";  // beside the folder
        if (keep) {
            fs::rename(folder / "Notes.txt", out);
        } else {
            fs::remove(folder / "Notes.txt");
        }
        const auto saved = sessions::apply_save(scene.target(), false, false);
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(relative_entries(folder), std::vector<std::string>{"main.c"});
        if (!keep) continue;
        fs::rename(out, folder / "Notes.txt");
        const auto kept = sessions::apply_save(scene.target(), false, false);
        ASSERT_TRUE(kept.ok()) << kept.error();
        EXPECT_EQ(relative_entries(folder), (std::vector<std::string>{"Notes.txt", "main.c"}));
        EXPECT_EQ(read_file(folder / "Notes.txt"), "the notes\n");
        EXPECT_EQ(checkpoint_fixture::must_git({"show", "main:Notes.txt"}, scene.ws.gitdir()), "the notes");
    }
}

// The other way round: the session renames notes.txt to Notes.txt, the user deletes it. The Save
// names both and the way to take the rename, which then saves.
TEST(CaseRenameMeetsRemoval, ASaveNamesTheFileRenamedInTheSessionAndDeletedInTheFolder) {
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!odd) GTEST_SKIP() << why;
    const fs::path folder = odd->root() / "folder";
    FolderAndSession scene({{"notes.txt", "the notes\n"}, {"main.c", "int main;\n"}}, folder);
    scene.fork();
    scene.session_git({"mv", "notes.txt", "Notes.txt"});
    scene.turn();
    fs::remove(folder / "notes.txt");

    const auto refused = sessions::apply_save(scene.target(), false, false);

    ASSERT_FALSE(refused.ok()) << "the Save went through";
    EXPECT_EQ(refused.error(),
              "Couldn't save session 'Fix': the session renamed notes.txt to Notes.txt, and you deleted it in your "
              "folder; git can't bring the two together. Nothing was written \u2014 to take the session's rename, "
              "put notes.txt back in your folder and Save again (then delete Notes.txt if you don't want it).");
    EXPECT_EQ(relative_entries(folder), std::vector<std::string>{"main.c"});

    testing_support::write_file(folder / "notes.txt", "the notes\n");
    const auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(relative_entries(folder), (std::vector<std::string>{"Notes.txt", "main.c"}));
}

}  // namespace case_rename_meets_removal_test
}  // namespace
