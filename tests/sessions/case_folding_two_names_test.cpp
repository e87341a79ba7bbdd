// Saves where the merge holds two spellings of one name that a folder which does not tell upper
// from lower case takes for one file, seen from the user's side: what the check refuses and how it
// names the pair, what it lets through (a folder that tells case apart, a case-only rename), and
// what a stopped Save's answer says of the Save after the user renames theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "sessions/folder_and_session.h"
#include "sessions/folder_write.h"
#include "sessions/merge_state.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {
namespace case_folding_two_names {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;
using Kept = sessions::KeptSessionSide::Kept;

struct SaveCase {
    const char* name;
    session_fixture::Files files;                           // the folder at the fork
    std::function<void(const fs::path& worktree)> session;  // the session's turn
    std::function<void(const fs::path& folder)> user;       // before the Save
    const char* refusal;                                    // in the Save's answer; none: it saves
    std::vector<std::pair<fs::path, const char*>> holds;    // the folder after, by the folder's names
    std::function<void(const fs::path& folder)> before = {};  // the folder before the fork, past `files`
};

const std::vector<SaveCase>& folding_cases() {
    static const std::vector<SaveCase> all{
        // The session edits the user's spelling too: both are in the Save's paths, where the
        // look at spellings once called the session's name one Tolvane has no copy of.
        {"the session edits Z-NEW.txt and adds z-new.txt beside it",
         {{"a.txt", "one\n"}, {"Z-NEW.txt", "the user's new\n"}},
         [](const fs::path& w) {
             write_file(w / "Z-NEW.txt", "the session's edit of the user's new\n");
             write_file(w / "z-new.txt", "the session's new\n");
         },
         [](const fs::path&) {},
         "the session's z-new.txt and your Z-NEW.txt are one file in your folder",
         {{"Z-NEW.txt", "the user's new\n"}}},
        // Only the session's new spelling is in the Save's paths; the other stays in the merge as
        // the folder holds it (a session that brought back the old name of its case-only rename):
        // written, it would take the folder's Todo.md over and leave the merge's Todo.md unlisted.
        {"the session adds todo.md beside the Todo.md it keeps",
         {{"a.txt", "one\n"}, {"Todo.md", "the list\n"}},
         [](const fs::path& w) { write_file(w / "todo.md", "the list\n"); },
         [](const fs::path&) {},
         "the session's todo.md and your Todo.md are one file in your folder",
         {{"Todo.md", "the list\n"}}},
        {"the session adds docs/z.txt beside the DOCS/Z.TXT it keeps",
         {{"a.txt", "one\n"}, {"DOCS/Z.TXT", "z\n"}},
         [](const fs::path& w) { write_file(w / "docs/z.txt", "the session's z\n"); },
         [](const fs::path&) {},
         "the session's docs/z.txt and your DOCS/Z.TXT are one file in your folder",
         {{"DOCS/Z.TXT", "z\n"}}},
        // Only a folder on the way is spelled otherwise (an agent that renamed docs to Docs while
        // something wrote docs/guide.md back): the file's own name is the same in both.
        {"the session adds Docs/guide.md beside the docs/guide.md it keeps",
         {{"a.txt", "one\n"}, {"docs/guide.md", "the guide\n"}},
         [](const fs::path& w) { write_file(w / "Docs/guide.md", "the guide\n"); },
         [](const fs::path&) {},
         "the session's Docs/guide.md and your docs/guide.md are one file in your folder",
         {{"docs/guide.md", "the guide\n"}}},
        {"the session adds Docs/deep/a.md beside the docs/deep/a.md it keeps, with other bytes",
         {{"a.txt", "one\n"}, {"docs/deep/a.md", "a\n"}},
         [](const fs::path& w) { write_file(w / "Docs/deep/a.md", "the session's a\n"); },
         [](const fs::path&) {},
         "the session's Docs/deep/a.md and your docs/deep/a.md are one file in your folder",
         {{"docs/deep/a.md", "a\n"}}},
        // The folder holds both (its folding is simple: "ß" is not "SS" to it); the session's
        // strasse.txt reaches STRASSE.txt alone.
        {"the folder holds Straße.txt and STRASSE.txt, the session adds strasse.txt",
         {{"a.txt", "one\n"}, {"Straße.txt", "street\n"}, {"STRASSE.txt", "STREET\n"}},
         [](const fs::path& w) { write_file(w / "strasse.txt", "the session's street\n"); },
         [](const fs::path&) {},
         "the session's strasse.txt and your STRASSE.txt are one file in your folder",
         {{"STRASSE.txt", "STREET\n"}, {"Straße.txt", "street\n"}}},
        {"the session renames Z-NEW.txt to z-new.txt only",
         {{"a.txt", "one\n"}, {"Z-NEW.txt", "new\n"}},
         [](const fs::path& w) { fs::rename(w / "Z-NEW.txt", w / "z-new.txt"); },
         [](const fs::path&) {},
         nullptr,
         {{"z-new.txt", "new\n"}}},
        {"the session deletes Z-NEW.txt and adds z-new.txt",
         {{"a.txt", "one\n"}, {"Z-NEW.txt", "new\n"}},
         [](const fs::path& w) {
             fs::remove(w / "Z-NEW.txt");
             write_file(w / "z-new.txt", "the session's new\n");
         },
         [](const fs::path&) {},
         nullptr,
         {{"z-new.txt", "the session's new\n"}}},
        {"the session adds docs/z.txt, the user has DOCS/Z.TXT",
         {{"a.txt", "one\n"}},
         [](const fs::path& w) { write_file(w / "docs/z.txt", "the session's z\n"); },
         [](const fs::path& f) { write_file(f / "DOCS/Z.TXT", "the user's z\n"); },
         "the session's docs/z.txt and your DOCS/Z.TXT are one file in your folder",
         {{"DOCS/Z.TXT", "the user's z\n"}}},
        // Simple folding keeps "İ" apart from "i̇": both are written.
        {"the session adds i\u0307x.txt beside the folder's \u0130x.txt",
         {{"a.txt", "one\n"}, {"\u0130x.txt", "the user's x\n"}},
         [](const fs::path& w) { write_file(w / "i\u0307x.txt", "the session's x\n"); },
         [](const fs::path&) {},
         nullptr,
         {{"\u0130x.txt", "the user's x\n"}, {"i\u0307x.txt", "the session's x\n"}}},
        // A name that is no UTF-8 still folds its letters on this folder.
        {"the session adds x\\xff\u00e9.txt, the folder holds x\\xff\u00c9.txt",
         {{"a.txt", "one\n"}, {"x\xff\u00c9.txt", "the user's x\n"}},
         [](const fs::path& w) { write_file(w / "x\xff\u00e9.txt", "the session's x\n"); },
         [](const fs::path&) {},
         "are one file in your folder",
         {{"x\xff\u00c9.txt", "the user's x\n"}}},
        // A name on the way the folder holds under another spelling as a file or a link.
        {"the session adds notes/a.txt, the folder holds the file NOTES",
         {{"a.txt", "one\n"}, {"NOTES", "the user's notes\n"}},
         [](const fs::path& w) { write_file(w / "notes/a.txt", "the session's a\n"); },
         [](const fs::path&) {},
         "the session's notes/a.txt and your NOTES are one file in your folder",
         {{"NOTES", "the user's notes\n"}}},
        {"the session adds link/x.txt, the folder holds the link LINK",
         {{"a.txt", "one\n"}, {"away/y.txt", "y\n"}},
         [](const fs::path& w) { write_file(w / "link/x.txt", "the session's x\n"); },
         [](const fs::path&) {},
         "the session's link/x.txt and your LINK are one file in your folder",
         {{"away/y.txt", "y\n"}},
         [](const fs::path& f) { fs::create_directory_symlink("away", f / "LINK"); }},
        {"the session adds Makefile and makefile",
         {{"a.txt", "one\n"}},
         [](const fs::path& w) {
             write_file(w / "Makefile", "all: a\n");
             write_file(w / "makefile", "all:\n");
         },
         [](const fs::path&) {},
         "the session's Makefile and makefile would be one file in your folder, which doesn't tell upper from lower "
         "case. Nothing was written",
         {{"a.txt", "one\n"}}},
        // Letters beyond ASCII fold as ASCII ones do on this folder.
        {"the session adds \u00c9t\u00e9.txt and \u00e9t\u00e9.txt",
         {{"a.txt", "one\n"}},
         [](const fs::path& w) {
             write_file(w / "\u00c9t\u00e9.txt", "summer\n");
             write_file(w / "\u00e9t\u00e9.txt", "the summer\n");
         },
         [](const fs::path&) {},
         "the session's \u00c9t\u00e9.txt and \u00e9t\u00e9.txt would be one file in your folder, which doesn't "
         "tell upper from lower case. Nothing was written",
         {{"a.txt", "one\n"}}},
        {"the session adds docs/\u00c9T\u00c9/a.txt and docs/\u00e9t\u00e9/a.txt",
         {{"a.txt", "one\n"}},
         [](const fs::path& w) {
             write_file(w / "docs/\u00c9T\u00c9/a.txt", "summer\n");
             write_file(w / "docs/\u00e9t\u00e9/a.txt", "the summer\n");
         },
         [](const fs::path&) {},
         "the session's docs/\u00c9T\u00c9/a.txt and docs/\u00e9t\u00e9/a.txt would be one file in your folder",
         {{"a.txt", "one\n"}}},
        // This folder's folding is simple: the session's Straße.txt and STRASSE.txt are two files.
        {"the session adds Straße.txt and STRASSE.txt",
         {{"a.txt", "one\n"}},
         [](const fs::path& w) {
             write_file(w / "Straße.txt", "street\n");
             write_file(w / "STRASSE.txt", "STREET\n");
         },
         [](const fs::path&) {},
         nullptr,
         {{"Straße.txt", "street\n"}, {"STRASSE.txt", "STREET\n"}}},
        {"the session adds the file NOTES, the folder holds notes/a.txt",
         {{"a.txt", "one\n"}, {"notes/a.txt", "the user's a\n"}},
         [](const fs::path& w) { write_file(w / "NOTES", "the session's notes\n"); },
         [](const fs::path&) {},
         "the session's NOTES and your notes are one file in your folder",
         {{"notes/a.txt", "the user's a\n"}}},
    };
    return all;
}

std::vector<std::string> listed(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() != ".git")
            names.push_back(entry.path().lexically_relative(folder).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

void save_holds_for(const SaveCase& c, const fs::path& folder) {
    SCOPED_TRACE(c.name);
    FolderAndSession scene(c.files, folder);
    if (c.before) c.before(scene.ws.folder());
    scene.fork();
    write_file(scene.worktree / "a.txt", "one, changed by the session\n");
    c.session(scene.worktree);
    scene.turn();
    c.user(scene.ws.folder());
    const auto saved = sessions::apply_save(scene.target(), false, false);
    if (c.refusal) {
        ASSERT_FALSE(saved.ok()) << "saved";
        EXPECT_NE(saved.error().find(c.refusal), std::string::npos) << saved.error();
        EXPECT_EQ(saved.error().find("has no copy of"), std::string::npos) << saved.error();
        EXPECT_EQ(read_file(scene.ws.folder() / "a.txt"), "one\n");
    } else {
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(read_file(scene.ws.folder() / "a.txt"), "one, changed by the session\n");
    }
    const std::vector<std::string> names = listed(scene.ws.folder());
    for (const auto& [path, bytes] : c.holds) {
        EXPECT_NE(std::find(names.begin(), names.end(), path.generic_string()), names.end())
            << path << " is not listed in the folder";
        EXPECT_EQ(read_file(scene.ws.folder() / path), bytes) << path;
    }
}

TEST(CaseFoldingTwoNames, TheCheckNamesThePairOrLetsTheSaveThroughOnAFolderThatFoldsCase) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::PassthroughFolder::mount(parent.path(), {.fold_case = true}, why);
    ASSERT_TRUE(odd) << why;
    int run = 0;
    for (const SaveCase& c : folding_cases()) save_holds_for(c, odd->root() / ("folder-" + std::to_string(++run)));
}

// A folder that tells case apart holds both spellings: nothing is refused.
TEST(CaseFoldingTwoNames, AFolderThatTellsCaseApartGetsBothSpellings) {
    const std::vector<SaveCase> cases{
        {"the session adds todo.md beside the Todo.md it keeps",
         {{"a.txt", "one\n"}, {"Todo.md", "the list\n"}},
         [](const fs::path& w) { write_file(w / "todo.md", "the session's list\n"); },
         [](const fs::path&) {},
         nullptr,
         {{"todo.md", "the session's list\n"}, {"Todo.md", "the list\n"}}},
        {"the session adds z-new.txt, the user makes Z-NEW.txt",
         {{"a.txt", "one\n"}},
         [](const fs::path& w) { write_file(w / "z-new.txt", "the session's new\n"); },
         [](const fs::path& f) { write_file(f / "Z-NEW.txt", "the user's new\n"); },
         nullptr,
         {{"z-new.txt", "the session's new\n"}, {"Z-NEW.txt", "the user's new\n"}}},
        {"the session edits Z-NEW.txt and adds z-new.txt beside it",
         {{"a.txt", "one\n"}, {"Z-NEW.txt", "the user's new\n"}},
         [](const fs::path& w) {
             write_file(w / "Z-NEW.txt", "the session's edit\n");
             write_file(w / "z-new.txt", "the session's new\n");
         },
         [](const fs::path&) {},
         nullptr,
         {{"z-new.txt", "the session's new\n"}, {"Z-NEW.txt", "the session's edit\n"}}},
        {"the session adds Makefile and makefile",
         {{"a.txt", "one\n"}},
         [](const fs::path& w) {
             write_file(w / "Makefile", "all: a\n");
             write_file(w / "makefile", "all:\n");
         },
         [](const fs::path&) {},
         nullptr,
         {{"Makefile", "all: a\n"}, {"makefile", "all:\n"}}},
    };
    for (const SaveCase& c : cases) {
        testing_support::TempDir parent;
        save_holds_for(c, parent.path() / "folder");
    }
}

// A Save that stops as the user makes Z-NEW.txt beside the session's z-new.txt and edits
// report.txt, which the session deletes: the answer asks for the rename, and it names the
// deletion the Save after the rename keeps, so the user may copy their report elsewhere first.
TEST(CaseFoldingTwoNames, AStoppedSaveNamesWhatTheSaveAfterTheRenameKeepsBesideThePair) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::PassthroughFolder::mount(parent.path(), {.fold_case = true}, why);
    ASSERT_TRUE(odd) << why;
    const fs::path folder = odd->root() / "folder";
    FolderAndSession scene({{"a.txt", "one\n"}, {"report.txt", "report\n"}}, folder);
    scene.fork();
    write_file(scene.worktree / "a.txt", "one, changed by the session\n");
    write_file(scene.worktree / "z-new.txt", "the session's new\n");
    fs::remove(scene.worktree / "report.txt");
    scene.turn();
    bool edited = false;
    const auto first = session_fixture::save_while_the_user_edits(
        scene, "a.txt",
        [&] {
            write_file(folder / "Z-NEW.txt", "the user's new\n");
            write_file(folder / "report.txt", "the user's report\n");
        },
        edited);
    ASSERT_TRUE(edited);
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().find("the session's z-new.txt and your Z-NEW.txt are one file"), std::string::npos)
        << first.error();
    EXPECT_NE(first.error().find("rename one of them"), std::string::npos) << first.error();

    fs::rename(folder / "Z-NEW.txt", folder / "mine.txt");
    const auto again = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(again.ok()) << again.error();
    const auto* saved = std::get_if<sessions::save_outcome::Saved>(&*again);
    ASSERT_NE(saved, nullptr) << "the Save after the rename conflicted";
    ASSERT_FALSE(saved->kept_session_side.empty());
    for (const auto& k : saved->kept_session_side) {
        const std::string named =
            std::string(k.kept == Kept::deletion ? "the session's deletion of " : "the session's version of ") + k.path;
        EXPECT_NE(first.error().find(named), std::string::npos)
            << "the Save after the rename kept " << named << "; the first Save's answer: " << first.error();
    }
}

}  // namespace case_folding_two_names

