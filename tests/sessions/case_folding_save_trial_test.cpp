// A Save into a folder that folds case while the user renames a file in case or writes it under
// another spelling, as the Save writes the first path: the Save stops there, and what its answer
// says the next Save keeps at the session's side (worked out by a trial of the next Save, the
// paths road on the folder) is what the next Save keeps, and no edit of the user's goes unnamed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sessions/folder_and_session.h"
#include "sessions/folder_write.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {
namespace case_folding_save_trial {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;
using Kept = sessions::KeptSessionSide::Kept;

struct TrialCase {
    const char* name;
    std::function<void(const fs::path& worktree)> session;  // the session's turn
    std::function<void(const fs::path& folder)> user;       // while the Save writes a.txt
    const char* users_spelling = nullptr;                   // a rename in case alone: the name it gives
    const char* stops_at = nullptr;  // the file the first Save must stop at, left as the user has it
};

std::string named(const sessions::KeptSessionSide& k) {
    return std::string(k.kept == Kept::deletion ? "the session's deletion of " : "the session's version of ") + k.path;
}

const std::vector<TrialCase>& trial_cases() {
    static const std::vector<TrialCase> all{
        {"the session deletes report.txt, the user renames it Report.txt and edits it",
         [](const fs::path& w) { fs::remove(w / "report.txt"); },
         [](const fs::path& f) {
             fs::rename(f / "report.txt", f / "Report.txt");
             write_file(f / "Report.txt", "the user's report\n");
         }},
        {"the session deletes report.txt, the user writes it through REPORT.TXT",
         [](const fs::path& w) { fs::remove(w / "report.txt"); },
         [](const fs::path& f) { write_file(f / "REPORT.TXT", "the user's report\n"); }},
        {"the session edits notes.txt, the user renames it Notes.txt",
         [](const fs::path& w) { write_file(w / "notes.txt", "top\n1\n2\n3\nthe session's bottom\n"); },
         [](const fs::path& f) { fs::rename(f / "notes.txt", f / "Notes.txt"); }, "Notes.txt"},
        {"the session renames docs/x.txt to docs/y.txt, the user writes it through Docs/X.txt",
         [](const fs::path& w) { fs::rename(w / "docs/x.txt", w / "docs/y.txt"); },
         [](const fs::path& f) { write_file(f / "Docs/X.txt", "the user's x\n"); }},
        {"the session deletes report.txt, the user renames it REPORT.txt only",
         [](const fs::path& w) { fs::remove(w / "report.txt"); },
         [](const fs::path& f) { fs::rename(f / "report.txt", f / "REPORT.txt"); }, nullptr, "REPORT.txt"},
    };
    return all;
}

void answer_holds_for(const std::vector<TrialCase>& cases) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::PassthroughFolder::mount(parent.path(), {.fold_case = true}, why);
    ASSERT_TRUE(odd) << why;
    int run = 0;
    for (const TrialCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = odd->root() / ("folder-" + std::to_string(++run));
        FolderAndSession scene({{"a.txt", "one\n"},
                                {"report.txt", "report\n"},
                                {"notes.txt", "top\n1\n2\n3\nbottom\n"},
                                {"docs/x.txt", "x\n"}},
                               folder);
        scene.fork();
        write_file(scene.worktree / "a.txt", "one, changed by the session\n");
        c.session(scene.worktree);
        scene.turn();
        bool edited = false;
        const auto first = session_fixture::save_while_the_user_edits(scene, "a.txt", [&] { c.user(folder); }, edited);
        ASSERT_TRUE(edited);
        if (c.stops_at) {
            // A removal by the session's spelling would take the user's renamed file with it.
            const auto listed = [&] {
                for (const auto& entry : fs::directory_iterator(folder))
                    if (entry.path().filename() == c.stops_at) return read_file(entry.path()) == "report\n";
                return false;
            };
            ASSERT_FALSE(first.ok()) << "the first Save took away the user's " << c.stops_at;
            EXPECT_NE(first.error().find("report.txt changed in your folder while the Save was writing"),
                      std::string::npos)
                << first.error();
            EXPECT_TRUE(listed()) << c.stops_at << " is not in the folder as the user has it";
            // The next Save meets the user's rename against the session's deletion, a conflict it
            // cannot show: it refuses, the folder as the user has it.
            const auto again = sessions::apply_save(scene.target(), false, false);
            EXPECT_TRUE(listed()) << c.stops_at << " is not in the folder as the user has it after the next Save: "
                                  << (again.ok() ? std::string("saved") : again.error());
            continue;
        }
        // A rename in case alone may read as no change to the Save's look; then there is no trial.
        if (first.ok()) continue;

        const auto again = sessions::apply_save(scene.target(), false, false);
        if (!again.ok()) {
            ADD_FAILURE() << again.error() << "\nthe first Save's answer: " << first.error();
            continue;
        }
        const auto* saved = std::get_if<sessions::save_outcome::Saved>(&*again);
        ASSERT_NE(saved, nullptr) << "the next Save conflicted";
        for (const auto& k : saved->kept_session_side)
            EXPECT_NE(first.error().find(named(k)), std::string::npos) << "the next Save kept " << named(k)
                                                                        << "; the first Save's answer: " << first.error();
        if (saved->kept_session_side.empty()) {
            EXPECT_EQ(first.error().find("the next Save keeps"), std::string::npos) << first.error();
            // Nothing kept at the session's side: the user's bytes (or spelling) are in the folder still.
            bool found = false;
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                if (entry.is_regular_file() &&
                    (c.users_spelling ? entry.path().filename() == c.users_spelling
                                      : read_file(entry.path()).find("the user's") != std::string::npos))
                    found = true;
            EXPECT_TRUE(found) << "the user's edit is gone, unnamed; the first Save's answer: " << first.error();
        }
    }
}

