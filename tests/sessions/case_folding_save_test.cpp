// Writing into a folder that does not tell upper from lower case (an exFAT image through FUSE, as on
// a USB stick): a case-only rename the session made keeps the file (or the folder's files) under
// the new name, in the Save, in the Pull's write into a session worktree on such a disk, and in a
// restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/restore.h"
#include "platform/write_beside.h"
#include "sessions/folder_and_session.h"
#include "sessions/folder_write.h"
#include "sessions/merge_write.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace case_folding_save_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t lines_of(const std::string& text) {
    return text.empty() ? 0 : std::size_t(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The folder's present state onto `main`, as the app's snapshot takes it.
void snapshot(const checkpoint_fixture::Workspace& ws) {
    checkpoint::CancelFlag never{false};
    auto snapped = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                       checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                       [](std::uint64_t, std::optional<std::uint64_t>) {});
    ASSERT_TRUE(snapped.ok()) << snapped.error();
}

class CaseFoldingSave : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        odd_ = testing_support::CaseFoldingFolder::mount(parent_.path(), why);
        if (!odd_) GTEST_SKIP() << why;
    }
    fs::path folder() const { return odd_->root() / "folder"; }

    testing_support::TempDir parent_;
    std::unique_ptr<testing_support::CaseFoldingFolder> odd_;
};

TEST_F(CaseFoldingSave, ACaseOnlyRenameKeepsTheFileUnderItsNewName) {
    FolderAndSession scene({{"Readme.md", "read me\n"}, {"main.c", "int main;\n"}}, folder());
    scene.fork();
    scene.session_git({"mv", "Readme.md", "README.md"});
    scene.turn();

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));

    EXPECT_EQ(read_file(folder() / "README.md"), "read me\n");
    EXPECT_EQ(read_file(folder() / "main.c"), "int main;\n");
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"README.md", "main.c"}));
    // `main` records the file under its new name, as the session has it.
    EXPECT_EQ(scene.ws.git_dir({"ls-tree", "--name-only", "refs/heads/main"}), "README.md\nmain.c");
}

// A session holding two names this folder takes for one file (Makefile and makefile; Ärger.txt and
// ärger.txt, ΣΊΣΥΦΟΣ and σίσυφος, which it folds as it folds ASCII letters): the check refuses
// before anything is written, and says why (the Save used to write one, then stop at the other as a
// file the user had changed meanwhile; the Save after it called the session's own file "your
// Makefile").
TEST_F(CaseFoldingSave, TwoPathsOfTheSessionThatFoldToOneNameAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* first;   // in git's order
        const char* second;
    };
    const Case cases[] = {
        {"Makefile", "makefile"},
        {"\u00c4rger.txt", "\u00e4rger.txt"},
        {"\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", "\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const fs::path here = folder() / std::to_string(&c - cases);
        {
            FolderAndSession scene({{"main.c", "int main;\n"}}, here);
            scene.fork();
            write_file(scene.worktree / c.first, "the first\n");
            write_file(scene.worktree / c.second, "the second\n");
            scene.turn();

            for (int attempt = 1; attempt <= 2; ++attempt) {
                SCOPED_TRACE("Save " + std::to_string(attempt));
                auto saved = sessions::apply_save(scene.target(), false, false);
                ASSERT_FALSE(saved.ok()) << "the Save went through";
                EXPECT_EQ(saved.error(), "Couldn't save session 'Fix': the session's " + std::string(c.first) +
                                             " and " + c.second +
                                             " would be one file in your folder, which doesn't tell upper from "
                                             "lower case. Nothing was written — rename one of them and try Save "
                                             "again.");
                EXPECT_EQ(names_in(here), (std::vector<std::string>{"main.c"}));
                EXPECT_EQ(scene.ws.git_dir({"ls-tree", "--name-only", "refs/heads/main"}), "main.c");
            }
        }
        fs::remove_all(here);
    }
}

