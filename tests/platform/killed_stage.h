// The folders a journal of a killed writer is written for in a test: a work tree and the stage's
// spare folder beside it, both empty, and the journal's path beside the spare folder: in a fresh
// temporary folder, or in `under` (another kind of folder, a FUSE mount's) when given.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/dirfd.h"
#include "platform/stage_journal.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace testing_support {

struct KilledStage {
    explicit KilledStage(const std::string& spare_name = "save-staging", const std::filesystem::path& under = {})
        : root((under.empty() ? dir.path() : under) / "root"),
          spare((under.empty() ? dir.path() : under) / spare_name),
          journal(platform::journal_of(spare)) {
        // A mount's folder is used again by the next case: it starts empty.
        if (!under.empty()) {
            std::filesystem::remove_all(root);
            std::filesystem::remove_all(spare);
            std::filesystem::remove(journal);
        }
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(spare);
    }
    TempDir dir;
    const std::filesystem::path root;
    const std::filesystem::path spare;
    const std::filesystem::path journal;
};

// A file's identity as a journal records it, without following a link.
inline struct stat status_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A Save killed right after it took docs/guide.md aside under `root`: its copy named and written
// beside guide.md, guide.md moved to a holder beside it, both in `journal_file`.
inline void kill_a_save_in_docs(const std::filesystem::path& root, const std::filesystem::path& journal_file,
                                const std::string& copy, const std::string& holder) {
    platform::StageJournal journal(journal_file, root);
    auto docs = platform::open_folder(root / "docs");
    ASSERT_TRUE(docs.ok());
    ASSERT_TRUE(journal.list({{docs->get(), copy}}).ok());
    write_file(root / "docs" / copy, "the Save's merge of the guide, longer\n");
    journal.made(copy, status_of(root / "docs" / copy));
    ASSERT_TRUE(
        journal.aside({{docs->get(), holder, docs->get(), "guide.md", status_of(root / "docs" / copy)}}, true).ok());
    std::filesystem::rename(root / "docs" / "guide.md", root / "docs" / holder);
    journal.leave_as_killed();
}

// A Save's folders for a user's work tree made at `root` (a .git folder and
// docs/guide.md in it), its spare folder and journal in a private temporary folder of their own;
// kill() leaves the Save killed as kill_a_save_in_docs does, with the copy and holder named here.
struct SaveInDocs {
    explicit SaveInDocs(const std::filesystem::path& root_)
        : root(root_), spare(private_dir.path() / "save-staging"), journal(platform::journal_of(spare)) {
        std::filesystem::create_directories(root / ".git");
        write_file(root / "docs" / "guide.md", "the user's guide\n");
        std::filesystem::create_directories(spare);
    }
    void kill() const { kill_a_save_in_docs(root, journal, copy, holder); }
    TempDir private_dir;
    const std::filesystem::path root;
    const std::filesystem::path spare;
    const std::filesystem::path journal;
    const std::string copy = ".tolvane-00000000000000c1";
    const std::string holder = ".tolvane-00000000000000a1";
};

}  // namespace testing_support
