// The publish merge's object folder against what another program does to the store meanwhile: the
// agent's own `git prune` (which takes every "tmp_" folder of the store, held or not, at once) run
// between git's merge and the move of what it wrote into the store, or caught half-way through the
// folder. The merge may fail, never answer a tree the store lacks or leave a tree in the store
// naming an object it lacks.
#include "sessions/publish_merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "session_integrity/session_repo.h"
#include "support/files.h"

namespace {
namespace publish_merge_hostile_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;

tolvane_git::ProjectGit project_git(SessionRepo& repo) {
    return tolvane_git::ProjectGit{repo.workspace().gitdir(), repo.workspace().folder()};
}

// Files not named in `files` stay as the last commit left them, so each call builds on the
// session's tip. `add -A` stages whatever the worktree holds, so scratch files must stay out of
// it.
void commit_in_session(SessionRepo& repo, const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) testing_support::write_file(repo.worktree() / path, content);
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "session"});
}

void commit_on_main(SessionRepo& repo, const std::map<std::string, std::string>& files) {
    const auto& ws = repo.workspace();
    for (const auto& [path, content] : files) testing_support::write_file(ws.folder() / path, content);
    ws.git_dir({"--work-tree", ws.folder().string(), "add", "-A"});
    ws.git_dir({"--work-tree", ws.folder().string(), "commit", "-q", "-m", "folder"});
}

TEST(PublishMergeHostile, APruneDuringTheMergeNeverLeavesATreeWithoutItsObjects) {
    struct PruneCase {
        const char* why;
        // Called from inside the merge with the folder holding its new objects, the repository's
        // git directory, and the id the merged a.txt will have.
        std::function<void(const fs::path& folder, const fs::path& gitdir, const std::string& merged_blob)> meanwhile;
    };
    const PruneCase cases[] = {
        {"the agent's git prune takes the whole folder",
         [](const fs::path&, const fs::path& gitdir, const std::string&) {
             ASSERT_TRUE(checkpoint_fixture::git({"--git-dir", gitdir.string(), "prune"}).ok);
         }},
        {"a prune caught half-way: a blob gone, the trees still there",
         [](const fs::path& folder, const fs::path&, const std::string& id) {
             // A loose object lies under its id's first two hex digits, with the other 38 as its
             // file name. `fs::remove` answers false where nothing was, so the assertion also
             // proves that the blob was in this folder when the hook ran.
             ASSERT_TRUE(fs::remove(folder / id.substr(0, 2) / id.substr(2, 38)));
         }},
    };
    for (const PruneCase& c : cases) {
        SCOPED_TRACE(c.why);
        SessionRepo repo;
        // This commit becomes the merge base. Main then changes line one and the session line
        // three, so the merge is clean, yet its a.txt equals neither side's and needs a new blob.
        commit_in_session(repo, {{"a.txt", "one\ntwo\nthree\n"}});
        repo.workspace().git_dir({"update-ref", "refs/heads/main", repo.tip()});
        // `update-ref` moves only the branch. The index and the folder must be filled from it too,
        // or the `add -A` in `commit_on_main` would commit what the folder held before.
        repo.workspace().git_dir(
            {"--work-tree", repo.workspace().folder().string(), "checkout", "-f", "main", "--", "."});
        commit_on_main(repo, {{"a.txt", "ONE\ntwo\nthree\n"}});
        commit_in_session(repo, {{"a.txt", "one\ntwo\nTHREE\n"}});
        const fs::path gitdir = repo.workspace().gitdir();
        // The merged a.txt, the one blob git writes.
        testing_support::write_file(repo.worktree().parent_path() / "merged.txt", "ONE\ntwo\nTHREE\n");
        // Without `-w`, `hash-object` only computes the id. Writing the blob here would put it in
        // the store beforehand, and its loss during the merge would go unnoticed.
        std::string merged = checkpoint_fixture::must_git({"hash-object", (repo.worktree().parent_path() / "merged.txt").string()});
        merged = merged.substr(0, 40);
        // The hook holds `c`, `gitdir` and `merged` by reference, so it is reset right after the
        // merge, before they go out of scope.
        sessions::merge_objects_written.set([&](const fs::path& folder) { c.meanwhile(folder, gitdir, merged); });

        auto merge = sessions::compute_publish_merge(project_git(repo), "main", integrity_fixture::SESSION_BRANCH);
        sessions::merge_objects_written.reset();

        // A failed merge is an accepted outcome; only a tree that was answered has to be whole.
        if (merge.ok()) {
            const auto there = checkpoint_fixture::git({"--git-dir", gitdir.string(), "cat-file", "-e", merge->tree});
            EXPECT_TRUE(there.ok) << "the merged tree is not in the store";
            if (!there.ok) continue;
            // Listing reads trees only and succeeds even when a blob is gone, so each id is looked
            // up on its own below.
            const auto listed = checkpoint_fixture::git({"--git-dir", gitdir.string(), "ls-tree", "-r", merge->tree});
            ASSERT_TRUE(listed.ok) << listed.err;
            for (std::size_t at = 0; at < listed.out.size();) {
                std::size_t end = listed.out.find('\n', at);
                if (end == std::string::npos) end = listed.out.size();
                const std::string line = listed.out.substr(at, end - at);
                at = end + 1;
                if (line.empty()) continue;
                // The id follows the second space: in "100644 blob <id>" the spaces are at 6 and
                // 11, so it starts at 12.
                const std::string id = line.substr(line.find(' ', line.find(' ') + 1) + 1, 40);
                EXPECT_TRUE(checkpoint_fixture::git({"--git-dir", gitdir.string(), "cat-file", "-e", id}).ok)
                    << "the merged tree names " << line << ", which the store lacks";
            }
        }
        // Checked after failed merges too: neither outcome may leave a temporary object folder
        // behind.
        for (const auto& entry : fs::directory_iterator(gitdir / "objects"))
            EXPECT_FALSE(entry.path().filename().string().starts_with("tmp_objdir-")) << entry.path();
    }
}

}  // namespace publish_merge_hostile_test
}  // namespace