// "ß" has no simple case folding: this folder holds Straße.txt and STRASSE.txt side by side, and
// the Save writes both.
TEST_F(CaseFoldingSave, NamesThatOnlyAFullCaseFoldingMakesOneAreBothWritten) {
    FolderAndSession scene({{"main.c", "int main;\n"}}, folder());
    scene.fork();
    write_file(scene.worktree / "Stra\u00dfe.txt", "street\n");
    write_file(scene.worktree / "STRASSE.txt", "STREET\n");
    scene.turn();

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"STRASSE.txt", "Stra\u00dfe.txt", "main.c"}));
    EXPECT_EQ(read_file(folder() / "Stra\u00dfe.txt"), "street\n");
    EXPECT_EQ(read_file(folder() / "STRASSE.txt"), "STREET\n");
}

// This disk holds no symbolic links (exFAT answers ENOSYS to making one), so no later Save could
// ever write one there: the Save's answer names every link and the way out, not "Save again once
// the folder can be written to", and says what it wrote before the link.
TEST_F(CaseFoldingSave, ASessionHoldingLinksIsRefusedWithTheLinksNamedAndTheWayOut) {
    FolderAndSession scene({{"main.c", "int main;\n"}}, folder());
    scene.fork();
    write_file(scene.worktree / "a.txt", "the agent's file\n");
    fs::create_symlink("main.c", scene.worktree / "link-a");
    fs::create_symlink("nowhere", scene.worktree / "link-b");
    scene.turn();

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("Save " + std::to_string(attempt));
        auto saved = sessions::apply_save(scene.target(), false, false);
        ASSERT_FALSE(saved.ok()) << "the Save went through";
        EXPECT_EQ(saved.error(),
                  "Couldn't sync the published changes to your folder: the folder's disk can't hold symbolic links: "
                  "link-a, link-b. " +
                      std::string(attempt == 1 ? "Your folder already holds the session's version of a.txt; every "
                                                 "other file is as it was."
                                               : "Nothing in your folder was changed.") +
                      " Your session is unchanged — remove the links from the session, or save into a folder on "
                      "another disk.");
        EXPECT_EQ(read_file(folder() / "a.txt"), "the agent's file\n");
        EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"a.txt", "main.c"}));
        // `main` never names the merge: the second Save's snapshot takes in only what the folder holds.
        EXPECT_EQ(scene.ws.git_dir({"ls-tree", "--name-only", "refs/heads/main"}),
                  attempt == 1 ? "main.c" : "a.txt\nmain.c");
    }
}

// A case-only rename is done where its path is written, after the paths checked before it are in
// place: a link before it that this disk can't hold stops the write before the file is renamed, so
// the answer's account of the folder is whole (it said "no longer holds Util.h" while the file
// stood renamed, with "every other file is as it was").
TEST_F(CaseFoldingSave, AWriteStoppedBeforeACaseOnlyRenameLeavesTheFileAsItWas) {
    FolderAndSession scene({{"Util.h", "int util;\n"}}, folder());
    scene.fork();
    scene.session_git({"mv", "Util.h", "util.h"});
    fs::create_symlink("util.h", scene.worktree / "link-a");
    scene.turn();

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_FALSE(saved.ok()) << "the Save went through";
    EXPECT_EQ(saved.error(),
              "Couldn't sync the published changes to your folder: the folder's disk can't hold symbolic links: "
              "link-a. Nothing in your folder was changed. Your session is unchanged — remove the link from the "
              "session, or save into a folder on another disk.");
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"Util.h"}));
    EXPECT_EQ(read_file(folder() / "Util.h"), "int util;\n");
}

