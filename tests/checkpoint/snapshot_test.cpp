// The whole-tree snapshot: what enters the tree (edits, new and deleted files, the size limit,
// nested repositories as plain files, kept skip-worktree entries, unreadable files left out), and
// how it ends (budget, cancellation, a vanished work tree, an exception inside the walk).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "analytics/analytics.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/fixture.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "tolvane_git/runner.h"
#include "process/process.h"
#include "support/analytics_recorder.h"
#include "support/fifo_writer.h"
#include "support/limited_child.h"
#include "support/as_nobody.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::write_file;

using Strings = std::vector<std::string>;

// Puts the walk hook back to its default when the test ends, whatever happened.
struct WalkHook {
    explicit WalkHook(std::function<void(std::string_view)> body) { on_walk_path.set(std::move(body)); }
    ~WalkHook() { on_walk_path.reset(); }
};

class SnapshotColdWalk : public ::testing::Test {
protected:
    void SetUp() override {
        worktree = ws.add_session();
        write_file(worktree / "keep.txt", "keep\n");
        write_file(worktree / "edit.txt", "old\n");
        write_file(worktree / "gone.txt", "gone\n");
        write_file(worktree / "dir" / "inner.txt", "inner\n");
        ws.commit_all(worktree, "base");
    }
    std::string session_git(const Strings& args) { return must_git(args, worktree); }

    checkpoint_fixture::Workspace ws;
    fs::path worktree;
};

TEST_F(SnapshotColdWalk, StagesEditsNewDeletedFilesAndLinksAsGitWouldAndRepeatsTheTreeWhenNothingChanged) {
    write_file(worktree / "edit.txt", "new\n");
    write_file(worktree / "new.txt", "fresh\n");
    fs::remove(worktree / "gone.txt");
    fs::create_symlink("keep.txt", worktree / "link");
    auto repo = open_worktree(worktree);

    const std::string tree = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"dir/inner.txt", "edit.txt", "keep.txt", "link", "new.txt"}));
    // The index was written: git sees nothing unstaged or untracked, and the same tree.
    EXPECT_EQ(session_git({"status", "--porcelain"}), "M  edit.txt\nD  gone.txt\nA  link\nA  new.txt");
    EXPECT_EQ(session_git({"write-tree"}), tree);
    EXPECT_EQ(session_git({"ls-files", "-s", "link"}).substr(0, 6), "120000");
    EXPECT_EQ(session_git({"cat-file", "-p", tree + ":edit.txt"}), "new");

    // Nothing changed since: libgit2 offers nothing and the tree is the same.
    std::vector<std::string> offered;
    WalkHook hook([&](std::string_view p) { offered.emplace_back(p); });
    EXPECT_EQ(tree_of(snapshot_tree(repo.get())), tree);
    EXPECT_TRUE(offered.empty());
    auto as_tree = worktree_snapshot(repo.get());
    ASSERT_TRUE(as_tree.ok()) << as_tree.error();
    ASSERT_TRUE(as_tree->has_value());
    EXPECT_EQ(libgit::hex(*git_tree_id(as_tree->value().get())), tree);
}

TEST_F(SnapshotColdWalk, FilesOfTenMebibytesOrMoreAreLeftOutAndTheirEntriesRemoved) {
    sparse_file(worktree / "at-limit.bin", MAX_SNAPSHOT_FILE_BYTES);
    sparse_file(worktree / "below.bin", MAX_SNAPSHOT_FILE_BYTES - 1);
    sparse_file(worktree / "edit.txt", MAX_SNAPSHOT_FILE_BYTES + 5);  // a tracked file that grew
    auto repo = open_worktree(worktree);

    const std::string tree = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"below.bin", "dir/inner.txt", "gone.txt", "keep.txt"}));
    EXPECT_EQ(session_git({"cat-file", "-s", tree + ":below.bin"}), std::to_string(MAX_SNAPSHOT_FILE_BYTES - 1));
    EXPECT_EQ(session_git({"ls-files", "edit.txt", "at-limit.bin"}), "");
}

