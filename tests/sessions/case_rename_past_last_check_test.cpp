// A user's case-only rename (README.md to Readme.md) that lands right after the Save's last look at
// a file it replaces, on a folder that folds case (exFAT, and a FUSE folder over it): the
// name the Save writes by still reaches the file, whose bytes are as checked, so only the folder's
// listing tells the rename. The Save stops with the file named, and the folder lists the user's
// spelling with the user's bytes. Before, the Save took the file out by its own spelling and wrote
// its copy there (or, for a file the session deleted, removed it): the rename was gone, and the
// answer was Saved.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/write_beside.h"
#include "sessions/folder_and_session.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/save_on_a_folder.h"

namespace {
namespace case_rename_past_last_check_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;

TEST(CaseRenamePastTheLastCheck, ASaveDoesNotWriteByTheOldSpellingAndNamesIt) {
    struct Case {
        const char* why;
        bool stacked;
        const char* path;     // the Save replaces README.md and removes COPYING
        const char* renamed;  // the user's spelling
        const char* bytes;    // what the file holds
    };
    const Case cases[] = {
        {"exFAT: the file the Save replaces", false, "README.md", "Readme.md", "read me\n"},
        {"a FUSE folder over exFAT: the file the Save replaces", true, "README.md", "Readme.md", "read me\n"},
        // A removal by the session's spelling reaches the renamed file as well, and took it away.
        {"exFAT: the file the Save removes", false, "COPYING", "Copying", "the licence\n"},
        {"a FUSE folder over exFAT: the file the Save removes", true, "COPYING", "Copying", "the licence\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto save = testing_support::save_on_a_folder(
            c.stacked ? testing_support::FolderKind::stacked : testing_support::FolderKind::exfat,
            {{"README.md", "read me\n"}, {"COPYING", "the licence\n"}});
        if (!save) continue;
        const fs::path folder = save->folder();
        const FolderAndSession& scene = *save->scene;

        bool renamed = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> user(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (name != c.path || renamed) return;
                renamed = true;
                fs::rename(folder / c.path, folder / c.renamed);
            });
        const auto saved = sessions::apply_save(scene.target(), false, false);

        ASSERT_TRUE(renamed) << "the Save never came to " << c.path;
        EXPECT_FALSE(saved.ok()) << "the Save answered Saved over the user's rename";
        const std::string stopped = std::string(c.path) +
                                    " changed in your folder while the Save was writing, so Tolvane left it as you "
                                    "have it and stopped.";
        if (!saved.ok()) {
            EXPECT_NE(saved.error().find(stopped), std::string::npos) << saved.error();
        }
        const std::vector<std::string> entries = testing_support::relative_entries(folder);
        const std::set<std::string> listed(entries.begin(), entries.end());
        EXPECT_TRUE(listed.count(c.renamed)) << "the user's spelling is gone";
        EXPECT_FALSE(listed.count(c.path)) << "the Save's spelling stands";
        if (listed.count(c.renamed)) {
            EXPECT_EQ(read_file(folder / c.renamed), c.bytes);
        }
        for (const std::string& name : listed) EXPECT_NE(name.rfind(".tolvane-", 0), 0u) << name;
        EXPECT_FALSE(fs::exists(scene.ws.gitdir() / "save-staging"));
    }
}

}  // namespace case_rename_past_last_check_test
}  // namespace