TEST(CaseFoldingSaveTrial, WhatTheAnswerSaysTheNextSaveKeepsIsWhatItKeeps) { answer_holds_for(trial_cases()); }

// The session adds z-new.txt while the user makes Z-NEW.txt (or edits docs/x.txt while the user
// renames docs to DOCS and edits the file): the merge then holds both spellings, which this folder
// takes for one file. The first Save stops and says so (where it once promised the next Save
// would bring the edits together), the next Save refuses to write either, naming both (where it
// once called the user's file one Tolvane has no copy of) and changes nothing, and once the user
// renames their file the Save writes the session's.
struct TwoNamesCase {
    const char* name;
    std::function<void(const fs::path& worktree)> session;
    std::function<void(const fs::path& folder)> user;
    const char* pair;                                   // as both answers name it
    fs::path users_file;                                // what the user made, in the folder
    const char* users_bytes;
    std::function<void(const fs::path& folder)> aside;  // the user's way out
    fs::path users_file_aside;
    fs::path sessions_file;                             // where the session's bytes land then
    const char* sessions_bytes;
};

TEST(CaseFoldingSaveTrial, AFileBothSidesNameInAnotherCaseIsNamedByBothSavesAndWrittenOnceTheUserRenamesTheirs) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::vector<TwoNamesCase> cases{
        {"the session adds z-new.txt, the user makes Z-NEW.txt",
         [](const fs::path& w) { write_file(w / "z-new.txt", "the session's new\n"); },
         [](const fs::path& f) { write_file(f / "Z-NEW.txt", "the user's new\n"); },
         "the session's z-new.txt and your Z-NEW.txt are one file in your folder", "Z-NEW.txt", "the user's new\n",
         [](const fs::path& f) { fs::rename(f / "Z-NEW.txt", f / "mine.txt"); }, "mine.txt", "z-new.txt",
         "the session's new\n"},
        {"the session edits docs/x.txt, the user renames docs to DOCS and edits x.txt",
         [](const fs::path& w) { write_file(w / "docs/x.txt", "the session's x\n"); },
         [](const fs::path& f) {
             fs::rename(f / "docs", f / "DOCS");
             write_file(f / "DOCS/x.txt", "the user's x\n");
         },
         "the session's docs/x.txt and your DOCS/x.txt are one file in your folder", "DOCS/x.txt", "the user's x\n",
         [](const fs::path& f) { fs::rename(f / "DOCS", f / "mine"); }, "mine/x.txt", "docs/x.txt",
         "the session's x\n"},
    };
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::PassthroughFolder::mount(parent.path(), {.fold_case = true}, why);
    ASSERT_TRUE(odd) << why;
    int run = 0;
    for (const TwoNamesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = odd->root() / ("two-names-" + std::to_string(++run));
        FolderAndSession scene({{"a.txt", "one\n"}, {"docs/x.txt", "x\n"}}, folder);
        scene.fork();
        write_file(scene.worktree / "a.txt", "one, changed by the session\n");
        c.session(scene.worktree);
        scene.turn();
        bool edited = false;
        const auto first = session_fixture::save_while_the_user_edits(scene, "a.txt", [&] { c.user(folder); }, edited);
        ASSERT_TRUE(edited);
        ASSERT_FALSE(first.ok()) << "the first Save wrote over the user's edit";
        EXPECT_NE(first.error().find(c.pair), std::string::npos) << first.error();
        EXPECT_NE(first.error().find("rename one of them"), std::string::npos) << first.error();
        EXPECT_EQ(first.error().find("Save again to bring your edits"), std::string::npos) << first.error();

        for (int again = 0; again < 2; ++again) {
            const auto next = sessions::apply_save(scene.target(), false, false);
            ASSERT_FALSE(next.ok()) << "the next Save wrote the session's file over the user's";
            EXPECT_NE(next.error().find(c.pair), std::string::npos) << next.error();
            EXPECT_NE(next.error().find("Nothing was written"), std::string::npos) << next.error();
            EXPECT_EQ(next.error().find("has no copy of"), std::string::npos) << next.error();
            EXPECT_EQ(read_file(folder / c.users_file), c.users_bytes);
        }
        c.aside(folder);
        const auto saved = sessions::apply_save(scene.target(), false, false);
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(read_file(folder / c.sessions_file), c.sessions_bytes);
        EXPECT_EQ(read_file(folder / c.users_file_aside), c.users_bytes);
    }
}

}  // namespace case_folding_save_trial
}  // namespace
