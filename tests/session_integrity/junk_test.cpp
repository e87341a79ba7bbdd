// Metadata untracking on a real private repository: OS metadata files committed onto `main` and
// onto the session's branch with git, untracked by one compare-and-swap commit per branch, and
// read back with git.
#include "sessions/integrity/junk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/snapshot_compare.h"
#include "checkpoint/snapshot_helpers.h"
#include "libgit/libgit.h"
#include "session_integrity/session_repo.h"
#include "support/files.h"
#include "support/held_lock.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "tolvane_git/locks.h"

namespace {
namespace junk_test {

namespace fs = std::filesystem;
using integrity_fixture::SESSION_BRANCH;
using integrity_fixture::SessionRepo;
using sessions::integrity::IntegrityCheck;
using sessions::integrity::IntegrityOutcome;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* JUNK_TARGET = "tolvane_desktop_lib::session_integrity::junk";

// Writes the files into the user's folder and commits them onto `main` with git (force-adding
// past the managed ignore block, as an older build without it would have committed them).
std::string commit_on_main(SessionRepo& repo, const std::vector<std::pair<std::string, std::string>>& files) {
    auto& ws = repo.workspace();
    const std::string tree = ws.folder().string();
    for (const auto& [path, content] : files) {
        write_file(ws.folder() / path, content);
        ws.git_dir({"--work-tree", tree, "add", "-f", "--", path});
    }
    ws.git_dir({"--work-tree", tree, "commit", "-q", "-m", "folder files"});
    return ws.main_tip();
}

// The same in the session's worktree.
std::string commit_in_session(const SessionRepo& repo, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) {
        write_file(repo.worktree() / path, content);
        repo.git({"add", "-f", "--", path});
    }
    repo.git({"commit", "-q", "-m", "session files"});
    return repo.tip();
}

// The folder's metadata (.DS_Store at the top, ._notes.md in docs) and one ordinary file on
// `main` after the session branched; the session's own .DS_Store and work file on its branch.
struct Tips {
    std::string main;
    std::string session;
};
Tips track_metadata_on_both(SessionRepo& repo) {
    Tips tips;
    tips.main = commit_on_main(repo, {{".DS_Store", "finder"}, {"docs/._notes.md", "apple double"},
                                      {"readme.md", "read me\n"}});
    tips.session = commit_in_session(repo, {{".DS_Store", "session finder"}, {"work.txt", "work\n"}});
    return tips;
}

IntegrityCheck run_untrack(const SessionRepo& repo) {
    auto context = sessions::integrity::make_check_context(repo.target("S"));
    sessions::integrity::junk::untrack(context);
    EXPECT_EQ(context.report.checks.size(), 1u);
    return context.report.checks.empty() ? IntegrityCheck{} : context.report.checks.front();
}

// "<subject>\n<parents>" of a ref's tip.
std::string subject_and_parents(const SessionRepo& repo, const std::string& ref) {
    return repo.workspace().git_dir({"log", "-1", "--format=%s%n%P", ref});
}

std::string tracked(const SessionRepo& repo, const std::string& ref) {
    return repo.workspace().git_dir({"ls-tree", "-r", "--name-only", ref});
}

std::vector<std::string> junk_lines(const testing_support::LogCapture& logs, logging::Level level) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
        if (line.target == JUNK_TARGET && line.level == level) out.push_back(line.message);
    return out;
}