// This disk keeps a file's times to the second or two: an editor's in-place save of the same size
// within the tick of the user's last save reads with the size, inode and times the Save's check
// saw. The Save's last look before it writes over the file reads its bytes again on such a disk, so
// the edit stops the Save and stays.
TEST_F(CaseFoldingSave, AnEditOfTheSameSizeAtTheWriteStopsTheSaveThoughItsStatusReadsAsBefore) {
    FolderAndSession scene({{"a.txt", "the user's first\n"}, {"b.txt", "kept\n"}}, folder());
    scene.fork();
    write_file(scene.worktree / "a.txt", "the session's\n");
    scene.turn();
    // The user's first save at the start of a tick of the disk's clock, so the Save's check and the
    // second save come within it (on a slow machine they may not, and the test then proves less).
    const fs::path file = folder() / "a.txt";
    const auto tick = fs::last_write_time(file);
    while (fs::last_write_time(file) == tick) write_file(file, "the user's first\n");
    bool edited = false;
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> editor(
        sessions::place_written_entry, [&](std::string_view path, const std::function<tolvane::Status()>& place) {
            if (path == "a.txt" && !edited) {
                edited = true;
                std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary) << "the user's again";
            }
            return place();
        });

    auto saved = sessions::apply_save(scene.target(), false, false);
    EXPECT_TRUE(edited);
    ASSERT_FALSE(saved.ok()) << "the Save wrote over the edit";
    EXPECT_EQ(saved.error(),
              "Couldn't save session 'Fix': a.txt changed in your folder while the Save was writing, so Tolvane left it "
              "as you have it and stopped. Nothing in your folder was changed. Your session is unchanged — Save "
              "again to bring your edits and the session's work together.");
    EXPECT_EQ(read_file(file), "the user's again\n");
}

// The user renames a file in case only once the Save's last look has passed it, right as its copy
// is to take the file's place: the name the user gave it is an edit as any other, which the copy
// under the Save's spelling would undo with no answer naming it. The Save stops there and the file
// keeps the user's name.
TEST_F(CaseFoldingSave, ARenameInCaseOnlyAtTheWriteStopsTheSaveAndKeepsTheUsersName) {
    struct Case {
        const char* why;
        const char* listed;  // the folder's name for the file before the Save
        const char* saved;   // the session's
        const char* user;    // the user's new spelling, at the write
    };
    const Case cases[] = {
        {"a file the session edits", "README.md", "README.md", "readme.md"},
        {"a file the session renames in case and edits", "Readme.md", "README.md", "readme.md"},
        {"the session's case-only rename turned back by the user", "Readme.md", "README.md", "Readme.md"},
    };
    const auto run = [&](const Case& c, const fs::path& here) {
        FolderAndSession scene({{c.listed, "read me\n"}, {"main.c", "int main;\n"}}, here);
        scene.fork();
        if (std::string(c.listed) != c.saved) scene.session_git({"mv", c.listed, c.saved});
        write_file(scene.worktree / c.saved, "the session's read me\n");
        scene.turn();
        bool renamed = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> user(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (name != c.saved || renamed) return;
                renamed = true;
                fs::rename(here / name, here / c.user);
            });

        const auto saved = sessions::apply_save(scene.target(), false, false);
        ASSERT_TRUE(renamed) << "the Save never came to " << c.saved;
        ASSERT_FALSE(saved.ok()) << "the Save answered Saved over the user's rename";
        EXPECT_NE(saved.error().find(std::string(c.saved) +
                                     " changed in your folder while the Save was writing, so Tolvane left it as you "
                                     "have it and stopped."),
                  std::string::npos)
            << saved.error();
        std::vector<std::string> expected{c.user, "main.c"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(here), expected);
        EXPECT_EQ(read_file(here / c.user), "read me\n");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        run(c, folder() / std::to_string(&c - cases));
    }
}

// The session respells the folder src as Src and edits a file in it, while another file comes in
// under src (a Pull of another session's): the merge holds both folders, which this folder takes
// for one, so the files go into the one it has under the spelling it keeps, each with the merge's
// bytes.
TEST_F(CaseFoldingSave, AFolderRespelledBesideAFileUnderItsOldSpellingGetsTheMergesBytes) {
    FolderAndSession scene({{"src/main.c", "int main;\n"}, {"src/util.h", "int util;\n"}, {"a.txt", "a\n"}}, folder());
    scene.fork();
    scene.session_git({"mv", "src", "Src"});
    write_file(scene.worktree / "Src/main.c", "int main(void);\n");
    write_file(scene.worktree / "src/extra.c", "int extra;\n");
    scene.turn();

    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_file(folder() / "src/main.c"), "int main(void);\n");
    EXPECT_EQ(read_file(folder() / "src/util.h"), "int util;\n");
    EXPECT_EQ(read_file(folder() / "src/extra.c"), "int extra;\n");
}