TEST_F(SnapshotColdWalk, NestedRepositoriesEnterAsPlainFilesWithoutTheirGitFolders) {
    // A nested repository with a `.git` folder, with its own commit, ignore file and junk.
    const fs::path inner = worktree / "vendor" / "lib";
    write_file(inner / "src" / "a.c", "int a;\n");
    write_file(inner / ".gitignore", "*.o\n");
    write_file(inner / "skip.o", "object\n");
    write_file(inner / ".DS_Store", "junk\n");
    must_git({"init", "-q"}, inner);
    must_git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "add", "-A"}, inner);
    must_git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "inner"}, inner);
    sparse_file(inner / "big.bin", MAX_SNAPSHOT_FILE_BYTES);
    // One whose `.git` is a file pointing elsewhere (as a worktree or submodule has).
    const fs::path linked = worktree / "linked";
    write_file(linked / "b.txt", "b\n");
    write_file(linked / ".git", "gitdir: /nowhere/modules/linked\n");
    // A `.git` file with other text makes no repository.
    write_file(worktree / "odd" / "c.txt", "c\n");
    write_file(worktree / "odd" / ".git", "not a pointer\n");
    auto repo = open_worktree(worktree);

    LogCapture logs;
    const std::string tree = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree),
              (Strings{"dir/inner.txt", "edit.txt", "gone.txt", "keep.txt", "linked/b.txt", "odd/c.txt",
                       "vendor/lib/.gitignore", "vendor/lib/src/a.c"}));
    // Plain blobs, no submodule links.
    EXPECT_EQ(session_git({"ls-tree", tree, "vendor/lib"}).substr(0, 6), "040000");
    EXPECT_EQ(session_git({"ls-tree", tree, "linked"}).substr(0, 6), "040000");
    EXPECT_EQ(find_nested_git_prefixes(worktree, never_cancelled()), (Strings{"linked", "vendor/lib"}))
        << "the order is the walk's; sort if this ever differs";
}

// A file of a nested repository the user removed (renamed away, or turned into a folder) leaves the
// tree as any other file does: kept, the snapshot would hold a file the folder no longer has, and a
// restore to it, or a session made from it, would bring the file back.
TEST_F(SnapshotColdWalk, ANestedFileDeletedLaterLeavesTheTreeWhileNewNestedFilesAreAdded) {
    const fs::path inner = worktree / "nested";
    write_file(inner / "one.txt", "1\n");
    write_file(inner / "was-a-file", "f\n");
    write_file(inner / "sub" / "below.txt", "b\n");
    write_file(inner / "ignored.log", "kept as it was\n");
    write_file(inner / "now-a-link", "l\n");
    fs::create_directories(inner / ".git");
    auto repo = open_worktree(worktree);
    ASSERT_FALSE(tree_of(snapshot_tree(repo.get())).empty());
    // A link inside a nested repository is never recorded: the file it replaced leaves too.
    fs::remove(inner / "now-a-link");
    fs::create_symlink("two.txt", inner / "now-a-link");
    fs::remove(inner / "one.txt");
    fs::remove(inner / "was-a-file");
    write_file(inner / "was-a-file" / "now.txt", "n\n");
    fs::remove_all(inner / "sub");
    write_file(inner / "sub", "a file where the folder was\n");
    write_file(inner / "two.txt", "2\n");
    // A file the nested repository's own rules now ignore stands still: its entry stays as it was.
    write_file(inner / ".gitignore", "*.log\n");
    const std::string tree = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree),
              (Strings{"dir/inner.txt", "edit.txt", "gone.txt", "keep.txt", "nested/.gitignore", "nested/ignored.log",
                       "nested/sub", "nested/two.txt", "nested/was-a-file/now.txt"}));
}

