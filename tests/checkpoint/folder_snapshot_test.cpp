// The folder snapshot onto `main`: a commit only when the folder changed, the old tip as only
// parent, nothing moved on over budget, cancellation or a concurrent writer, one snapshot at a
// time across workspaces, and the lock free again after a walk that threw.
#include "checkpoint/folder_snapshot.h"
#include "tolvane_git/runner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "checkpoint/fixture.h"
#include "support/files.h"
#include "tolvane_git/gitdir.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::write_file;

// Runs folder snapshots on temporary workspaces and checks the result by asking git about `main`:
// its tip, parents, reflog and files. A snapshot answers on two levels: a failed result means it
// was refused, while the bool of a successful one tells whether a commit was made. The walk hook,
// the snapshot lock and the count of index writes are shared by all threads of the process, so a
// test must leave them as it found them. The hook is also how the tests act in the middle of a
// walk: to move `main`, to throw, or to record the order of paths. The scope decoding test stands
// apart and needs no repository.
const SnapshotScope COLD{};
const SnapshotScope RECONCILE{SnapshotScope::Kind::reconcile, {}};
const Progress NO_PROGRESS = [](std::uint64_t, std::optional<std::uint64_t>) {};

// Check `ok()` before reading the bool: false inside a successful result means that nothing had
// changed, not that the snapshot failed.
tolvane::Result<bool> snapshot(const Workspace& w, const SnapshotScope& scope = COLD,
                               const SnapshotBudget& budget = UNLIMITED_SNAPSHOT_BUDGET) {
    const CancelFlag never{false};
    return snapshot_folder_to_main(w.folder(), w.gitdir(), budget, scope, "Sync folder state", never, NO_PROGRESS);
}

// Compared before and after a snapshot, this shows more than the tip does: writing the same id to
// a ref again leaves the tip alike but can still add a reflog entry.
std::string reflog_of_main(const Workspace& w) { return w.git_dir({"reflog", "show", "--format=%H %gs", "main"}); }

// Resets the walk hook when the test ends, whatever happens.
struct WalkHook {
    explicit WalkHook(std::function<void(std::string_view)> body) { on_walk_path.set(std::move(body)); }
    // The hooks capture locals of their test by reference, so one left set after an early ASSERT
    // return would reach into a dead stack frame during the next test's walk.
    ~WalkHook() { on_walk_path.reset(); }
};

TEST(FolderSnapshot, AnUnchangedFolderWritesNothingAndAChangeCommitsOntoTheOldTip) {
    Workspace w;
    write_file(w.folder() / "a.txt", "one\n");
    write_file(w.folder() / "src" / "b.txt", "two\n");
    const std::string initial = w.main_tip();
    auto first = snapshot(w);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(*first);
    // `--parents` prints the commit and then its parents, so equality with "<tip> <initial>" also
    // rules out a second parent.
    EXPECT_EQ(w.git_dir({"rev-list", "--parents", "-n1", "main"}), w.main_tip() + " " + initial);
    EXPECT_EQ(w.git_dir({"ls-tree", "-r", "--name-only", "main"}), "a.txt\nsrc/b.txt");

    const std::string tip = w.main_tip();
    const std::string reflog = reflog_of_main(w);
    for (const SnapshotScope& scope : {COLD, RECONCILE}) {
        auto again = snapshot(w, scope);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_FALSE(*again);
    }
    EXPECT_EQ(w.main_tip(), tip);
    EXPECT_EQ(reflog_of_main(w), reflog) << "no write of main at all";

    // The edit changes the size from 4 to 12 bytes, so it can be told even if both writes fall
    // within one tick of the file's time.
    write_file(w.folder() / "a.txt", "one, edited\n");
    auto reconciled = snapshot(w, RECONCILE, DEFAULT_SNAPSHOT_BUDGET);
    ASSERT_TRUE(reconciled.ok()) << reconciled.error();
    EXPECT_TRUE(*reconciled);
    EXPECT_EQ(w.git_dir({"log", "-1", "--format=%s", "main"}), "Sync folder state");
    // `rfind(…, 0) == 0` means "starts with"; the address after the name is left open.
    EXPECT_EQ(w.git_dir({"log", "-1", "--format=%an <%ae>", "main"}).rfind("Tolvane Desktop <", 0), 0u);
    EXPECT_EQ(w.git_dir({"rev-list", "--parents", "-n1", "main"}), w.main_tip() + " " + tip);
    EXPECT_EQ(w.git_dir({"show", "main:a.txt"}), "one, edited");
}