// Case-only renames beyond ASCII, as this folder folds them (by upper case: "ς", "σ" and "Σ" are
// one letter to it, though "ς" and "σ" lower to themselves): the file stays under its new name.
TEST_F(CaseFoldingSave, ACaseOnlyRenameOfANameBeyondAsciiKeepsTheFile) {
    struct Case {
        const char* why;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"a Greek word in capitals: its final sigma", "\u03bb\u03bf\u03b3\u03bf\u03c2.txt",
         "\u039b\u039f\u0393\u039f\u03a3.txt"},
        {"a final sigma written as a sigma", "\u03bf\u03b4\u03bf\u03c2", "\u03bf\u03b4\u03bf\u03c3"},
        {"letters with diaeresis", "\u00e4rger-\u00ff.txt", "\u00c4RGER-\u0178.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path here = folder() / std::to_string(&c - cases);
        {
            FolderAndSession scene({{c.from, "the only copy\n"}, {"main.c", "int main;\n"}}, here);
            scene.fork();
            scene.session_git({"mv", c.from, c.to});
            scene.turn();

            auto saved = sessions::apply_save(scene.target(), false, false);
            ASSERT_TRUE(saved.ok()) << saved.error();
            ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));

            EXPECT_EQ(names_in(here), (std::vector<std::string>{"main.c", c.to}));
            EXPECT_EQ(read_file(here / c.to), "the only copy\n");
            scene.snapshot();
            EXPECT_EQ(scene.ws.git_dir({"-c", "core.quotepath=false", "ls-tree", "--name-only", "refs/heads/main"}),
                      "main.c\n" + std::string(c.to));
        }
        fs::remove_all(here);
    }
}

// A case-only rename with an edit, of a folder, and of a folder whose old spelling the session
// keeps for another file (a tree this folder cannot hold as such): every file's content is in the
// folder after the Save, under the name the session gave it where the folder can hold it.
TEST_F(CaseFoldingSave, ARenameOnlyInCaseLosesNothing) {
    struct Case {
        const char* why;
        std::vector<std::pair<std::string, std::string>> moves;  // git mv from, to
        std::vector<std::pair<std::string, std::string>> edits;  // written after the moves
        std::vector<std::string> top;                            // the folder's names after the Save
        std::vector<std::pair<std::string, std::string>> holds;  // path (any case) and content
        std::optional<std::vector<std::string>> inside;          // the names of the folder "docs" lists
    };
    const Case cases[] = {
        {"a file renamed and edited", {{"Readme.md", "README.md"}}, {{"README.md", "read me, edited\n"}},
         {"Docs", "README.md", "main.c"},
         {{"README.md", "read me, edited\n"}, {"Docs/a.txt", "a\n"}, {"Docs/b.txt", "b\n"}}, std::nullopt},
        {"a folder renamed", {{"Docs", "docs"}}, {}, {"Readme.md", "docs", "main.c"},
         {{"docs/a.txt", "a\n"}, {"docs/b.txt", "b\n"}, {"Readme.md", "read me\n"}},
         std::vector<std::string>{"a.txt", "b.txt"}},
        {"a file and its folder renamed", {{"Docs", "docs"}, {"docs/a.txt", "docs/A.txt"}}, {},
         {"Readme.md", "docs", "main.c"}, {{"docs/A.txt", "a\n"}, {"docs/b.txt", "b\n"}},
         std::vector<std::string>{"A.txt", "b.txt"}},
        // The tree holds "Docs/b.txt" and "docs/a.txt", which this folder cannot hold apart: the
        // folder keeps its spelling, and both files.
        {"one file of a folder moved to the folder's other spelling", {{"Docs/a.txt", "docs/a.txt"}}, {},
         {"Docs", "Readme.md", "main.c"}, {{"docs/a.txt", "a\n"}, {"Docs/b.txt", "b\n"}},
         std::vector<std::string>{"a.txt", "b.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path here = folder() / std::to_string(&c - cases);
        {
            FolderAndSession scene(
                {{"Readme.md", "read me\n"}, {"main.c", "int main;\n"}, {"Docs/a.txt", "a\n"}, {"Docs/b.txt", "b\n"}},
                here);
            scene.fork();
            for (const auto& [from, to] : c.moves) {
                fs::create_directories((scene.worktree / to).parent_path());
                scene.session_git({"mv", from, to});
            }
            for (const auto& [path, content] : c.edits) write_file(scene.worktree / path, content);
            scene.turn();

            auto saved = sessions::apply_save(scene.target(), false, false);
            ASSERT_TRUE(saved.ok()) << saved.error();
            ASSERT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));

            EXPECT_EQ(names_in(here), c.top);
            for (const auto& [path, content] : c.holds) EXPECT_EQ(read_file(here / path), content) << path;
            EXPECT_EQ(read_file(here / "main.c"), "int main;\n");
            // The folder's own next snapshot loses no file either.
            scene.snapshot();
            const std::string on_main = scene.ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/main"});
            EXPECT_EQ(lines_of(on_main), 4u) << on_main;
            if (c.inside) {
                EXPECT_EQ(names_in(here / "docs"), *c.inside);
            }
        }
        fs::remove_all(here);
    }
}