TEST_F(SnapshotColdWalk, HiddenEntriesSurviveUnlessSomethingNowStandsAtTheirPath) {
    write_file(worktree / "sparse" / "h1.txt", "h1\n");
    write_file(worktree / "h2", "h2\n");
    ws.commit_all(worktree, "more");
    const std::string h1 = session_git({"rev-parse", "HEAD:sparse/h1.txt"});
    session_git({"update-index", "--skip-worktree", "sparse/h1.txt", "h2"});
    fs::remove_all(worktree / "sparse");
    fs::remove(worktree / "h2");
    write_file(worktree / "h2" / "now-a-folder.txt", "f\n");
    auto repo = open_worktree(worktree);

    const std::string tree = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"dir/inner.txt", "edit.txt", "gone.txt", "h2/now-a-folder.txt",
                                                      "keep.txt", "sparse/h1.txt"}));
    EXPECT_EQ(session_git({"rev-parse", tree + ":sparse/h1.txt"}), h1);
    // Still hidden in the index written to disk.
    EXPECT_EQ(session_git({"ls-files", "-v", "sparse/h1.txt"}), "S sparse/h1.txt");
}

TEST_F(SnapshotColdWalk, OverBudgetAtTheEntryPastTheLimitLeavesTheIndexFileAlone) {
    for (int i = 0; i < 8; ++i) write_file(worktree / ("n" + std::to_string(i)), std::to_string(i));
    const fs::path index_file = session_git({"rev-parse", "--git-path", "index"});
    const std::string before = read_file(worktree / index_file);
    ASSERT_FALSE(before.empty());
    auto repo = open_worktree(worktree);

    LogCapture logs;
    auto outcome = snapshot_with(repo.get(), SnapshotBudget{5, std::nullopt});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->kind, SnapshotOutcome::Kind::over_budget);
    EXPECT_TRUE(logs.contains("budget exceeded after 6 files in ")) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(read_file(worktree / index_file), before);
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
    // Exactly at the limit it fits; the handle's index was not left half-staged in between.
    EXPECT_FALSE(tree_of(snapshot_with(repo.get(), SnapshotBudget{8, std::nullopt})).empty());
    EXPECT_EQ(session_git({"status", "--porcelain", "--untracked-files=all"}).find("??"), std::string::npos);
}

TEST_F(SnapshotColdWalk, CancellationEndsTheWalkWithoutWritingTheIndex) {
    write_file(worktree / "new.txt", "x");
    auto repo = open_worktree(worktree);
    const fs::path index_file = worktree / session_git({"rev-parse", "--git-path", "index"});
    const std::string before = read_file(index_file);

    CancelFlag cancel{false};
    {
        WalkHook hook([&](std::string_view) { cancel = true; });
        auto outcome = snapshot_cold(repo.get(), DEFAULT_SNAPSHOT_BUDGET, cancel, {});
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome->kind, SnapshotOutcome::Kind::cancelled);
    }
    EXPECT_EQ(read_file(index_file), before);

    // Set before the call: a timed budget takes the lock and stops after the pre-scan...
    auto timed = snapshot_cold(repo.get(), DEFAULT_SNAPSHOT_BUDGET, cancel, {});
    ASSERT_TRUE(timed.ok());
    EXPECT_EQ(timed->kind, SnapshotOutcome::Kind::cancelled);
    // ...while an unlimited one stops before it, so a held lock does not stop it.
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
        auto guard = lock_index();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto unlimited = std::async(std::launch::async, [&] { return snapshot_cold(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, cancel, {}); });
    const bool finished = unlimited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(finished) << "the unlimited cancelled snapshot waited for the index lock";
    auto result = unlimited.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->kind, SnapshotOutcome::Kind::cancelled);
    EXPECT_EQ(read_file(index_file), before);
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
}

TEST_F(SnapshotColdWalk, AWorkTreeThatVanishesMidWalkGivesTheMarkerAndNoTelemetry) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    write_file(worktree / "a-new.txt", "x");
    write_file(worktree / "b-new.txt", "y");
    auto repo = open_worktree(worktree);
    const fs::path moved = worktree.string() + "-moved";
    // The work tree leaves at the first offered path (and comes back for the next run).
    bool gone = false;
    WalkHook hook([&](std::string_view) {
        if (!gone) fs::rename(worktree, moved);
        gone = true;
    });
    auto outcome = snapshot_tree(repo.get());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().rfind(std::string(PATH_VANISHED) + ": ", 0), 0u) << outcome.error();
    EXPECT_TRUE(recorder.named("workspace_fs_error").empty());

    fs::rename(moved, worktree);
    gone = false;
    auto none = worktree_snapshot(repo.get());
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());
    fs::rename(moved, worktree);
}

