// The workspace store beside an earlier build's data folder made with real git
// (fixtures/legacy_layout/make_legacy.sh): folder "F", a link "L" to it, and the record of a
// session the earlier build kept under the link.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "store_fixture.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/tree_snapshot.h"
#include "workspaces/first_run/shares.h"
#include "workspaces/legacy_folders.h"
#include "workspaces/record.h"

namespace workspace_tests {

class LegacyFolderTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        legacy = place.path() / "legacy";
        folder = (place.path() / "F").string();
        link = (place.path() / "L").string();
        const std::string script = (testing_support::tests_dir() / "fixtures" / "legacy_layout" / "make_legacy.sh").string();
        ASSERT_EQ(std::system((script + " '" + legacy.string() + "' '" + folder + "' '" + link + "' >/dev/null").c_str()), 0);
        key = private_folders::project_hash_str(link);
        legacy_session = legacy / "worktrees" / key / "session-x";
        // The folder's record, with the session the earlier build kept under the link.
        ASSERT_TRUE(workspaces::update_in(root, folder, [&](workspaces::WorkspaceFile& file) {
            project_records::PersistedSession session;
            session.id = "session-x";
            session.worktree_path = legacy_session.string();
            file.state.sessions.push_back(session);
        }));
        own = private_folders::workspace_dir_in(root, folder).value();
        known = {{link, folder}, {folder, folder}};
    }

    bool adopt() { return workspaces::first_run::folders::adopt_project_dirs(legacy, root, known); }
    std::vector<std::string> worktree_paths() {
        std::vector<std::string> paths;
        const auto record = workspaces::load_in(root, folder).value();
        for (const auto& session : record.state.sessions)
            paths.push_back(session.worktree_path);
        return paths;
    }
    // The session copy is a working checkout of the copied repository.
    void expect_relinked() {
        EXPECT_EQ(testing_support::read_file(own / "sessions" / "session-x" / ".git"),
                  "gitdir: " + (own / "git" / "worktrees" / "session-x").string() + "\n");
        EXPECT_EQ(testing_support::read_file(own / "git" / "worktrees" / "session-x" / "gitdir"),
                  (own / "sessions" / "session-x" / ".git").string() + "\n");
        EXPECT_EQ(testing_support::run_git(own / "sessions" / "session-x", {"status", "--short"}).code, 0);
    }

    testing_support::TempDir place;
    std::filesystem::path legacy, own, legacy_session;
    std::string folder, link, key;
    std::vector<std::pair<std::string, std::string>> known;
};

}  // namespace workspace_tests