// A session worktree on such a disk (the app's data folder may lie on one): the Pull writes the
// folder's case-only rename into it as a rename, and the file stays.
TEST_F(CaseFoldingSave, ThePullsWriteIntoASessionOnSuchADiskKeepsARenamedFile) {
    checkpoint_fixture::Workspace ws(folder());
    write_file(folder() / "Readme.md", "read me\n");
    write_file(folder() / "main.c", "int main;\n");
    snapshot(ws);
    const fs::path worktree = odd_->root() / "session";
    ws.git_dir({"worktree", "add", "-q", "-b", "session/case", worktree.string(), "main"});
    const std::string head_before = checkpoint_fixture::must_git({"rev-parse", "HEAD"}, worktree);
    // The user renames the file in the folder; the snapshot records it.
    fs::rename(folder() / "Readme.md", folder() / "README.md");
    snapshot(ws);

    auto merged = sessions::merge_into_session({ws.gitdir(), folder()}, worktree, ws.main_tip(), head_before,
                                               "Updated from Published Workspace");
    ASSERT_TRUE(merged.ok()) << merged.error().error;
    ASSERT_TRUE(std::holds_alternative<sessions::session_merge::Merged>(*merged));

    EXPECT_EQ(read_file(worktree / "README.md"), "read me\n");
    std::vector<std::string> names = names_in(worktree);
    names.erase(std::remove(names.begin(), names.end(), ".git"), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"README.md", "main.c"}));
    // Every file of this disk reads as executable; the private repository keeps modes (it lives on
    // the data disk), so git is asked as it would look at such a work tree of its own.
    EXPECT_EQ(checkpoint_fixture::must_git({"-c", "core.filemode=false", "status", "--porcelain"}, worktree), "");
}

// A restore of the folder to before a case-only rename: the file is there under its earlier name.
TEST_F(CaseFoldingSave, ARestoreAcrossACaseOnlyRenameKeepsTheFile) {
    checkpoint_fixture::Workspace ws(folder());
    write_file(folder() / "Readme.md", "read me\n");
    write_file(folder() / "main.c", "int main;\n");
    snapshot(ws);
    const std::string before = ws.main_tip();
    fs::rename(folder() / "Readme.md", folder() / "README.md");
    snapshot(ws);

    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), folder().string(), before);
    ASSERT_TRUE(restored.ok()) << restored.error();

    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"Readme.md", "main.c"}));
    EXPECT_EQ(read_file(folder() / "Readme.md"), "read me\n");
}

}  // namespace case_folding_save_test
}  // namespace