// Only a path of the work tree that the system did not find vanished: an object of the store
// libgit2 could not find (a pack it lacked a descriptor to open, or damage) and a folder it could
// not open for want of descriptors were once taken for a vanished work tree, and a checkpoint was
// skipped, or the change status answered "nothing to save", with "OK".
TEST(SnapshotFailures, OnlyAPathOfTheWorkTreeNotFoundCountsAsVanished) {
    const std::string shortage = std::strerror(EMFILE);
    const struct {
        int code;
        int klass;
        std::string message;
        bool vanished;
    } cases[] = {
        {GIT_ENOTFOUND, GIT_ERROR_OS, "could not find '/w/gone.txt' to stat: No such file or directory", true},
        {GIT_ENOTFOUND, GIT_ERROR_OS, "failed to open directory '/w/': No such file or directory", true},
        {GIT_ENOTFOUND, GIT_ERROR_OS, "failed to open directory '/w/': " + shortage, false},
        {GIT_ENOTFOUND, GIT_ERROR_ODB, "object not found - no match for id (0123456789abcdef0123456789abcdef01234567)", false},
        {GIT_ERROR, GIT_ERROR_OS, "could not open '/w/a.txt': " + shortage, false},
    };
    const testing_support::TempDir worktree;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        libgit::Error error;
        error.code = c.code;
        error.klass = c.klass;
        error.message = c.message;
        const std::string text = log_snapshot_git_err("add_all", worktree.path(), error);
        EXPECT_EQ(text.find(PATH_VANISHED) != std::string::npos, c.vanished) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// Editor swap files and build output come and go while a folder is walked: a path that is gone or
// of another kind when libgit2 comes to stage it is a change the tree shows, never a failure.
TEST_F(SnapshotColdWalk, APathThatVanishesOrChangesKindMidWalkIsAChange) {
    struct MidWalkCase {
        const char* name;
        const char* offered;                      // the path whose offer sets it off
        std::function<void(const fs::path&)> do_it;  // what happens to the work tree then
        Strings paths;                            // the tree's paths afterwards
    };
    const Strings built{"build/a.o", "build/b.o"};
    const auto with_built = [&](Strings rest) {
        rest.insert(rest.begin(), built.begin(), built.end());
        return rest;
    };
    const MidWalkCase cases[] = {
        {"a new file removed", "new.swp", [](const fs::path& w) { fs::remove(w / "new.swp"); },
         with_built({"dir/inner.txt", "edit.txt", "gone.txt", "keep.txt"})},
        {"an edited tracked file removed", "edit.txt", [](const fs::path& w) { fs::remove(w / "edit.txt"); },
         with_built({"dir/inner.txt", "gone.txt", "keep.txt", "new.swp"})},
        {"a new folder removed whole", "build/a.o", [](const fs::path& w) { fs::remove_all(w / "build"); },
         {"dir/inner.txt", "edit.txt", "gone.txt", "keep.txt", "new.swp"}},
        {"an edited file turned into a folder", "edit.txt",
         [](const fs::path& w) {
             fs::remove(w / "edit.txt");
             write_file(w / "edit.txt" / "now.txt", "a folder now\n");
         },
         with_built({"dir/inner.txt", "gone.txt", "keep.txt", "new.swp"})},
        {"a new file turned into a FIFO", "new.swp",
         [](const fs::path& w) {
             fs::remove(w / "new.swp");
             ASSERT_EQ(::mkfifo((w / "new.swp").c_str(), 0644), 0);
         },
         with_built({"dir/inner.txt", "edit.txt", "gone.txt", "keep.txt"})},
    };
    for (const MidWalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Strings& args : {Strings{"clean", "-q", "-f", "-d"}, Strings{"reset", "-q", "--hard"},
                                    Strings{"clean", "-q", "-f", "-d"}})
            session_git(args);
        write_file(worktree / "edit.txt", "changed\n");
        write_file(worktree / "new.swp", "swap\n");
        write_file(worktree / "build" / "a.o", "object\n");
        write_file(worktree / "build" / "b.o", "object\n");
        auto repo = open_worktree(worktree);
        bool done = false;
        WalkHook hook([&](std::string_view path) {
            if (done || path != c.offered) return;
            done = true;
            c.do_it(worktree);
        });
        auto outcome = snapshot_tree(repo.get());
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_TRUE(done) << "the walk never offered " << c.offered;
        EXPECT_EQ(tree_paths(ws.gitdir(), tree_of(outcome)), c.paths);
    }
}