TEST(JunkUntracking, MetadataLeavesBothBranchesByOneCommitEachAndStaysOnDisk) {
    SessionRepo repo;
    const Tips before = track_metadata_on_both(repo);
    testing_support::LogCapture logs;

    const IntegrityCheck entry = run_untrack(repo);

    EXPECT_EQ(entry, (IntegrityCheck{"junk_untracking", IntegrityOutcome::healed,
                                     "untracked 2 from your folder, 1 from the session", false}));
    EXPECT_EQ(subject_and_parents(repo, "refs/heads/main"), "Untrack folder metadata\n" + before.main);
    EXPECT_EQ(subject_and_parents(repo, std::string("refs/heads/") + SESSION_BRANCH),
              "Untrack folder metadata\n" + before.session);
    EXPECT_EQ(tracked(repo, "refs/heads/main"), "readme.md");
    EXPECT_EQ(tracked(repo, std::string("refs/heads/") + SESSION_BRANCH), "work.txt");
    // Both indexes match their new commits, and every file is still on disk.
    const auto& ws = repo.workspace();
    EXPECT_EQ(ws.git_dir({"--work-tree", ws.folder().string(), "ls-files"}), "readme.md");
    EXPECT_EQ(repo.git({"ls-files"}), "work.txt");
    EXPECT_TRUE(repo.try_git({"diff", "--cached", "--quiet", "HEAD", "--"}).ok);
    EXPECT_EQ(read_file(ws.folder() / ".DS_Store"), "finder");
    EXPECT_EQ(read_file(ws.folder() / "docs" / "._notes.md"), "apple double");
    EXPECT_EQ(read_file(repo.worktree() / ".DS_Store"), "session finder");
    EXPECT_EQ(junk_lines(logs, logging::Level::info),
              (std::vector<std::string>{"Untracked 2 OS-metadata file(s) on main",
                                        "Untracked 1 OS-metadata file(s) on session/x-abc123"}));

    // A second run finds nothing left and writes nothing.
    const std::string main_after = ws.main_tip();
    EXPECT_EQ(run_untrack(repo), (IntegrityCheck{"junk_untracking", IntegrityOutcome::noop, std::nullopt, false}));
    EXPECT_EQ(ws.main_tip(), main_after);
}

// The folder's index after the untracking: the metadata entries are gone and every other entry
// keeps the file status it had (a plain read-tree dropped it, and the next snapshot of the folder
// hashed every file again).
TEST(JunkUntracking, TheFolderIndexKeepsTheFileStatusOfWhatStaysTracked) {
    SessionRepo repo;
    commit_on_main(repo, {{".DS_Store", "finder"}, {"readme.md", "read me\n"}, {"src/main.c", "int main;\n"}});
    const auto& ws = repo.workspace();
    const auto entries = [&] { return ws.git_dir({"--work-tree", ws.folder().string(), "ls-files", "--debug"}); };
    const auto entry_of = [](const std::string& listing, const std::string& path) {
        const std::size_t at = listing.find(path + "\n");
        if (at == std::string::npos) return std::string();
        const std::size_t next = listing.find("\n  size:", at);
        return listing.substr(at, listing.find('\n', next + 1) - at);
    };
    const std::string before = entries();
    ASSERT_EQ(entry_of(before, "readme.md").find("mtime: 0:0"), std::string::npos) << before;

    const IntegrityCheck entry = run_untrack(repo);

    ASSERT_EQ(entry.outcome, IntegrityOutcome::healed);
    const std::string after = entries();
    EXPECT_EQ(entry_of(after, ".DS_Store"), "");
    EXPECT_EQ(entry_of(after, "readme.md"), entry_of(before, "readme.md"));
    EXPECT_EQ(entry_of(after, "src/main.c"), entry_of(before, "src/main.c"));
    EXPECT_EQ(ws.git_dir({"--work-tree", ws.folder().string(), "diff-files", "--name-only"}), "");
    EXPECT_EQ(ws.git_dir({"write-tree"}), ws.git_dir({"rev-parse", "refs/heads/main^{tree}"}));
    // The next snapshot of the folder hashes nothing again.
    EXPECT_EQ(snapshot_helpers::files_hashed_by_a_comparison(ws), 0u);
}

TEST(JunkUntracking, StagedChangesDeferTheSessionsBranch) {
    SessionRepo repo;
    const Tips before = track_metadata_on_both(repo);
    write_file(repo.worktree() / "staged.txt", "staged\n");
    repo.git({"add", "staged.txt"});
    testing_support::LogCapture logs;

    const IntegrityCheck entry = run_untrack(repo);

    EXPECT_EQ(entry, (IntegrityCheck{"junk_untracking", IntegrityOutcome::healed, "untracked 2 from your folder",
                                     false}));
    EXPECT_EQ(repo.tip(), before.session);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "staged.txt");
    const auto info = junk_lines(logs, logging::Level::info);
    EXPECT_EQ(info, (std::vector<std::string>{
                        "Untracked 2 OS-metadata file(s) on main",
                        "Deferring session/x-abc123's metadata migration: its index holds staged changes"}));
}