namespace case_folding_two_names_check {

namespace fs = std::filesystem;

// The check finds a pair and, apart from it, a file the user changed after the snapshot: the
// refusal names both, so the rename it asks for is not followed by a second refusal for the other.
TEST(CaseFoldingTwoNames, ARefusalNamingThePairNamesTheFileTolvaneHasNoCopyOfToo) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::PassthroughFolder::mount(parent.path(), {.fold_case = true}, why);
    ASSERT_TRUE(odd) << why;
    session_fixture::FolderAndSession scene({{"a.txt", "one\n"}, {"b.txt", "b\n"}}, odd->root() / "folder");
    scene.fork();
    testing_support::write_file(scene.worktree / "z-new.txt", "the session's new\n");
    testing_support::write_file(scene.worktree / "b.txt", "the session's b\n");
    const std::string head = scene.turn();
    testing_support::write_file(scene.ws.folder() / "Z-NEW.txt", "the user's new\n");
    scene.snapshot();
    const std::string base = scene.ws.git_dir({"rev-parse", "main"});
    const std::string tree = scene.ws.git_dir({"merge-tree", "--write-tree", base, head});
    const std::string merge =
        scene.ws.git_dir({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit-tree", tree, "-p",
                          base, "-p", head, "-m", "Merge session: x"});
    // After the snapshot, before the check.
    testing_support::write_file(scene.ws.folder() / "b.txt", "the user's b\n");
    auto delta = sessions::tree_delta_paths(scene.folder_git(), base, merge);
    ASSERT_TRUE(delta.ok()) << delta.error();
    const auto checked =
        sessions::check_folder_before_write(scene.folder_git(), scene.ws.folder(), "Fix", base, merge, *delta);
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().find("the session's z-new.txt and your Z-NEW.txt are one file"), std::string::npos)
        << checked.error();
    EXPECT_NE(checked.error().find("Tolvane has no copy of: b.txt"), std::string::npos) << checked.error();
}

}  // namespace case_folding_two_names_check
}  // namespace