// libgit2's comparison hashes a file whose status differs from its entry's with the size its walk
// read. A file removed or grown after that read, before its hash (a user's edit, a log written to),
// is an edit made while the snapshot ran: the removal is a deletion, the grown file is read whole,
// on both roads through the comparison. A file that cannot be read stays left out, as before.
TEST_F(SnapshotColdWalk, AFileRemovedOrGrownBeforeTheComparisonHashesItIsAnEditNotAFailure) {
    struct HashCase {
        const char* name;
        std::function<void(const fs::path&)> do_it;  // what happens to edit.txt before its hash
        Strings paths;                               // the tree's paths afterwards
    };
    const HashCase cases[] = {
        {"removed", [](const fs::path& file) { fs::remove(file); }, {"dir/inner.txt", "gone.txt", "keep.txt"}},
        {"grown",
         [](const fs::path& file) {
             std::string more(20000, 'g');
             std::ofstream(file, std::ios::app) << more << "\n";
         },
         {"dir/inner.txt", "edit.txt", "gone.txt", "keep.txt"}},
    };
    for (const SnapshotScope& scope : {SnapshotScope{}, SnapshotScope{SnapshotScope::Kind::reconcile, {}}}) {
        for (const HashCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (scope.kind == SnapshotScope::Kind::cold ? ", cold" : ", reconcile"));
            for (const Strings& args : {Strings{"reset", "-q", "--hard"}, Strings{"clean", "-q", "-f", "-d"}})
                session_git(args);
            // The same size and a later time: only the file's bytes can tell libgit2 whether it changed.
            write_file(worktree / "edit.txt", "new\n");
            fs::last_write_time(worktree / "edit.txt", fs::last_write_time(worktree / "edit.txt") + std::chrono::seconds(5));
            auto repo = open_worktree(worktree);
            bool done = false;
            testing_support::HookOverride<void(std::string_view)> edit(on_compare_path, [&](std::string_view path) {
                if (done || path != "edit.txt") return;
                done = true;
                c.do_it(worktree / "edit.txt");
            });
            const CancelFlag never{false};
            auto outcome = snapshot_tree_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, scope, never, Progress{});
            EXPECT_TRUE(done) << "the comparison never came to edit.txt";
            EXPECT_TRUE(outcome.ok()) << outcome.error();
            if (!outcome.ok()) continue;
            const std::string tree = tree_of(outcome);
            EXPECT_EQ(tree_paths(ws.gitdir(), tree), c.paths);
            if (std::find(c.paths.begin(), c.paths.end(), "edit.txt") != c.paths.end()) {
                const std::string now = read_file(worktree / "edit.txt");  // git's output lacks the last newline
                EXPECT_EQ(session_git({"cat-file", "-p", tree + ":edit.txt"}), now.substr(0, now.size() - 1));
            }
        }
    }
}