// Another writer moves `main` between the tree build and the ref move: the compare-and-swap keeps
// its commit, and the session's metadata waits for the folder's.
TEST(JunkUntracking, ABranchAnotherWriterMovedKeepsThatWritersCommit) {
    SessionRepo repo;
    const Tips before = track_metadata_on_both(repo);
    auto& ws = repo.workspace();
    std::string other;
    testing_support::HookOverride<void(const std::string&)> writer(
        sessions::integrity::junk::before_ref_move, [&](const std::string& branch) {
            if (branch != "main" || !other.empty()) return;
            const std::string tree = ws.git_dir({"rev-parse", "refs/heads/main^{tree}"});
            other = ws.git_dir({"commit-tree", tree, "-p", before.main, "-m", "another writer"});
            ws.git_dir({"update-ref", "refs/heads/main", other, before.main});
        });
    testing_support::LogCapture logs;

    const IntegrityCheck entry = run_untrack(repo);

    EXPECT_EQ(entry, (IntegrityCheck{"junk_untracking", IntegrityOutcome::noop,
                                     "the session's tracked metadata will be untracked once your folder's is", false}));
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(ws.main_tip(), other);
    EXPECT_EQ(repo.tip(), before.session);
    const auto warnings = junk_lines(logs, logging::Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Couldn't advance main onto the metadata-free tree: git update-ref "))
        << warnings[0];
}

// The index refresh fails (git's index lock is taken): the branch goes back to its old tip.
TEST(JunkUntracking, AFailedIndexRefreshMovesTheBranchBack) {
    SessionRepo repo;
    const std::string main_before = commit_on_main(repo, {{"Thumbs.db", "thumbs"}, {"a.txt", "a\n"}});
    std::optional<testing_support::HeldLock> held(std::in_place, repo.workspace().gitdir() / "index.lock");
    testing_support::LogCapture logs;

    const IntegrityCheck entry = run_untrack(repo);
    held.reset();

    EXPECT_EQ(entry, (IntegrityCheck{"junk_untracking", IntegrityOutcome::noop, std::nullopt, false}));
    EXPECT_EQ(repo.workspace().main_tip(), main_before);
    const auto warnings = junk_lines(logs, logging::Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Couldn't refresh main's index after untracking its metadata; undoing: "))
        << warnings[0];
    EXPECT_EQ(junk_lines(logs, logging::Level::error), std::vector<std::string>{});
}

// With nothing tracked the check only reads: it finishes while both branch locks are held elsewhere.
TEST(JunkUntracking, NothingTrackedTakesNoLockAndWritesNothing) {
    SessionRepo repo;
    commit_on_main(repo, {{"a.txt", "a\n"}});
    commit_in_session(repo, {{"b.txt", "b\n"}});
    const std::string main_before = repo.workspace().main_tip();
    const std::string session_before = repo.tip();
    std::future<IntegrityCheck> ran;
    {
        tolvane_git::PathLockGuard main_lock(tolvane_git::main_txn_lock(repo.workspace().gitdir()));
        tolvane_git::PathLockGuard worktree_lock(tolvane_git::worktree_index_lock(repo.worktree()));
        ran = std::async(std::launch::async, [&] { return run_untrack(repo); });
        EXPECT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    EXPECT_EQ(ran.get(), (IntegrityCheck{"junk_untracking", IntegrityOutcome::noop, std::nullopt, false}));
    EXPECT_EQ(repo.workspace().main_tip(), main_before);
    EXPECT_EQ(repo.tip(), session_before);
}

TEST(JunkUntracking, WhatCountsAsMetadataAndAnUnlistableRevision) {
    SessionRepo repo;
    commit_in_session(repo, {{".Spotlight-V100/store.db", "s"}, {"._x", "x"}, {"Docs/.ds_store", "d"},
                             {"desktop.INI", "i"}, {"notes~$.txt", "n"}, {"pics/Thumbs.db", "t"},
                             {"readme.md", "r"}, {"~$report.docx", "w"}, {"ehthumbs.db.txt", "e"}});
    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};

    const auto junk = sessions::integrity::junk::tracked_junk(git, std::string("refs/heads/") + SESSION_BRANCH);
    ASSERT_TRUE(junk.ok()) << junk.error();
    EXPECT_EQ(*junk, (std::vector<std::string>{".Spotlight-V100/store.db", "._x", "Docs/.ds_store", "desktop.INI",
                                               "pics/Thumbs.db", "~$report.docx"}));
    EXPECT_TRUE(sessions::integrity::junk::session_tracks_junk(git, SESSION_BRANCH));
    EXPECT_FALSE(sessions::integrity::junk::session_tracks_junk(git, "main"));
    EXPECT_FALSE(sessions::integrity::junk::session_tracks_junk(git, "no-such-branch"));

    const auto missing = sessions::integrity::junk::tracked_junk(git, "refs/heads/no-such-branch");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("couldn't list refs/heads/no-such-branch's tracked files: git ls-tree "))
        << missing.error();
}

TEST(JunkUntracking, TreeWithoutPathsDropsOnlyWhatItHoldsAndNamesEachFailure) {
    SessionRepo repo;
    const std::string tip = commit_in_session(repo, {{"a.txt", "a\n"}, {".DS_Store", "d"}, {"sub/._b", "b"}});
    const fs::path gitdir = repo.workspace().gitdir();
    const std::string index_before = read_file(gitdir / "index");

    const auto tree = sessions::integrity::junk::tree_without_paths(gitdir, tip, {".DS_Store", "absent", "sub/._b"});
    ASSERT_TRUE(tree.ok()) << tree.error();
    EXPECT_EQ(repo.workspace().git_dir({"ls-tree", "-r", "--name-only", *tree}), "a.txt");
    EXPECT_EQ(repo.tip(), tip);
    EXPECT_EQ(read_file(gitdir / "index"), index_before);
    const auto unchanged = sessions::integrity::junk::tree_without_paths(gitdir, tip, {"absent"});
    ASSERT_TRUE(unchanged.ok());
    EXPECT_EQ(*unchanged, repo.workspace().git_dir({"rev-parse", tip + "^{tree}"}));

    const std::string tree_id = repo.workspace().git_dir({"rev-parse", tip + "^{tree}"});
    struct FailureCase {
        std::string name;
        fs::path gitdir;
        std::string tip;
        std::string prefix;
        std::string contains;
    };
    const std::vector<FailureCase> cases{
        {"no repository", gitdir / "missing", tip, "Failed to open the project repository: ", ""},
        {"not an id", gitdir, "not-an-id", "", "unable to parse OID"},
        {"no such commit", gitdir, std::string(40, '1'), "Failed to read the tree to migrate: ", ""},
        {"a tree, not a commit", gitdir, tree_id, "Failed to read the tree to migrate: ", ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failed = sessions::integrity::junk::tree_without_paths(c.gitdir, c.tip, {".DS_Store"});
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(failed.error().starts_with(c.prefix)) << failed.error();
        EXPECT_GT(failed.error().size(), c.prefix.size());
        EXPECT_NE(failed.error().find(c.contains), std::string::npos) << failed.error();
        if (c.prefix.empty()) {
            EXPECT_FALSE(failed.error().starts_with("Failed")) << failed.error();
        }
    }
}

// The agent's own git put the session worktree on `main` (the private repository is bare, so git
// lets it): untracking the folder's metadata moves `main`, and a HEAD still naming it would read
// the untracking as committed while its index and files keep the metadata, so the agent's next
// `git commit -a` would track it again on `main`. The HEAD is detached where its index is first,
// as for every move of `main`.
TEST(JunkUntracking, AWorktreeTheAgentPutOnMainKeepsItsHeadWhereItsIndexIs) {
    SessionRepo repo;
    const std::string main_before = commit_on_main(repo, {{".DS_Store", "finder"}, {"readme.md", "read me\n"}});
    repo.git({"checkout", "-q", "main"});
    testing_support::LogCapture logs(logging::Level::info);

    const IntegrityCheck entry = run_untrack(repo);

    EXPECT_EQ(entry.outcome, IntegrityOutcome::healed);
    EXPECT_EQ(subject_and_parents(repo, "refs/heads/main"), "Untrack folder metadata\n" + main_before);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), main_before);
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=no"}), "");
    EXPECT_TRUE(logs.contains("Detached the HEAD of"));
}

}  // namespace junk_test
}  // namespace
