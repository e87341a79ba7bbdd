// Opening a work tree's repository (and creating a missing one), the index-write lock and its
// in-flight count, and the ref and baseline lookups, on real repositories checked with git.
#include <fcntl.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "checkpoint/checkpoint.h"
#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/repo.h"
#include "tolvane_git/runner.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

using namespace checkpoint;
using checkpoint_fixture::git;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
namespace fs = std::filesystem;

constexpr const char* COLD_WARNING = "open_repo cold-initing gitdir";
constexpr const char* NOT_REGISTERED = "Session worktree is not a registered worktree of its project gitdir: ";

std::string workdir_of(git_repository* repo) {
    const char* dir = git_repository_workdir(repo);
    return dir ? fs::path(dir).lexically_normal().native() : std::string();
}

std::string normal(const fs::path& path) { return (path / "").lexically_normal().native(); }

git_oid oid_of(const std::string& hex) {
    git_oid id{};
    EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << hex;
    return id;
}

std::size_t count_containing(const testing_support::LogCapture& log, const std::string& fragment) {
    std::size_t n = 0;
    for (const std::string& m : log.messages())
        if (m.find(fragment) != std::string::npos) ++n;
    return n;
}

// Commits the user's folder onto `main` with git, as a folder snapshot would.
std::string commit_folder(const Workspace& ws, const std::string& message) {
    const std::string tree = "--work-tree=" + ws.folder().native();
    ws.git_dir({tree, "add", "-A"});
    ws.git_dir({tree, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", message});
    return ws.main_tip();
}

TEST(CheckpointRepo, OpensTheUsersFolderOnTheBarePrivateRepositoryWithoutWritingItsConfig) {
    Workspace ws;
    testing_support::LogCapture log;
    const std::string config_before = testing_support::read_file(ws.gitdir() / "config");
    auto repo = open_repo(ws.gitdir(), ws.folder().native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    EXPECT_EQ(workdir_of(repo->get()), normal(ws.folder()));
    EXPECT_EQ(checkpoint_ref(repo->get()).value_or("?"), "refs/heads/main");
    EXPECT_EQ(testing_support::read_file(ws.gitdir() / "config"), config_before);
    EXPECT_EQ(count_containing(log, COLD_WARNING), 0u);
}

TEST(CheckpointRepo, ColdInitialisationMakesABareMainWithReflogsAndOneInitialCommit) {
    Workspace ws;
    const fs::path gitdir = ws.root() / "elsewhere" / "deep" / "git";
    testing_support::LogCapture log;
    auto repo = open_repo(gitdir, ws.folder().native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    EXPECT_EQ(workdir_of(repo->get()), normal(ws.folder()));
    EXPECT_EQ(count_containing(log, std::string(COLD_WARNING) + " \"" + gitdir.native() + "\" \u2014 ensure_initialized should have run first"), 1u);
    repo->reset();

    EXPECT_TRUE(fs::exists(gitdir / "HEAD"));
    EXPECT_FALSE(fs::exists(gitdir / ".git"));
    const std::string gd = "--git-dir=" + gitdir.native();
    EXPECT_EQ(must_git({gd, "config", "core.bare"}), "true");
    EXPECT_EQ(must_git({gd, "config", "core.logAllRefUpdates"}), "true");
    EXPECT_EQ(must_git({gd, "symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(must_git({gd, "log", "main", "--format=%s|%an|%ae|%P"}),
              "Initial commit|Tolvane Desktop|noreply@tolvane.invalid|");
    EXPECT_EQ(must_git({gd, "ls-tree", "main"}), "");
    EXPECT_NE(testing_support::read_file(gitdir / "info" / "exclude").find("# BEGIN Tolvane managed ignores"), std::string::npos);
    EXPECT_TRUE(git({gd, "fsck", "--no-progress"}).ok);
    EXPECT_FALSE(main_has_real_baseline(gitdir));

    // Once HEAD exists the repository is only opened.
    auto again = open_repo(gitdir, ws.folder().native());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(count_containing(log, COLD_WARNING), 1u);
    EXPECT_EQ(must_git({gd, "rev-list", "--count", "main"}), "1");
}

TEST(CheckpointRepo, TwoThreadsOpeningAMissingGitdirCreateItOnce) {
    Workspace ws;
    const fs::path gitdir = ws.root() / "race" / "git";
    testing_support::LogCapture log;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto open_after_start = [&] {
        start.wait();
        auto repo = open_repo(gitdir, ws.folder().native());
        return repo.ok() ? std::string() : repo.error();
    };
    auto first = std::async(std::launch::async, open_after_start);
    auto second = std::async(std::launch::async, open_after_start);
    go.set_value();
    EXPECT_EQ(first.get(), "");
    EXPECT_EQ(second.get(), "");
    EXPECT_EQ(count_containing(log, COLD_WARNING), 1u);
    EXPECT_EQ(must_git({"--git-dir=" + gitdir.native(), "log", "main", "--format=%s"}), "Initial commit");
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
}

TEST(CheckpointRepo, AGitdirGitWroteNonBareOpensWithThisHandlesWorkTree) {
    Workspace ws;
    testing_support::TempDir other;
    const fs::path gitdir = ws.root() / "nonbare" / "git";
    fs::create_directories(gitdir);
    const std::string gd = "--git-dir=" + gitdir.native();
    must_git({gd, "init", "-q", "-b", "main"});
    must_git({gd, "config", "core.bare", "false"});
    must_git({gd, "config", "core.worktree", other.path().native()});
    auto repo = open_repo(gitdir, ws.folder().native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    EXPECT_EQ(workdir_of(repo->get()), normal(ws.folder()));
    EXPECT_EQ(must_git({gd, "config", "core.worktree"}), other.path().native());
}

TEST(CheckpointRepo, ASessionWorktreeOpensAsItsOwnRepositoryAlsoThroughALink) {
    Workspace ws;
    const fs::path worktree = ws.add_session("x-abc123");
    auto repo = open_repo(ws.gitdir(), worktree.native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    EXPECT_EQ(checkpoint_ref(repo->get()).value_or("?"), "refs/heads/session/x-abc123");
    EXPECT_TRUE(git_repository_is_worktree(repo->get()));

    const fs::path link = ws.root() / "link-to-session";
    fs::create_directory_symlink(worktree, link);
    auto linked = open_repo(ws.gitdir(), link.native());
    ASSERT_TRUE(linked.ok()) << linked.error();
    EXPECT_EQ(checkpoint_ref(linked->get()).value_or("?"), "refs/heads/session/x-abc123");
}

TEST(CheckpointRepo, ASessionFolderWithoutRegistrationIsRefusedNeverTheBareRepository) {
    Workspace ws;
    const fs::path worktree = ws.add_session("x-abc123");
    fs::remove_all(ws.gitdir() / "worktrees");
    auto repo = open_repo(ws.gitdir(), worktree.native());
    ASSERT_FALSE(repo.ok());
    EXPECT_EQ(repo.error(), NOT_REGISTERED + worktree.native());

    // A cold initialisation for a session folder: the repository is made, then the same refusal.
    const fs::path cold_gitdir = worktree.parent_path().parent_path() / "git-cold";
    const fs::path cold_session = worktree.parent_path() / "session-00000000-0000-4000-8000-000000000000";
    fs::create_directories(cold_session);
    auto cold = open_repo(cold_gitdir, cold_session.native());
    ASSERT_FALSE(cold.ok());
    EXPECT_EQ(cold.error(), NOT_REGISTERED + cold_session.native());
    EXPECT_EQ(must_git({"--git-dir=" + cold_gitdir.native(), "log", "main", "--format=%s"}), "Initial commit");
}

TEST(CheckpointRepo, OpenFailuresCarryLibgit2sText) {
    Workspace ws;
    const fs::path broken = ws.root() / "broken";
    testing_support::write_file(broken / "HEAD", "garbage\n");
    auto repo = open_repo(broken, ws.folder().native());
    ASSERT_FALSE(repo.ok());
    EXPECT_EQ(repo.error().rfind("Failed to open Tolvane repo: ", 0), 0u) << repo.error();

    const fs::path blocker = ws.root() / "file";
    testing_support::write_file(blocker, "x");
    auto under_file = open_repo(blocker / "git", ws.folder().native());
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().rfind("Failed to create gitdir: ", 0), 0u) << under_file.error();
}

TEST(CheckpointRepo, TheIndexLockCountsItsHolderAndIsFreeAgainAfterAThrowingHolder) {
    ASSERT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
    {
        IndexWriteGuard guard = lock_index();
        EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 1u);
        IndexWriteGuard moved(std::move(guard));
        EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 1u);
    }
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);

    auto throwing_holder = std::async(std::launch::async, [] {
        IndexWriteGuard guard = lock_index();
        throw std::runtime_error("walk failed");
    });
    EXPECT_THROW(throwing_holder.get(), std::runtime_error);
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);

    // Another thread gets the lock at once: nothing stays held or marked.
    auto next = std::async(std::launch::async, [] {
        IndexWriteGuard guard = lock_index();
        return tolvane_git::INDEX_WRITES_IN_FLIGHT.load();
    });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(next.get(), 1u);
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
}

TEST(CheckpointRepo, ForkPointsAndWorkBaselines) {
    Workspace ws;
    const fs::path worktree = ws.add_session();
    const std::string fork = ws.main_tip();
    testing_support::write_file(worktree / "a.txt", "a");
    const std::string head = ws.commit_all(worktree, "turn");
    testing_support::write_file(ws.folder() / "elsewhere.txt", "b");
    const std::string unrelated = commit_folder(ws, "unrelated");  // moves main, not an ancestor of head

    auto repo = open_repo(ws.gitdir(), worktree.native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    const git_oid head_id = oid_of(head);
    struct Case {
        std::optional<std::string> fork_point;
        std::optional<std::string> valid;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {head, head},
        {fork, fork},
        {unrelated, std::nullopt},
        {"not-hex", std::nullopt},
        {fork.substr(0, 8), std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = valid_fork_point(repo->get(), head_id, c.fork_point);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got ? std::optional(libgit::hex(**got)) : std::nullopt, c.valid) << c.fork_point.value_or("none");
    }
    const git_oid fallback = oid_of(unrelated);
    auto kept = work_baseline(repo->get(), fork, fallback);
    ASSERT_TRUE(kept.ok() && *kept);
    EXPECT_EQ(libgit::hex(**kept), fork);
    auto fell_back = work_baseline(repo->get(), unrelated.substr(0, 4), fallback);
    ASSERT_TRUE(fell_back.ok() && *fell_back);
    EXPECT_EQ(libgit::hex(**fell_back), unrelated);
    auto none = work_baseline(repo->get(), std::nullopt, std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
}

TEST(CheckpointRepo, SavedBaselines) {
    Workspace ws;
    const fs::path worktree = ws.add_session();
    testing_support::LogCapture log;
    {
        auto repo = open_repo(ws.gitdir(), worktree.native());
        ASSERT_TRUE(repo.ok()) << repo.error();
        auto saved = saved_baseline(repo->get());
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_FALSE(*saved);  // HEAD is the empty "Initial commit"
        EXPECT_EQ(count_containing(log, "saved baseline"), 0u);
    }
    testing_support::write_file(worktree / "a.txt", "a");
    const std::string fork = ws.main_tip();
    ws.commit_all(worktree, "turn");
    testing_support::write_file(ws.folder() / "b.txt", "b");
    const std::string main_now = commit_folder(ws, "Sync folder state");
    {
        auto repo = open_repo(ws.gitdir(), worktree.native());
        ASSERT_TRUE(repo.ok()) << repo.error();
        auto saved = saved_baseline(repo->get());
        ASSERT_TRUE(saved.ok() && *saved);
        EXPECT_EQ(libgit::hex((*saved)->merge_base), fork);
        EXPECT_EQ(libgit::hex(*git_tree_id((*saved)->main_tree.get())), ws.git_dir({"rev-parse", main_now + "^{tree}"}));
    }
    ws.git_dir({"update-ref", "-d", "refs/heads/main"});
    {
        auto repo = open_repo(ws.gitdir(), worktree.native());
        ASSERT_TRUE(repo.ok()) << repo.error();
        auto saved = saved_baseline(repo->get());
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_FALSE(*saved);
        EXPECT_EQ(count_containing(log, "refs/heads/main is missing; the change list has no saved baseline"), 1u);
    }
    ws.git_dir({"update-ref", "refs/heads/main", main_now});
}

TEST(CheckpointRepo, RevisionsTreesShortIdsAndRealBaselines) {
    Workspace ws;
    EXPECT_FALSE(main_has_real_baseline(ws.gitdir()));
    EXPECT_FALSE(main_has_real_baseline(ws.root() / "no-such-gitdir"));
    testing_support::write_file(ws.folder() / "a.txt", "a");
    const std::string tip = commit_folder(ws, "Sync folder state");
    EXPECT_TRUE(main_has_real_baseline(ws.gitdir()));

    auto repo = open_repo(ws.gitdir(), ws.folder().native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    auto head = main_head(repo->get());
    ASSERT_TRUE(head.ok() && *head);
    EXPECT_EQ(libgit::hex((*head)->id), tip);
    auto tree = revparse_tree(repo->get(), tip.substr(0, 8));
    ASSERT_TRUE(tree.ok()) << tree.error();
    EXPECT_EQ(git_tree_entrycount(tree->get()), 1u);

    auto missing = revparse_tree(repo->get(), "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Couldn't resolve nope: ", 0), 0u) << missing.error();
    const std::string blob = ws.git_dir({"rev-parse", tip + ":a.txt"});
    auto not_tree = revparse_tree(repo->get(), blob);
    ASSERT_FALSE(not_tree.ok());
    EXPECT_EQ(not_tree.error().rfind(blob + " doesn't name a tree: ", 0), 0u) << not_tree.error();

    auto short_id = resolve_short_id(repo->get(), tip.substr(0, 8));
    ASSERT_TRUE(short_id.ok()) << short_id.error();
    EXPECT_EQ(libgit::hex(*short_id), tip);
    auto unknown = resolve_short_id(repo->get(), "deadbeef");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Checkpoint 'deadbeef' not found");

    ws.git_dir({"symbolic-ref", "refs/heads/main", "refs/heads/other"});
    auto symbolic = main_head(repo->get());
    ASSERT_TRUE(symbolic.ok()) << symbolic.error();
    EXPECT_FALSE(*symbolic);
    ws.git_dir({"update-ref", "--no-deref", "refs/heads/main", tip});
}

TEST(CheckpointRepo, AnUnbornHeadIsNotOnABranch) {
    Workspace ws;
    ws.git_dir({"symbolic-ref", "HEAD", "refs/heads/unborn"});
    auto repo = open_repo(ws.gitdir(), ws.folder().native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    auto ref = checkpoint_ref(repo->get());
    ASSERT_FALSE(ref.ok());
    EXPECT_EQ(ref.error(), "Repository HEAD is not on a branch");
    ws.git_dir({"symbolic-ref", "HEAD", "refs/heads/main"});
}

// Snapshots rely on libgit2's add-all staging deletions as `git add -A` does.
TEST(CheckpointRepo, Libgit2AddAllStagesDeletions) {
    Workspace ws;
    const fs::path worktree = ws.add_session();
    testing_support::write_file(worktree / "gone.txt", "bye");
    testing_support::write_file(worktree / "dir" / "gone-too.txt", "bye");
    testing_support::write_file(worktree / "kept.txt", "hi");
    ws.commit_all(worktree, "turn");
    fs::remove(worktree / "gone.txt");
    fs::remove_all(worktree / "dir");

    auto repo = open_repo(ws.gitdir(), worktree.native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    git_index* raw = nullptr;
    ASSERT_EQ(git_repository_index(&raw, repo->get()), 0);
    libgit::Index index(raw);
    ASSERT_EQ(git_index_add_all(index.get(), nullptr, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr), 0);
    ASSERT_EQ(git_index_write(index.get()), 0);
    EXPECT_EQ(must_git({"diff", "--cached", "--name-status"}, worktree), "D\tdir/gone-too.txt\nD\tgone.txt");
    EXPECT_EQ(must_git({"status", "--porcelain"}, worktree), "D  dir/gone-too.txt\nD  gone.txt");
}

TEST(CheckpointRepo, HiddenEntriesAreTheSkipWorktreeOnes) {
    git_index_entry entry{};
    EXPECT_FALSE(is_hidden(entry));
    entry.flags_extended = GIT_INDEX_ENTRY_SKIP_WORKTREE;
    EXPECT_TRUE(is_hidden(entry));
    entry.flags_extended = GIT_INDEX_ENTRY_INTENT_TO_ADD;
    EXPECT_FALSE(is_hidden(entry));
}

// A lock file with its time set an hour back, as a run killed in the middle of a write left it.
void leave_old_lock(const fs::path& lock) {
    testing_support::write_file(lock, "");
    const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    const timespec when{std::chrono::system_clock::to_time_t(hour_ago), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
}

TEST(CheckpointRepo, LocksAnEarlierRunLeftAreRemovedAndTheCheckpointIsTakenButANewLockStays) {
    Workspace ws;
    const fs::path worktree = ws.add_session("x-abc123");
    testing_support::write_file(worktree / "a.txt", "changed in the session\n");
    const fs::path own = ws.gitdir() / "worktrees" / worktree.filename();
    ASSERT_TRUE(fs::is_directory(own));
    const std::vector<fs::path> old_locks{ws.gitdir() / "index.lock", own / "index.lock",
                                          ws.gitdir() / "refs/heads/session/x-abc123.lock"};
    for (const auto& lock : old_locks) leave_old_lock(lock);
    const fs::path new_lock = ws.gitdir() / "refs/heads/other.lock";
    testing_support::write_file(new_lock, "");
    testing_support::LogCapture log;

    auto made = create_checkpoint(worktree.native(), ws.gitdir(), {}, "After the crash");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(must_git({"--git-dir", ws.gitdir().native(), "log", "-1", "--format=%s", "session/x-abc123"}),
              "After the crash");
    for (const auto& lock : old_locks) {
        EXPECT_FALSE(fs::exists(lock)) << lock;
        EXPECT_EQ(count_containing(log, lock.native() + "\" left by an earlier run"), 1u) << lock;
    }
    EXPECT_TRUE(fs::exists(new_lock));
}

// An app forked from another (as a test's app is forked from its driver) is a run of its own: the
// locks the process it was forked from left (made after that process started, and after it had
// looked at the repository) are an earlier run's, and its first open takes them away.
TEST(CheckpointRepo, AForkedRunsFirstOpenRemovesTheLocksTheRunBeforeItLeft) {
    Workspace ws;
    const fs::path worktree = ws.add_session("x-abc123");
    testing_support::write_file(worktree / "a.txt", "changed before the kill\n");
    ASSERT_TRUE(create_checkpoint(worktree.native(), ws.gitdir(), {}, "Before the kill").ok());
    testing_support::write_file(worktree / "a.txt", "changed after the kill\n");
    const fs::path own = ws.gitdir() / "worktrees" / worktree.filename();
    const std::vector<fs::path> left{own / "index.lock", ws.gitdir() / "refs/heads/session/x-abc123.lock"};
    for (const auto& lock : left) testing_support::write_file(lock, "");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto made = create_checkpoint(worktree.native(), ws.gitdir(), {}, "After the kill");
        if (!made.ok()) std::fprintf(stderr, "%s\n", made.error().c_str());
        ::_exit(made.ok() && made->checkpoint ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(must_git({"--git-dir", ws.gitdir().native(), "log", "-1", "--format=%s", "session/x-abc123"}),
              "After the kill");
    for (const auto& lock : left) EXPECT_FALSE(fs::exists(lock)) << lock;
}

// A git that an earlier run started outlives that run when it is killed, and still writes through
// the lock it made before this process started: the lock is its, not left.
TEST(CheckpointRepo, AnOldLockAGitStillHoldsOpenStaysAndThatGitFinishes) {
    Workspace ws;
    const fs::path worktree = ws.add_session("x-abc123");
    testing_support::write_file(worktree / "a.txt", "changed in the session\n");
    const fs::path lock = ws.gitdir() / "index.lock";
    // update-index takes the index lock first and holds it open until its input ends.
    const std::string command = "git --git-dir '" + ws.gitdir().native() + "' update-index --index-info";
    FILE* held = ::popen(command.c_str(), "w");
    ASSERT_NE(held, nullptr);
    for (int i = 0; i < 500 && !fs::exists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(lock));
    const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    const timespec when{std::chrono::system_clock::to_time_t(hour_ago), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    testing_support::LogCapture log;

    auto made = create_checkpoint(worktree.native(), ws.gitdir(), {}, "Beside a live git");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(count_containing(log, "left by an earlier run"), 0u);
    EXPECT_EQ(::pclose(held), 0);  // git renames its lock over the index: it fails when the lock is gone
    EXPECT_FALSE(fs::exists(lock));
}

TEST(CheckpointRepo, TheSignatureIsTolvaneDesktopWithTheNoReplyAddress) {
    auto sig = signature();
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_STREQ((*sig)->name, "Tolvane Desktop");
    EXPECT_STREQ((*sig)->email, "noreply@tolvane.invalid");
}

}  // namespace

namespace {

// An object libgit2 could not find is looked for again by hand: one the store holds (loose, in a
// pack with a version 1 or 2 index, in an alternate store) makes the failure a want of descriptors;
// one it lacks, or one only a pack without its pack file would hold, leaves libgit2's failure as
// it is. So does a failure of another kind while the process has room.
TEST(CheckpointRepo, AnObjectLibgit2CouldNotFindIsAShortageOnlyWhenTheStoreHoldsIt) {
    Workspace ws;
    const fs::path worktree = ws.add_session();
    // Each object's id as git gives it, the object committed (so that a repack takes it) or, for
    // the loose one, written alone from outside the work tree.
    auto blob = [&](const std::string& name, const std::string& text, bool commit) {
        const fs::path file = (commit ? worktree : ws.root()) / name;
        testing_support::write_file(file, text);
        std::vector<std::string> hash{"hash-object", file.string()};
        if (!commit) hash.insert(hash.begin() + 1, "-w");
        const std::string id = ws.git_dir(hash);
        if (commit) ws.commit_all(worktree, name);
        return id;
    };
    const std::string v2 = blob("a.txt", "packed, index v2\n", true);
    ws.git_dir({"repack", "-a", "-d", "-q"});
    const std::string v1 = blob("b.txt", "packed, index v1\n", true);
    ws.git_dir({"-c", "pack.indexVersion=1", "repack", "-d", "-q"});
    const std::string loose = blob("c.txt", "loose\n", false);
    // An alternate store holding one object of its own.
    const fs::path other = ws.root() / "other.git";
    must_git({"init", "-q", "--bare", other.string()});
    testing_support::write_file(ws.root() / "d.txt", "in an alternate store\n");
    const std::string alternate =
        must_git({"--git-dir", other.string(), "hash-object", "-w", (ws.root() / "d.txt").string()});
    testing_support::write_file(ws.gitdir() / "objects/info/alternates", "# kept elsewhere\n" + (other / "objects").string() + "\n");
    // A pack file taken away from beside its index: its objects are lost.
    const std::string orphaned = blob("e.txt", "its pack taken away\n", true);
    ws.git_dir({"repack", "-d", "-q"});
    fs::path orphaned_pack;
    for (const auto& entry : fs::directory_iterator(ws.gitdir() / "objects/pack")) {
        if (entry.path().extension() != ".idx") continue;
        const std::string listed = must_git({"verify-pack", "-v", entry.path().string()});
        if (listed.find(orphaned) != std::string::npos) orphaned_pack = fs::path(entry.path()).replace_extension(".pack");
    }
    ASSERT_FALSE(orphaned_pack.empty());
    fs::rename(orphaned_pack, ws.root() / "kept.pack");

    auto repo = open_repo(ws.gitdir(), worktree.native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    auto not_found = [](const std::string& hex) {
        return "object not found - no match for id (" + hex + "); class=Odb (9); code=NotFound (-3)";
    };
    const struct {
        std::string what;
        std::string failure;
        bool shortage;
    } cases[] = {
        {"in a pack, index v2", not_found(v2), true},
        {"in a pack, index v1", not_found(v1), true},
        {"loose", not_found(loose), true},
        {"in an alternate store", not_found(alternate), true},
        {"in no store", not_found(std::string(40, '7')), false},
        {"only in a pack without its pack file", not_found(orphaned), false},
        {"another failure, with room", "failed to parse tree: invalid mode; class=Tree (14)", false},
        {"the system's text", "could not open '/x': " + std::string(std::strerror(EMFILE)) + "; class=Os (2)", true},
    };
    for (const auto& c : cases) {
        const auto shortage = for_want_of_descriptors(repo->get(), c.failure);
        EXPECT_EQ(shortage.has_value(), c.shortage) << c.what;
        if (shortage) {
            EXPECT_TRUE(testing_support::names_the_shortage(*shortage)) << c.what << ": " << *shortage;
        }
    }
    fs::rename(ws.root() / "kept.pack", orphaned_pack);
    fs::remove(ws.gitdir() / "objects/info/alternates");
}

}  // namespace

namespace {

// The look by hand answers as libgit2 reads the store, never more widely or narrowly: an object a
// freshly opened libgit2 finds is a shortage when it could not be found, and one it cannot find is
// none. Each case lays out a store its own way and puts the object where that layout says.
TEST(CheckpointRepo, TheLookByHandFindsWhatLibgit2FindsAndNothingElse) {
    struct Layout {
        const char* what;
        // Writes the object (a blob in `worktree`'s repository or an alternate beside it) and
        // returns its id.
        std::function<std::string(Workspace&, const fs::path& worktree)> lay;
    };
    auto in_other_store = [](Workspace& ws, const std::string& name) {
        const fs::path other = ws.root() / name;
        must_git({"init", "-q", "--bare", other.string()});
        testing_support::write_file(ws.root() / (name + ".txt"), "kept in " + name + "\n");
        const std::string id = must_git({"--git-dir", other.string(), "hash-object", "-w", (ws.root() / (name + ".txt")).string()});
        return std::pair<fs::path, std::string>(other / "objects", id);
    };
    const Layout layouts[] = {
        // libgit2 reads the list of alternates as a C string: nothing after a NUL byte counts.
        {"an alternate listed after a NUL byte",
         [&](Workspace& ws, const fs::path&) {
             const auto [objects, id] = in_other_store(ws, "after-nul.git");
             testing_support::write_file(ws.gitdir() / "objects/info/alternates",
                                         std::string("# first\n\0\n", 10) + objects.string() + "\n");
             return id;
         }},
        {"an alternate listed before a NUL byte",
         [&](Workspace& ws, const fs::path&) {
             const auto [objects, id] = in_other_store(ws, "before-nul.git");
             testing_support::write_file(ws.gitdir() / "objects/info/alternates",
                                         objects.string() + "\n" + std::string("\0# rest\n", 8));
             return id;
         }},
        // libgit2 reads the whole list, however long.
        {"an alternate listed after two megabytes of comment",
         [&](Workspace& ws, const fs::path&) {
             const auto [objects, id] = in_other_store(ws, "after-comment.git");
             testing_support::write_file(ws.gitdir() / "objects/info/alternates",
                                         "#" + std::string(2 << 20, 'c') + "\n" + objects.string() + "\n");
             return id;
         }},
        // libgit2 takes every name ending in ".idx", a hidden one too.
        {"a pack whose name is only its ending",
         [&](Workspace& ws, const fs::path& worktree) {
             testing_support::write_file(worktree / "hidden.txt", "in a pack named .pack\n");
             const std::string id = ws.git_dir({"hash-object", (worktree / "hidden.txt").string()});
             ws.commit_all(worktree, "hidden");
             ws.git_dir({"repack", "-a", "-d", "-q"});
             const fs::path packs = ws.gitdir() / "objects/pack";
             for (const auto& entry : fs::directory_iterator(packs)) {
                 const auto ext = entry.path().extension();
                 if (ext == ".idx" || ext == ".pack") fs::rename(entry.path(), packs / ext);
             }
             return id;
         }},
    };
    for (const auto& layout : layouts) {
        Workspace ws;
        const fs::path worktree = ws.add_session();
        const std::string hex = layout.lay(ws, worktree);
        git_oid id{};
        ASSERT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << layout.what << ": " << hex;
        auto repo = open_repo(ws.gitdir(), worktree.native());
        ASSERT_TRUE(repo.ok()) << layout.what << ": " << repo.error();
        git_object* raw = nullptr;
        const bool found = git_object_lookup(&raw, repo->get(), &id, GIT_OBJECT_ANY) == 0;
        git_object_free(raw);
        const std::string failure = "object not found - no match for id (" + hex + "); class=Odb (9); code=NotFound (-3)";
        const auto shortage = for_want_of_descriptors(repo->get(), failure);
        EXPECT_EQ(shortage.has_value(), found) << layout.what << (shortage ? ": " + *shortage : std::string());
    }
}

}  // namespace

namespace {

// The bytes this process has read so far, as the kernel counts them.
std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// A pack index is searched as libgit2 searches one, a few names read where it halves the range:
// one that claims tens of millions of objects (here a sparse file of about a gigabyte, of the size
// its count asks) costs a few kilobytes to look through, not its whole length in memory, however
// many threads look at once.
TEST(CheckpointRepo, TheLookByHandReadsAHugePackIndexOnlyWhereItSearches) {
    Workspace ws;
    const fs::path worktree = ws.add_session();
    constexpr std::uint32_t COUNT = 38'000'000;
    const std::uint64_t size = 8 + 1024 + std::uint64_t{COUNT} * (20 + 4 + 4) + 40;
    std::string head("\377tOc\0\0\0\2", 8);
    for (int i = 0; i < 256; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>((COUNT >> shift) & 0xff));
    }
    const fs::path index = ws.gitdir() / "objects/pack/pack-huge.idx";
    testing_support::write_file(index, head);
    fs::resize_file(index, size);
    auto repo = open_repo(ws.gitdir(), worktree.native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    const std::string failure =
        "object not found - no match for id (" + std::string(40, '7') + "); class=Odb (9); code=NotFound (-3)";

    const std::uint64_t before = bytes_read_so_far();
    ASSERT_GT(before, 0u);
    std::vector<std::future<bool>> asked;
    for (int i = 0; i < 4; ++i)
        asked.push_back(std::async(std::launch::async, [&] { return for_want_of_descriptors(repo->get(), failure).has_value(); }));
    for (auto& answer : asked) EXPECT_FALSE(answer.get());
    EXPECT_LT(bytes_read_so_far() - before, std::uint64_t{16} << 20);
    fs::remove(index);
}

}  // namespace

namespace {

// A checkpoint is asked for by the short id its row shows, and libgit2's failure to resolve one
// ("revspec '<id>' not found") names no object: the look by hand takes the id from it all the same,
// so that a commit libgit2 could not open for want of descriptors is not answered as a checkpoint
// not found once another thread has freed them. A short id the store lacks stays libgit2's failure.
TEST(CheckpointRepo, AShortIdLibgit2CouldNotResolveIsAShortageOnlyWhenTheStoreHoldsIt) {
    Workspace ws;
    const fs::path worktree = ws.add_session();
    testing_support::write_file(worktree / "packed.txt", "packed\n");
    const std::string packed = ws.commit_all(worktree, "packed");
    ws.git_dir({"repack", "-a", "-d", "-q"});
    testing_support::write_file(worktree / "loose.txt", "loose\n");
    const std::string loose = ws.commit_all(worktree, "loose");
    ASSERT_TRUE(fs::exists(ws.gitdir() / "objects" / loose.substr(0, 2) / loose.substr(2))) << loose;
    auto repo = open_repo(ws.gitdir(), worktree.native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    // libgit2's own text for a short id it cannot resolve, taken from one no object starts with.
    const std::string absent = "0123456";
    ASSERT_NE(packed.rfind(absent, 0), 0u);
    ASSERT_NE(loose.rfind(absent, 0), 0u);
    git_object* raw = nullptr;
    ASSERT_EQ(git_revparse_single(&raw, repo->get(), absent.c_str()), GIT_ENOTFOUND);
    const git_error* last = git_error_last();
    ASSERT_NE(last, nullptr);
    const std::string text = last->message;
    ASSERT_NE(text.find(absent), std::string::npos) << text;
    auto failure_for = [&](const std::string& id) {
        std::string failure = text;
        failure.replace(failure.find(absent), absent.size(), id);
        return failure + "; class=Reference (4); code=NotFound (-3)";
    };
    const struct {
        std::string id;
        bool shortage;
    } cases[] = {
        {packed.substr(0, 7), true}, {packed.substr(0, 12), true}, {packed, true},   {loose.substr(0, 7), true},
        {loose, true},               {absent, false},              {"main", false}, {packed.substr(0, 7) + "x", false},
    };
    for (const auto& c : cases) {
        const auto shortage = for_want_of_descriptors(repo->get(), failure_for(c.id));
        EXPECT_EQ(shortage.has_value(), c.shortage) << failure_for(c.id);
        if (shortage) {
            EXPECT_TRUE(testing_support::names_the_shortage(*shortage)) << *shortage;
        }
    }
}

}  // namespace