// The same for a link: libgit2 reads a link whose status differs from its entry's, and one removed
// or moved away meanwhile fails that read with its raw "could not find '<path>' to stat" under no
// code of its own, not the file's "not found". It is an edit made while the snapshot ran: the link
// is gone, and at its new name it is a new link.
TEST_F(SnapshotColdWalk, ALinkRemovedOrMovedBeforeTheComparisonReadsItIsAnEditNotAFailure) {
    struct LinkCase {
        const char* name;
        std::function<void(const fs::path&)> do_it;  // what happens to the link before it is read
        Strings paths;                               // the tree's paths afterwards
    };
    const LinkCase cases[] = {
        {"removed", [](const fs::path& link) { fs::remove(link); }, {"dir/inner.txt", "edit.txt", "gone.txt", "keep.txt"}},
        {"moved", [](const fs::path& link) { fs::rename(link, link.parent_path() / "dir" / "moved"); },
         {"dir/inner.txt", "dir/moved", "edit.txt", "gone.txt", "keep.txt"}},
    };
    for (const SnapshotScope& scope : {SnapshotScope{}, SnapshotScope{SnapshotScope::Kind::reconcile, {}}}) {
        for (const LinkCase& c : cases) {
            {
                SCOPED_TRACE(std::string(c.name) + (scope.kind == SnapshotScope::Kind::cold ? ", cold" : ", reconcile"));
                for (const Strings& args : {Strings{"reset", "-q", "--hard"}, Strings{"clean", "-q", "-f", "-d"}})
                    session_git(args);
                fs::create_symlink("keep.txt", worktree / "link");
                session_git({"add", "link"});
                // The same link made anew (another inode, later times): only reading it can tell
                // libgit2 it did not change.
                fs::create_symlink("keep.txt", worktree / "link.new");
                fs::rename(worktree / "link.new", worktree / "link");
                auto repo = open_worktree(worktree);
                bool done = false;
                testing_support::HookOverride<void(std::string_view)> edit(on_compare_path, [&](std::string_view path) {
                    if (done || path != "link") return;
                    done = true;
                    c.do_it(worktree / "link");
                });
                const CancelFlag never{false};
                auto outcome = snapshot_tree_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, scope, never, Progress{});
                EXPECT_TRUE(done) << "the comparison never came to the link";
                EXPECT_TRUE(outcome.ok()) << outcome.error();
                if (!outcome.ok()) continue;
                EXPECT_EQ(tree_paths(ws.gitdir(), tree_of(outcome)), c.paths);
            }
        }
    }
}

TEST_F(SnapshotColdWalk, AnExceptionInsideTheWalkPropagatesAndReleasesTheIndexLock) {
    write_file(worktree / "new.txt", "x");
    auto repo = open_worktree(worktree);
    {
        WalkHook hook([](std::string_view) { throw std::runtime_error("walk hook failed"); });
        EXPECT_THROW(
            {
                try {
                    (void)snapshot_tree(repo.get());
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "walk hook failed");
                    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
                    throw;
                }
            },
            std::runtime_error);
    }
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
    const std::string tree = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"dir/inner.txt", "edit.txt", "gone.txt", "keep.txt", "new.txt"}));
}

TEST_F(SnapshotColdWalk, ANestedRepositorySwappedForALinkMidWalkIsNotReadThroughTheLink) {
    const fs::path outside = ws.root() / "outside";
    write_file(outside / "secret.txt", "outside\n");
    write_file(worktree / "sub" / "own.txt", "own\n");
    fs::create_directories(worktree / "sub" / ".git");
    write_file(worktree / "new.txt", "new\n");  // something for libgit2 to offer before "sub/"
    auto repo = open_worktree(worktree);
    // After the pre-scan found "sub", and before its files are added, it becomes a link out.
    bool swapped = false;
    WalkHook hook([&](std::string_view) {
        if (swapped) return;
        swapped = true;
        fs::rename(worktree / "sub", ws.root() / "moved-sub");
        fs::create_symlink(outside, worktree / "sub");
    });

    LogCapture logs;
    const std::string tree = tree_of(snapshot_tree(repo.get()));
    ASSERT_TRUE(swapped);
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"dir/inner.txt", "edit.txt", "gone.txt", "keep.txt", "new.txt"}));
    EXPECT_TRUE(logs.contains("checkpoint snapshot left alone the nested repository \"sub\": a folder on it is a link"))
        << ::testing::PrintToString(logs.messages());
}