TEST(FolderSnapshot, OverBudgetAndCancelledSnapshotsLeaveMainWhereItWas) {
    Workspace w;
    for (int i = 0; i < 20; ++i) write_file(w.folder() / ("f" + std::to_string(i)), "x");
    const std::string tip = w.main_tip();

    // Twenty files of one byte each are past a limit of 5, whether files or bytes are counted, and
    // the second limit is unset, so it cannot be the cause.
    auto over = snapshot(w, COLD, SnapshotBudget{5, std::nullopt});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Folder too large to snapshot");

    // Set before the call, so the outcome does not depend on cancelling at the right moment of a
    // running walk.
    const CancelFlag cancelled{true};
    auto stopped = snapshot_folder_to_main(w.folder(), w.gitdir(), UNLIMITED_SNAPSHOT_BUDGET, COLD,
                                           "Sync folder state", cancelled, NO_PROGRESS);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "Snapshot cancelled");
    EXPECT_EQ(w.main_tip(), tip);
}

TEST(FolderSnapshot, MissingOrSymbolicMainIsRefused) {
    Workspace w;
    write_file(w.folder() / "a.txt", "a");
    const std::string tip = w.main_tip();
    // `keep` gives the symbolic ref an existing target: the refusal is then about `main` being
    // symbolic, not about it leading nowhere.
    w.git_dir({"update-ref", "refs/heads/keep", tip});
    w.git_dir({"symbolic-ref", "refs/heads/main", "refs/heads/keep"});
    auto symbolic = snapshot(w);
    ASSERT_FALSE(symbolic.ok());
    EXPECT_EQ(symbolic.error(), "Invalid main ref");

    // Without `--no-deref` the deletion would follow `main` to `keep` and remove that instead.
    w.git_dir({"update-ref", "--no-deref", "-d", "refs/heads/main"});
    auto missing = snapshot(w);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "main branch not found \u2014 gitdir not initialized");
    // `main` is put back because the fixture runs `git fsck` on this repository at teardown.
    w.git_dir({"update-ref", "refs/heads/main", tip});
}

TEST(FolderSnapshot, MainMovedByAnotherWriterDuringTheWalkIsRefusedAndKeepsTheOtherCommit) {
    Workspace w;
    write_file(w.folder() / "a.txt", "a");
    std::string other;
    std::once_flag moved;
    WalkHook hook([&](std::string_view) {
        // The hook runs for each offered path; without the once flag, later paths would stack
        // further commits and `other` would no longer be the one that interrupted the walk.
        std::call_once(moved, [&] {
            // The other commit reuses `main`'s own tree, so the two tips differ by id alone and
            // the refusal cannot come from a difference in files.
            const std::string tree = w.git_dir({"rev-parse", "main^{tree}"});
            // The identity is passed with `-c` because git's global configuration is an empty file
            // here, and `commit-tree` needs a name and an address.
            other = must_git({"--git-dir", w.gitdir().string(), "-c", "user.name=Other", "-c",
                              "user.email=other@example.invalid", "commit-tree", tree, "-p", "main", "-m", "other"});
            w.git_dir({"update-ref", "refs/heads/main", other});
        });
    });
    auto refused = snapshot(w);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("current tip is not the first parent"), std::string::npos) << refused.error();
    ASSERT_FALSE(other.empty()) << "the walk offered no path";
    EXPECT_EQ(w.main_tip(), other);
}

TEST(FolderSnapshot, AWalkThatThrowsLeavesTheLockFreeAndTheNextSnapshotSucceeds) {
    Workspace w;
    write_file(w.folder() / "a.txt", "a");
    {
        // The inner block ends the hook's life before the next snapshot, which would otherwise
        // throw as well.
        WalkHook hook([](std::string_view) { throw std::runtime_error("walk hook failed"); });
        bool failed = false;
        // Both ways out are accepted, an exception that reaches the caller or a failed result;
        // what matters is the state left behind.
        try {
            failed = !snapshot(w).ok();
        } catch (const std::exception& e) {
            failed = true;
            EXPECT_STREQ(e.what(), "walk hook failed");
        }
        EXPECT_TRUE(failed);
    }
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
    ASSERT_TRUE(SNAPSHOT_MAIN_LOCK.try_lock()) << "released on the way out";
    // A successful `try_lock` holds the lock, so it has to be given back before the next snapshot
    // needs it.
    SNAPSHOT_MAIN_LOCK.unlock();
    auto next = snapshot(w);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(*next);
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
}