// The pre-scan runs under the index lock: a pipe among the ignore files must not hold it, and a
// huge `.git` file is read only as far as its first line.
TEST_F(SnapshotColdWalk, ThePreScanNeverWaitsOnAPipeNorReadsAGitFileWhole) {
    fs::create_directories(worktree / "vendor" / "lib" / ".git");
    {
        testing_support::FifoWriter pipe(worktree / ".ignore", "vendor\n");
        ASSERT_TRUE(pipe.made());
        EXPECT_EQ(find_nested_git_prefixes(worktree, never_cancelled()), (Strings{"vendor/lib"}));
    }
    fs::remove(worktree / ".ignore");

    // 1.5 GB without blocks: a pointer on its first line, and nothing but zero bytes.
    write_file(worktree / "pointer" / ".git", "gitdir: ../elsewhere\n");
    fs::resize_file(worktree / "pointer" / ".git", 1'500'000'000);
    sparse_file(worktree / "plain" / ".git", 1'500'000'000);
    write_file(worktree / "plain" / "p.txt", "p\n");
    const std::string problem = testing_support::run_with_memory_cap([&]() -> std::string {
        auto found = find_nested_git_prefixes(worktree, never_cancelled());
        std::sort(found.begin(), found.end());
        if (found != Strings{"pointer", "vendor/lib"}) return "found " + ::testing::PrintToString(found);
        return "";
    });
    EXPECT_EQ(problem, "");
}

TEST(SnapshotUsersFolder, TheUsersFolderIsSnapshottedThroughTheBareRepositoryAndBareHandlesAreRefused) {
    checkpoint_fixture::Workspace ws;
    write_file(ws.folder() / "readme.md", "hi\n");
    write_file(ws.folder() / ".hidden" / "x", "x\n");
    write_file(ws.folder() / ".DS_Store", "junk\n");  // the managed excludes keep junk out
    auto repo = open_folder(ws.gitdir(), ws.folder());
    const std::string tree = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{".hidden/x", "readme.md"}));

    libgit::init();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open_bare(&raw, ws.gitdir().c_str()), 0);
    libgit::Repository bare(raw);
    for (const SnapshotScope& scope : {SnapshotScope{}, paths_scope({"a"}), reconcile_scope()}) {
        auto refused = snapshot_with(bare.get(), DEFAULT_SNAPSHOT_BUDGET, scope);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "Bare repository not supported");
    }
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
}

// Junk names are junk on any folder, a file or a link alike: OS metadata, and the name a FUSE file
// system keeps a removed file under while it is open, even where the user made one so named.
TEST(SnapshotUsersFolder, JunkNamedFilesAndLinksAreLeftOutOnEveryRoad) {
    const Strings junk{".DS_Store", "src/.fuse_hidden0000000100000001", "src/.fuse_hidden_link", "docs/._notes.md"};
    for (const SnapshotScope& scope : {SnapshotScope{}, reconcile_scope(), paths_scope(junk)}) {
        SCOPED_TRACE(scope.kind == SnapshotScope::Kind::cold ? "whole walk"
                     : scope.kind == SnapshotScope::Kind::reconcile ? "reconcile" : "listed paths");
        checkpoint_fixture::Workspace ws;
        write_file(ws.folder() / "src" / "main.c", "int main;\n");
        write_file(ws.folder() / ".DS_Store", "junk\n");
        write_file(ws.folder() / "src" / ".fuse_hidden0000000100000001", "held open\n");
        fs::create_symlink("main.c", ws.folder() / "src" / ".fuse_hidden_link");
        write_file(ws.folder() / "docs" / "._notes.md", "resource fork\n");
        auto repo = open_folder(ws.gitdir(), ws.folder());
        const std::string first = tree_of(snapshot_tree(repo.get()));
        EXPECT_EQ(tree_paths(ws.gitdir(), first), (Strings{"src/main.c"}));
        write_file(ws.folder() / "src" / ".fuse_hidden0000000100000001", "held open, and written\n");
        const std::string tree = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, scope));
        EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"src/main.c"}));
    }
}

// The unreadable cases run as "nobody" (CI runs as root, whom mode 000 does not stop).
constexpr const char* UNREADABLE_CHILD = "TOLVANE_SNAPSHOT_UNREADABLE_CHILD";

// A fresh repository whose work tree is `folder` (null, with a test failure, when none could be made).
libgit::Repository repository_in(const fs::path& folder) {
    libgit::init();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_init(&raw, folder.c_str(), 0), 0) << libgit::error_text(-1);
    return libgit::Repository(raw);
}

void unreadable_case() {
    testing_support::TempDir dir;
    const libgit::Repository repo = repository_in(dir.path());
    ASSERT_TRUE(repo);
    write_file(dir.path() / "a.txt", "a\n");
    write_file(dir.path() / "secret.txt", "secret\n");
    write_file(dir.path() / "z.txt", "z\n");
    ASSERT_EQ(::chmod((dir.path() / "secret.txt").c_str(), 0), 0);

    LogCapture logs;
    auto outcome = snapshot_tree(repo.get());
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_EQ(outcome->kind, SnapshotOutcome::Kind::tree);
    git_tree* tree_raw = nullptr;
    ASSERT_EQ(git_tree_lookup(&tree_raw, repo.get(), &outcome->tree), 0);
    libgit::Tree tree(tree_raw);
    Strings names;
    for (std::size_t i = 0; i < git_tree_entrycount(tree.get()); ++i)
        names.emplace_back(git_tree_entry_name(git_tree_entry_byindex(tree.get(), i)));
    EXPECT_EQ(names, (Strings{"a.txt", "z.txt"}));
    EXPECT_TRUE(logs.contains("checkpoint snapshot skipped a file it could not read in \"" + dir.path().string() +
                              "\": \"secret.txt\""))
        << ::testing::PrintToString(logs.messages());
}

// A folder the process cannot open (mode 000 for anyone but root) holding tracked files: libgit2's
// comparison walks past it as if it were gone, and its files once left the tree, a deletion that
// the next Save would carry into the user's folder. They keep their entries.
void unopenable_folder_case() {
    testing_support::TempDir dir;
    const libgit::Repository repo = repository_in(dir.path());
    ASSERT_TRUE(repo);
    write_file(dir.path() / "a.txt", "a\n");
    write_file(dir.path() / "locked" / "x.txt", "x\n");
    write_file(dir.path() / "locked" / "deeper" / "y.txt", "y\n");
    const auto paths_and_ids = [&](const tolvane::Result<SnapshotOutcome>& outcome) {
        Strings out;
        EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
        if (!outcome.ok()) return out;
        for (const char* path : {"a.txt", "locked/x.txt", "locked/deeper/y.txt"}) {
            git_tree* tree = nullptr;
            git_tree_entry* entry = nullptr;
            std::string id = "(none)";
            if (git_tree_lookup(&tree, repo.get(), &outcome->tree) == 0 && git_tree_entry_bypath(&entry, tree, path) == 0)
                id = libgit::hex(*git_tree_entry_id(entry));
            git_tree_entry_free(entry);
            git_tree_free(tree);
            out.push_back(std::string(path) + "=" + id);
        }
        return out;
    };
    const Strings before = paths_and_ids(snapshot_tree(repo.get()));
    ASSERT_EQ(before.size(), 3u);
    for (const std::string& entry : before) ASSERT_EQ(entry.find("(none)"), std::string::npos) << entry;
    ASSERT_EQ(::chmod((dir.path() / "locked").c_str(), 0), 0);
    write_file(dir.path() / "a.txt", "a edited\n");
    const Strings after = paths_and_ids(snapshot_tree(repo.get()));
    ::chmod((dir.path() / "locked").c_str(), 0755);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after[0], before[0]) << "the edit of a.txt is in the tree";
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
}

// Runs `body` as "nobody" when this process is root: the test re-runs itself (`filter`) through
// setpriv, and the child does the whole case in its own folder.
void as_nobody(const char* filter, void (*body)()) {
    if (std::getenv(UNREADABLE_CHILD) || ::geteuid() != 0) {
        body();
        return;
    }
    testing_support::TempDir home;
    ::chmod(home.path().c_str(), 0755);
    auto out = testing_support::rerun_as_nobody(
        filter, {{UNREADABLE_CHILD, "1"}, {"HOME", home.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}}, std::chrono::seconds(120));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out << out->err;
}

TEST(SnapshotUnreadableFile, AFileThatCannotBeReadIsSkippedWithAWarning) {
    as_nobody("SnapshotUnreadableFile.AFileThatCannotBeReadIsSkippedWithAWarning", unreadable_case);
}

TEST(SnapshotUnreadableFile, TheFilesOfAFolderThatCannotBeOpenedKeepTheirEntries) {
    as_nobody("SnapshotUnreadableFile.TheFilesOfAFolderThatCannotBeOpenedKeepTheirEntries", unopenable_folder_case);
}

}  // namespace