TEST(FolderSnapshot, SnapshotsOfTwoWorkspacesRunOneAfterTheOther) {
    Workspace w;
    const fs::path second = w.root() / "second";
    // File names start with "a" in one folder and "b" in the other, so the first letter of an
    // offered path tells whose walk it is.
    for (int i = 0; i < 10; ++i) {
        write_file(w.folder() / ("a" + std::to_string(i)), "a");
        write_file(second / ("b" + std::to_string(i)), "b");
    }
    auto second_gitdir = tolvane_git::ensure_initialized(second);
    ASSERT_TRUE(second_gitdir.ok()) << second_gitdir.error();

    // Which snapshot each offered path belongs to, in the order offered; a pause per path gives an
    // overlapping walk every chance to show itself as interleaved runs.
    std::mutex order_mutex;
    std::string order;
    WalkHook hook([&](std::string_view path) {
        {
            std::lock_guard<std::mutex> lock(order_mutex);
            order += path.empty() ? '?' : path.front();
        }
        // The pause comes after the mutex is released, so one walk's sleep does not keep the other
        // from recording its path.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const CancelFlag never{false};
    // Placeholders until the threads assign them; a thread that never did would show up as "not
    // run".
    tolvane::Result<bool> first = tolvane::fail("not run"), other = tolvane::fail("not run");
    std::thread a([&] {
        first = snapshot_folder_to_main(w.folder(), w.gitdir(), UNLIMITED_SNAPSHOT_BUDGET, COLD, "Sync folder state",
                                        never, NO_PROGRESS);
    });
    std::thread b([&] {
        other = snapshot_folder_to_main(second, *second_gitdir, UNLIMITED_SNAPSHOT_BUDGET, COLD, "Sync folder state",
                                        never, NO_PROGRESS);
    });
    // Both threads are joined before any ASSERT, since returning with a joinable thread would end
    // the process.
    a.join();
    b.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_TRUE(*first && *other);
    // Neighbouring equal letters are folded into one: "aaabbb" becomes "ab", while an interleaved
    // "aabab" becomes "abab" and fails.
    std::string runs;
    for (char c : order)
        if (runs.empty() || runs.back() != c) runs += c;
    EXPECT_TRUE(runs == "ab" || runs == "ba") << "paths offered in the order " << order;
}

// For an accepted case `kind` and `paths` are compared; for a refused one only `error_part` is
// looked for, anywhere in the error.
struct ScopeCase {
    const char* json;
    std::optional<SnapshotScope::Kind> kind;  // none: refused
    std::vector<std::string> paths;
    const char* error_part;
};

// A variant without data may be a bare string or an object with one key holding null; `paths`
// needs its list, so the bare string "paths" is refused, while an empty list is accepted.
TEST(FolderSnapshot, ScopeArgumentDecodesEachVariantInBothFormsAndRefusesTheRest) {
    const std::vector<ScopeCase> cases = {
        {"null", SnapshotScope::Kind::cold, {}, ""},
        {R"("cold")", SnapshotScope::Kind::cold, {}, ""},
        {R"({"cold":null})", SnapshotScope::Kind::cold, {}, ""},
        {R"("reconcile")", SnapshotScope::Kind::reconcile, {}, ""},
        {R"({"reconcile":null})", SnapshotScope::Kind::reconcile, {}, ""},
        {R"({"paths":["a.txt","src/b c.txt"]})", SnapshotScope::Kind::paths, {"a.txt", "src/b c.txt"}, ""},
        {R"({"paths":[]})", SnapshotScope::Kind::paths, {}, ""},
        {R"("warm")", std::nullopt, {}, "unknown variant `warm`, expected one of `cold`, `reconcile`, `paths`"},
        {R"({"warm":null})", std::nullopt, {}, "unknown variant `warm`, expected one of `cold`, `reconcile`, `paths`"},
        {R"("paths")", std::nullopt, {}, "invalid type"},
        {R"({"paths":"a.txt"})", std::nullopt, {}, "invalid type"},
        {R"({"paths":[1]})", std::nullopt, {}, "invalid type"},
        {R"({"cold":1})", std::nullopt, {}, "invalid type"},
        {R"({"cold":null,"paths":[]})", std::nullopt, {}, "single key"},
        {R"({})", std::nullopt, {}, "single key"},
        {"7", std::nullopt, {}, "invalid type"},
    };
    for (const ScopeCase& c : cases) {
        SCOPED_TRACE(c.json);
        // Every text in the table is valid JSON, so a refusal comes from the decoding of the scope
        // and not from the parser.
        auto scope = scope_from_json(nlohmann::json::parse(c.json));
        if (!c.kind) {
            ASSERT_FALSE(scope.ok());
            EXPECT_NE(scope.error().find(c.error_part), std::string::npos) << scope.error();
            continue;
        }
        ASSERT_TRUE(scope.ok()) << scope.error();
        EXPECT_EQ(scope->kind, *c.kind);
        EXPECT_EQ(scope->paths, c.paths);
    }
}

}  // namespace
