// The Save transaction on real repositories: a clean Save writes the merge commit's tree into the
// folder and moves `main` to a two-parent merge; a closing Save removes the worktree, the branch and
// both per-session refs; 600 changed paths are written with no git child (the fake git's call log
// shows no checkout); a text conflict hands the conflict back and writes nothing; a binary conflict
// keeps the session's version (and the answer names it); the folder's index after a Save holds the
// merge with every file's status, and holds it before `main` moves (an index that cannot be
// refreshed keeps `main` at the base; a refused compare-and-swap leaves the index at what `main`
// names); a Save stopped once its write was whole (its refresh failed, or killed before `main`
// moved) is finished by the next commit onto `main`, by the untracking of the folder's metadata and
// by a restore of the folder before they judge it, another session's Save stands on its merge, an
// edit within the write's second on exFAT outlives the finish, an odd written ref costs the folder
// nothing, and one `main` moved away from is dropped;
// files the user edits while the
// Save writes are answered with what the next Save keeps of them; a failed fold-back still ends
// Saved; a session holding an oversized untracked file cannot be closed by a Save; a pending
// baseline refuses at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/interrupted_save.h"
#include "checkpoint/repo.h"
#include "checkpoint/restore.h"
#include "process/process.h"
#include "runtime/git.h"
#include "sessions/folder_and_session.h"
#include "sessions/folder_write.h"
#include "sessions/merge_state.h"
#include "sessions/pull.h"
#include "sessions/save.h"
#include "sessions/integrity/run.h"
#include "support/build_paths.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/held_lock.h"
#include "support/hook_override.h"
#include "support/index_status.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace sessions {
// How a failing expectation shows what a Save kept.
void PrintTo(const KeptSessionSide& kept, std::ostream* out) {
    *out << kept.path << (kept.kept == KeptSessionSide::Kept::deletion ? " (deletion)" : " (version)");
}
}  // namespace sessions

namespace {
namespace save_test {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::visible_state;
using checkpoint_fixture::Workspace;

constexpr const char* SESSION_BRANCH = "session/x-abc123";
using Files = std::map<std::string, std::string>;
constexpr std::uintmax_t TWELVE_MIB = 12u * 1024u * 1024u;

// A folder snapshotted onto `main`, one session forked from it, and the Save's target.
class SaveFixture {
public:
    explicit SaveFixture(const Files& files) { start(files); }
    // The same with the user's folder on `exfat`.
    SaveFixture(const Files& files, const testing_support::CaseFoldingFolder& exfat) : ws(exfat.root() / "folder") {
        start(files);
    }
    ~SaveFixture() { runtime::store_resolved_git(std::nullopt); }

    // The folder's present state onto `main`, as the app's snapshot takes it (a whole walk, or
    // another `scope`).
    void snapshot(const checkpoint::SnapshotScope& scope = {}) const {
        checkpoint::CancelFlag never{false};
        auto snapped = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(),
                                                           checkpoint::UNLIMITED_SNAPSHOT_BUDGET, scope,
                                                           "Sync folder state", never,
                                                           [](std::uint64_t, std::optional<std::uint64_t>) {});
        ASSERT_TRUE(snapped.ok()) << snapped.error();
    }

    // The session's turn of the tests of a Save stopped around the move of `main`: a.txt changed,
    // b/new.txt made, gone.txt deleted, and committed; the commit's id.
    std::string change_a_add_b_delete_gone() {
        testing_support::write_file(worktree / "a.txt", "one, changed by the session");
        testing_support::write_file(worktree / "b/new.txt", "new in the session");
        fs::remove(worktree / "gone.txt");
        return ws.commit_all(worktree, "turn");
    }

    sessions::integrity::SessionTarget target() const {
        return {ws.gitdir(), ws.folder().string(), SESSION_BRANCH, worktree.string(), "Fix"};
    }

    // Every file of the commit `rev`, path to content.
    std::map<std::string, std::string> tree_files(const std::string& rev) const {
        std::map<std::string, std::string> out;
        const std::string listing = ws.git_dir({"ls-tree", "-r", "-z", "--name-only", rev});
        std::size_t start = 0;
        while (start < listing.size()) {
            std::size_t end = listing.find('\0', start);
            if (end == std::string::npos) end = listing.size();
            const std::string path = listing.substr(start, end - start);
            if (!path.empty()) out[path] = ws.git_dir({"cat-file", "blob", rev + ":" + path});
            start = end + 1;
        }
        return out;
    }

    // The files (not the folders) the folder shows.
    std::map<std::string, std::string> folder_files() const {
        std::map<std::string, std::string> out;
        for (const auto& [path, content] : visible_state(ws.folder()))
            if (path.empty() || path.back() != '/') out[path] = content;
        return out;
    }

    // Puts the fake git in place for the runner, with these lines as its settings.
    fs::path use_fake_git(const std::string& settings = "") const {
        const fs::path state = ws.root() / "fake-git";
        fs::create_directories(state);
        testing_support::write_file(state / "config", settings);
        runtime::store_resolved_git(runtime::Resolved{
            testing_support::tests_dir() / "fakes" / "fake-git", {}, {{"FAKE_GIT_STATE", state.string()}}});
        return state;
    }

    // How many calls of the subcommand `sub` the fake git logged.
    int fake_calls_of(const std::string& sub) const {
        const std::string log = testing_support::read_file(ws.root() / "fake-git" / "calls");
        int count = 0;
        std::size_t at = 0;
        while ((at = log.find(" " + sub + "\n", at)) != std::string::npos) {
            ++count;
            at += sub.size() + 2;
        }
        return count;
    }

    Workspace ws;
    fs::path worktree;

private:
    void start(const Files& files) {
        for (const auto& [path, content] : files) testing_support::write_file(ws.folder() / path, content);
        snapshot();
        worktree = ws.add_session("x-abc123");
    }
};

const sessions::save_outcome::Saved& saved_of(const tolvane::Result<sessions::SaveOutcome>& outcome) {
    static const sessions::save_outcome::Saved none{};
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (!outcome.ok()) return none;
    const auto* saved = std::get_if<sessions::save_outcome::Saved>(&*outcome);
    EXPECT_NE(saved, nullptr) << "the Save conflicted";
    return saved ? *saved : none;
}

TEST(SaveTransactionTest, ACleanSaveWritesTheMergeIntoTheFolderAndMovesMainToIt) {
    SaveFixture f(Files{{"a.txt", "one"}, {"d.txt", "gone soon"}, {"keep.txt", "kept"}});
    testing_support::write_file(f.worktree / "a.txt", "one, changed by the session");
    testing_support::write_file(f.worktree / "b/c.txt", "new in the session");
    fs::remove(f.worktree / "d.txt");
    const std::string session_commit = f.ws.commit_all(f.worktree, "turn");
    // The folder moves on meanwhile: the merge is a real one.
    testing_support::write_file(f.ws.folder() / "e.txt", "new in the folder");

    const auto outcome = sessions::apply_save(f.target(), false, false);
    const auto& saved = saved_of(outcome);
    ASSERT_TRUE(saved.published.has_value());

    EXPECT_EQ(f.ws.main_tip(), *saved.published);
    EXPECT_EQ(f.ws.git_dir({"log", "-1", "--format=%P", "refs/heads/main"}), saved.base + " " + session_commit);
    EXPECT_EQ(f.ws.git_dir({"log", "-1", "--format=%s", saved.base}), "Sync folder state");
    EXPECT_EQ(f.folder_files(), f.tree_files(*saved.published));
    EXPECT_EQ(f.folder_files(), (std::map<std::string, std::string>{{"a.txt", "one, changed by the session"},
                                                                    {"b/c.txt", "new in the session"},
                                                                    {"e.txt", "new in the folder"},
                                                                    {"keep.txt", "kept"}}));
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/publishing"}), "");
    // The kept session was brought up to date with the folder.
    EXPECT_EQ(must_git({"log", "-1", "--format=%s", "HEAD"}, f.worktree), "Saved to Published Workspace");
    EXPECT_EQ(testing_support::read_file(f.worktree / "e.txt"), "new in the folder");
}

std::map<std::string, std::string> index_status(const SaveFixture& f) {
    return testing_support::index_status(f.ws.gitdir(), f.ws.folder());
}
using testing_support::file_status;

// After a Save the folder's index holds the merge's tree: every entry the Save did not write keeps
// what the Save's snapshot knew of its file (size, times, inode), each written one carries the
// status of the file as written, a new file is in it and a removed one gone, and nothing is
// logged. So the next snapshot reads nothing again; before, git's `read-tree -m` refused every
// entry whose file the Save had written, left the whole index as it was and logged a warning.
TEST(SaveTransactionTest, TheFolderIndexHoldsTheMergeWithTheStatusOfEveryFile) {
    SaveFixture f(Files{{"a.txt", "one"},
                        {"b.txt", "bee"},
                        {"keep.txt", "kept"},
                        {"deep/also.txt", "kept too"},
                        {"gone.txt", "gone soon"}});
    testing_support::write_file(f.worktree / "a.txt", "one, changed by the session");
    testing_support::write_file(f.worktree / "b.txt", "bee, changed by the session");
    testing_support::write_file(f.worktree / "deep/new.txt", "new in the session");
    fs::remove(f.worktree / "gone.txt");
    f.ws.commit_all(f.worktree, "turn");
    const auto before = index_status(f);
    ASSERT_EQ(before.at("keep.txt"), file_status(f.ws.folder() / "keep.txt"));
    testing_support::LogCapture logs(logging::Level::warn);

    const auto outcome = sessions::apply_save(f.target(), false, false);
    const auto& saved = saved_of(outcome);
    ASSERT_TRUE(saved.published.has_value());

    const auto after = index_status(f);
    EXPECT_EQ(after.at("keep.txt"), before.at("keep.txt"));
    EXPECT_EQ(after.at("deep/also.txt"), before.at("deep/also.txt"));
    for (const char* written : {"a.txt", "b.txt", "deep/new.txt"}) {
        SCOPED_TRACE(written);
        ASSERT_TRUE(after.contains(written));
        EXPECT_EQ(after.at(written), file_status(f.ws.folder() / written));
    }
    EXPECT_FALSE(after.contains("gone.txt"));
    EXPECT_EQ(after.size(), 5u);
    // The entries are the merge's, and every one of them matches its file.
    const std::string folder_git = "--git-dir=" + f.ws.gitdir().string();
    const std::string work_tree = "--work-tree=" + f.ws.folder().string();
    EXPECT_EQ(must_git({folder_git, "write-tree"}, f.ws.folder()),
              f.ws.git_dir({"rev-parse", *saved.published + "^{tree}"}));
    EXPECT_EQ(must_git({folder_git, work_tree, "diff-files", "--name-only"}, f.ws.folder()), "");
    EXPECT_EQ(logs.messages(), std::vector<std::string>{});
    EXPECT_TRUE(testing_support::tree_cache_is_whole(f.ws.gitdir() / "index"));
    // The next snapshot finds nothing to commit.
    const std::string tip = f.ws.main_tip();
    f.snapshot();
    EXPECT_EQ(f.ws.main_tip(), tip);
}

// `main` moves to the merge and the Save goes no further (the time limit ended the git that moved
// it once it had, or the app was killed right after): the folder's index already holds what the
// Save wrote, so a snapshot of just the paths where the folder and `main` differ (none here) keeps
// every file the Save brought in. With the index still at the Save's base, that snapshot took the
// base's tree for the folder's and committed the removal of the session's files onto `main`, which
// the next Pull would then have carried into every session.
TEST(SaveTransactionTest, TheFolderIndexHoldsTheWriteBeforeMainMoves) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}});
    f.change_a_add_b_delete_gone();
    f.use_fake_git("FAKE_GIT_ACTION=done-then-fail\nFAKE_GIT_ON=update-ref\nFAKE_GIT_WITH=refs/heads/main\n");

    const auto outcome = sessions::apply_save(f.target(), false, false);
    ASSERT_FALSE(outcome.ok());
    runtime::store_resolved_git(std::nullopt);
    const std::string merge = f.ws.main_tip();
    ASSERT_EQ(f.ws.git_dir({"log", "-1", "--format=%s", merge}), "Merge session: Fix");
    ASSERT_EQ(f.folder_files(), f.tree_files(merge));

    f.snapshot(checkpoint::SnapshotScope{checkpoint::SnapshotScope::Kind::paths, {}});
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), f.folder_files());
    EXPECT_EQ(f.ws.main_tip(), merge);
}

// The folder's index cannot be refreshed once the write is whole (a git the user runs holds its
// lock from the write on): `main` stays at the base, where the index is, and the Save says so.
// Had `main` moved to the merge over the index at the base, a snapshot of just the paths where the
// folder and `main` differ (none), once the lock went, took the base's tree for the folder's and
// committed the removal of everything the Save wrote. The folder keeps the write, which the next
// snapshot, once the lock went, puts onto `main` as the Save's merge: the Save tried again finds the
// session's work published.
TEST(SaveTransactionTest, MainMovesOnlyOnceTheFolderIndexHoldsTheWrite) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}});
    f.change_a_add_b_delete_gone();
    const std::string base = f.ws.main_tip();
    const fs::path index_lock = f.ws.gitdir() / "index.lock";
    {
        std::optional<testing_support::HeldLock> held;
        testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)>
            locking(sessions::place_written_entry, [&](std::string_view, const std::function<tolvane::Status()>& place) {
                held.emplace(index_lock);
                return place();
            });
        const auto outcome = sessions::apply_save(f.target(), false, false);
        held.reset();
        ASSERT_FALSE(outcome.ok());
        EXPECT_NE(outcome.error().find(". Your folder already holds the session's version of a.txt, b/new.txt and no "
                                       "longer holds gone.txt; every other file is as it was. Your session is "
                                       "unchanged — Save again to finish."),
                  std::string::npos)
            << outcome.error();
    }
    const Files written{{"a.txt", "one, changed by the session"}, {"b/new.txt", "new in the session"}};
    EXPECT_EQ(f.folder_files(), written);
    EXPECT_EQ(f.ws.main_tip(), base);
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/publishing"}), "");

    f.snapshot(checkpoint::SnapshotScope{checkpoint::SnapshotScope::Kind::paths, {}});
    const std::string tip = f.ws.main_tip();
    EXPECT_EQ(f.tree_files(tip), written) << "main dropped what the Save wrote";
    EXPECT_EQ(f.ws.git_dir({"log", "-1", "--format=%s", tip}), "Merge session: Fix");
    EXPECT_EQ(f.ws.git_dir({"rev-parse", tip + "^"}), base);

    const auto again = sessions::apply_save(f.target(), false, false);
    const auto& saved = saved_of(again);
    EXPECT_FALSE(saved.published.has_value());
    EXPECT_EQ(f.ws.main_tip(), tip);
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), written);
    EXPECT_EQ(f.folder_files(), written);
}

// The Save stopped (the app killed) once the folder's index held the write and before `main`
// moved: `main` at the base, the index and the folder at the merge. Whatever snapshot comes next
// (each scope the app uses, the user's edit of another file listed or not) commits the folder's
// files onto `main`, the Save's among them, and the next Save of the session publishes it with the
// folder as it stands, the user's edit kept.
TEST(SaveTransactionTest, ASaveStoppedBeforeMainMovedLosesNothingToTheSnapshotsAndSavesAfterIt) {
    using Kind = checkpoint::SnapshotScope::Kind;
    struct Case {
        const char* name;
        checkpoint::SnapshotScope scope;
        bool user_edits = true;
    };
    const Case cases[] = {
        {"a whole walk", {Kind::cold, {}}},
        {"a reconcile", {Kind::reconcile, {}}},
        {"the listed edit", {Kind::paths, {"u.txt"}}},
        {"no listed path", {Kind::paths, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"u.txt", "yours"}});
        const std::string head = f.change_a_add_b_delete_gone();
        const std::string base = f.ws.main_tip();
        // Where the Save stopped: the merge written into the folder and into its index.
        const std::string merge = f.ws.git_dir({"-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                                "commit-tree", head + "^{tree}", "-p", base, "-p", head, "-m",
                                                "Merge session: Fix"});
        testing_support::write_file(f.ws.folder() / "a.txt", "one, changed by the session");
        testing_support::write_file(f.ws.folder() / "b/new.txt", "new in the session");
        fs::remove(f.ws.folder() / "gone.txt");
        ASSERT_TRUE(checkpoint::refresh_index_to(f.ws.gitdir(), f.ws.folder(), merge, {"a.txt", "b/new.txt"}).ok());
        if (c.user_edits) testing_support::write_file(f.ws.folder() / "u.txt", "yours, edited");
        const Files folder = f.folder_files();

        f.snapshot(c.scope);
        EXPECT_EQ(f.tree_files(f.ws.main_tip()), folder);

        const auto again = sessions::apply_save(f.target(), false, false);
        ASSERT_TRUE(saved_of(again).published.has_value());
        EXPECT_EQ(f.tree_files(f.ws.main_tip()), folder);
        EXPECT_EQ(f.folder_files(), folder);
    }
}

TEST(SaveTransactionTest, ASessionWhoseWorkMainHoldsPublishesNothing) {
    SaveFixture f(Files{{"a.txt", "one"}});
    const std::string before = f.ws.main_tip();
    const auto before_state = visible_state(f.ws.folder());

    const auto outcome = sessions::apply_save(f.target(), false, false);
    const auto& saved = saved_of(outcome);
    EXPECT_FALSE(saved.published.has_value());
    EXPECT_EQ(saved.base, before);
    EXPECT_EQ(visible_state(f.ws.folder()), before_state);
    EXPECT_EQ(f.ws.git_dir({"log", "-1", "--format=%P", "refs/heads/main"}).find(' '), std::string::npos);
}

TEST(SaveTransactionTest, AClosingSaveRemovesTheWorktreeTheBranchAndBothSessionRefs) {
    SaveFixture f(Files{{"a.txt", "one"}});
    testing_support::write_file(f.worktree / "a.txt", "two");
    f.ws.commit_all(f.worktree, "turn");
    for (const char* ref : {"refs/tolvane/checkpoints--session--x-abc123", "refs/tolvane/last-save--session--x-abc123"})
        f.ws.git_dir({"update-ref", ref, "refs/heads/main"});

    const auto outcome = sessions::apply_save(f.target(), true, false);
    ASSERT_TRUE(saved_of(outcome).published.has_value());

    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "a.txt"), "two");
    EXPECT_FALSE(fs::exists(f.worktree));
    EXPECT_EQ(f.ws.git_dir({"branch", "--list", "session/*"}), "");
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/"}), "");
}

TEST(SaveTransactionTest, SixHundredChangedPathsAreWrittenWithoutAGitChild) {
    SaveFixture f(Files{{"a.txt", "one"}});
    for (int i = 0; i < 600; ++i)
        testing_support::write_file(f.worktree / "many" / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    f.ws.commit_all(f.worktree, "turn");
    f.use_fake_git();

    const auto outcome = sessions::apply_save(f.target(), false, false);
    const auto& saved = saved_of(outcome);
    ASSERT_TRUE(saved.published.has_value());

    EXPECT_EQ(f.fake_calls_of("checkout"), 0);
    EXPECT_EQ(f.folder_files(), f.tree_files(*saved.published));
}

TEST(SaveTransactionTest, ATextConflictIsHandedBackAndNothingIsWritten) {
    SaveFixture f(Files{{"a.txt", "line\n"}});
    testing_support::write_file(f.worktree / "a.txt", "the session's line\n");
    f.ws.commit_all(f.worktree, "turn");
    testing_support::write_file(f.ws.folder() / "a.txt", "the folder's line\n");
    const auto before_state = visible_state(f.ws.folder());

    const auto outcome = sessions::apply_save(f.target(), true, false);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const auto* conflicted = std::get_if<sessions::save_outcome::Conflicted>(&*outcome);
    ASSERT_NE(conflicted, nullptr);
    ASSERT_EQ(conflicted->files.size(), 1u);
    const sessions::ConflictFile& file = conflicted->files[0];
    EXPECT_EQ(file.path, "a.txt");
    EXPECT_EQ(file.session_side, "theirs");
    EXPECT_NE(file.conflicted.find("<<<<<<<"), std::string::npos);
    EXPECT_NE(file.conflicted.find("the session's line"), std::string::npos);

    EXPECT_EQ(visible_state(f.ws.folder()), before_state);
    // `main` names the Save's own snapshot of the folder, which the conflict was computed against.
    EXPECT_EQ(f.ws.main_tip(), file.target);
    EXPECT_EQ(f.ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "Sync folder state");
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/publishing"}), "");
    // Even a closing Save keeps the session when it conflicts.
    EXPECT_TRUE(fs::exists(f.worktree));
}

TEST(SaveTransactionTest, ABinaryFileChangedOnBothSidesIsSavedWithTheSessionsVersion) {
    const std::string png_start = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    SaveFixture f(Files{{"logo.png", png_start + "base"}});
    testing_support::write_file(f.worktree / "logo.png", png_start + "session");
    f.ws.commit_all(f.worktree, "turn");
    testing_support::write_file(f.ws.folder() / "logo.png", png_start + "folder");

    const auto outcome = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(saved_of(outcome).published.has_value());
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "logo.png"), png_start + "session");
    EXPECT_EQ(saved_of(outcome).kept_session_side,
              (std::vector<sessions::KeptSessionSide>{{"logo.png", sessions::KeptSessionSide::Kept::version}}));
}

// A file one side changed and the other turned into a symbolic link is a conflict of two kinds of
// entry, which git records by moving one side aside to a name of its own ("todo.md~<side>"): the
// Save settles it at the file's own name with the session's version, as any unmergeable conflict,
// names it, and never writes git's moved-aside name into the folder. The folder's version stays in
// its snapshot.
TEST(SaveTransactionTest, AFileOneSideTurnedIntoALinkIsSettledAtItsOwnName) {
    struct Case {
        const char* name;
        bool session_links;  // the session made the link, the folder changed the file; else the reverse
    };
    for (const Case& c : {Case{"the folder made the link", false}, Case{"the session made the link", true}}) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"todo.md", "one\ntwo\n"}, {"notes.txt", "notes\n"}});
        const fs::path& linking = c.session_links ? f.worktree : f.ws.folder();
        const fs::path& editing = c.session_links ? f.ws.folder() : f.worktree;
        testing_support::write_file(editing / "todo.md", "one\ntwo, changed\n");
        fs::remove(linking / "todo.md");
        fs::create_symlink("notes.txt", linking / "todo.md");
        f.ws.commit_all(f.worktree, "turn");

        const auto outcome = sessions::apply_save(f.target(), false, false);
        ASSERT_TRUE(saved_of(outcome).published.has_value());
        EXPECT_EQ(saved_of(outcome).kept_session_side,
                  (std::vector<sessions::KeptSessionSide>{{"todo.md", sessions::KeptSessionSide::Kept::version}}));
        if (c.session_links) {
            ASSERT_TRUE(fs::is_symlink(f.ws.folder() / "todo.md"));
            EXPECT_EQ(fs::read_symlink(f.ws.folder() / "todo.md"), "notes.txt");
        } else {
            ASSERT_FALSE(fs::is_symlink(f.ws.folder() / "todo.md"));
            EXPECT_EQ(testing_support::read_file(f.ws.folder() / "todo.md"), "one\ntwo, changed\n");
        }
        for (const auto& entry : fs::directory_iterator(f.ws.folder()))
            EXPECT_EQ(entry.path().filename().string().find('~'), std::string::npos) << entry.path();
        EXPECT_EQ(f.ws.git_dir({"ls-tree", "--name-only", "refs/heads/main"}).find('~'), std::string::npos);
    }
}

// The fold-back merge into a kept session fails after `main` and the folder were published: the
// Save still went through, the half-done merge is undone, and the warning says so.
TEST(SaveTransactionTest, AFailedFoldBackStillEndsSavedWithTheSessionUnwound) {
    SaveFixture f(Files{{"a.txt", "one"}});
    testing_support::write_file(f.worktree / "a.txt", "two");
    const std::string session_commit = f.ws.commit_all(f.worktree, "turn");
    testing_support::write_file(f.ws.folder() / "e.txt", "folder");
    testing_support::write_file(f.ws.folder() / "f.txt", "folder too");
    // The fold-back's write into the session fails at its second file.
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> failing(
        sessions::place_written_entry,
        [](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
            if (path == "f.txt") return tolvane::fail("No space left on device");
            return place();
        });
    testing_support::LogCapture logs;

    const auto outcome = sessions::apply_save(f.target(), false, false);
    const auto& saved = saved_of(outcome);
    ASSERT_TRUE(saved.published.has_value());

    EXPECT_EQ(f.ws.main_tip(), *saved.published);
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "a.txt"), "two");
    EXPECT_FALSE(checkpoint_fixture::git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}, f.worktree).ok);
    EXPECT_EQ(must_git({"rev-parse", "HEAD"}, f.worktree), session_commit);
    EXPECT_EQ(must_git({"status", "--porcelain"}, f.worktree), "");
    EXPECT_FALSE(fs::exists(f.worktree / "e.txt"));
    EXPECT_TRUE(logs.contains("Saved session 'session/x-abc123' but couldn't fold the published changes back into it: "
                              "Failed to write f.txt on Update: No space left on device"));
}

// Removing the worktree would delete an untracked file no commit takes: a closing Save refuses
// before anything is written; a Save that keeps the session goes through and leaves the file.
TEST(SaveTransactionTest, AnOversizedUntrackedFileStopsOnlyAClosingSave) {
    SaveFixture f(Files{{"a.txt", "one"}});
    testing_support::write_file(f.worktree / "a.txt", "two");
    checkpoint_fixture::sparse_file(f.worktree / "big.bin", TWELVE_MIB);
    const std::string main_before = f.ws.main_tip();
    const auto before_state = visible_state(f.ws.folder());

    const auto refused = sessions::apply_save(f.target(), true, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Couldn't save and close session 'Fix': it holds files of 10 MB or more that can't be saved into your "
              "folder: big.bin. Nothing was written — move them out of the session folder, or save without closing "
              "the session.");
    EXPECT_EQ(visible_state(f.ws.folder()), before_state);
    EXPECT_EQ(f.ws.main_tip(), main_before);
    EXPECT_EQ(fs::file_size(f.worktree / "big.bin"), TWELVE_MIB);

    const auto kept = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(saved_of(kept).published.has_value());
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "a.txt"), "two");
    EXPECT_FALSE(fs::exists(f.ws.folder() / "big.bin"));
    EXPECT_EQ(fs::file_size(f.worktree / "big.bin"), TWELVE_MIB);
}

// The Save looks at the session's unsaved edits while it snapshots the folder (two walks of
// different trees, side by side): what it commits as "Session changes: Fix" is what the look
// taken after the snapshot commits, on a twin of the same folder and session, for every kind of
// unsaved edit and for none. The folder moved on too, so its snapshot writes while the look runs.
TEST(SaveTransactionTest, TheUnsavedEditsLookedAtBesideTheSnapshotAreCommittedAsAfterIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& worktree)> edit;
        bool committed;  // a "Session changes: Fix" commit is made
    };
    const std::vector<Case> cases{
        {"nothing unsaved", [](const fs::path&) {}, false},
        {"edited, new and deleted files",
         [](const fs::path& wt) {
             testing_support::write_file(wt / "a.txt", "one, unsaved");
             testing_support::write_file(wt / "b/new.txt", "new, unsaved");
             fs::remove(wt / "d.txt");
         },
         true},
        {"a file swapped for a link",
         [](const fs::path& wt) {
             fs::remove(wt / "keep.txt");
             fs::create_symlink("a.txt", wt / "keep.txt");
         },
         true},
        {"a file made executable", [](const fs::path& wt) { fs::permissions(wt / "a.txt", fs::perms::owner_exec, fs::perm_options::add); },
         true},
        {"a repository of its own made in the session",
         [](const fs::path& wt) { session_fixture::nested_repository(wt / "lib"); }, true},
        {"only an ignored file", [](const fs::path& wt) { testing_support::write_file(wt / "run.log", "log"); },
         false},
        {"only an oversized untracked file",
         [](const fs::path& wt) { checkpoint_fixture::sparse_file(wt / "big.bin", TWELVE_MIB); }, false},
        {"a name with odd bytes", [](const fs::path& wt) { testing_support::write_file(wt / "tab\there\xff.txt", "odd"); },
         true},
    };
    const Files folder{{"a.txt", "one"}, {"d.txt", "gone soon"}, {"keep.txt", "kept"}, {".gitignore", "*.log\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture beside(folder), after(folder);
        for (SaveFixture* f : {&beside, &after}) {
            testing_support::write_file(f->worktree / "s.txt", "the session's turn");
            f->ws.commit_all(f->worktree, "turn");
            c.edit(f->worktree);
            testing_support::write_file(f->ws.folder() / "e.txt", "new in the folder");
        }
        const std::string turn = must_git({"rev-parse", "HEAD"}, beside.worktree);

        const auto outcome = sessions::apply_save(beside.target(), false, false);
        ASSERT_TRUE(saved_of(outcome).published.has_value());
        // The twin: the snapshot, then the look and the commit, one after the other.
        after.snapshot();
        const tolvane_git::ProjectGit git{after.ws.gitdir(), after.ws.folder()};
        ASSERT_TRUE(sessions::commit_uncommitted_edits(git, after.worktree, "Fix", "saving"));

        // The Save's fold-back merge has the session's commit before it as first parent.
        const std::string edits = must_git({"rev-parse", "HEAD^1"}, beside.worktree);
        EXPECT_EQ(edits != turn, c.committed);
        EXPECT_EQ(must_git({"rev-parse", edits + "^{tree}"}, beside.worktree),
                  must_git({"rev-parse", "HEAD^{tree}"}, after.worktree));
        EXPECT_EQ(must_git({"log", "-1", "--format=%s", edits}, beside.worktree),
                  must_git({"log", "-1", "--format=%s", "HEAD"}, after.worktree));
        EXPECT_EQ(must_git({"status", "--porcelain=v1", "-z", "--untracked-files=all"}, beside.worktree),
                  must_git({"status", "--porcelain=v1", "-z", "--untracked-files=all"}, after.worktree));
    }
}

// The agent writes into the session while the Save snapshots the folder, after or before the
// look beside it took the session's status: the file is published with the session's edits, or
// else kept in the session by the fold-back's checkpoint; it is never lost, and the session is
// left with nothing unsaved.
TEST(SaveTransactionTest, AnEditInTheSessionWhileTheFolderIsSnapshottedIsNeverLost) {
    SaveFixture f(Files{{"a.txt", "one"}});
    testing_support::write_file(f.worktree / "a.txt", "two");
    f.ws.commit_all(f.worktree, "turn");
    testing_support::HookOverride<void(const sessions::integrity::SessionTarget&)> agent(
        sessions::after_save_snapshot, [&](const sessions::integrity::SessionTarget&) {
            testing_support::write_file(f.worktree / "late.txt", "written during the snapshot");
        });

    const auto outcome = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(saved_of(outcome).published.has_value());

    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "a.txt"), "two");
    EXPECT_EQ(testing_support::read_file(f.worktree / "late.txt"), "written during the snapshot");
    const bool published = fs::exists(f.ws.folder() / "late.txt");
    if (published) {
        EXPECT_EQ(testing_support::read_file(f.ws.folder() / "late.txt"), "written during the snapshot");
    }
    EXPECT_EQ(must_git({"show", "HEAD:late.txt"}, f.worktree), "written during the snapshot");
    EXPECT_EQ(must_git({"status", "--porcelain", "--untracked-files=all"}, f.worktree), "");
}

// What happens to the session while the Save snapshots the folder (here at the snapshot's end, where
// the look after the snapshot would take its status) and makes that look fail: the Save fails with
// the text the look after the snapshot gives, with unsaved edits in the session or without, never
// with a later step's text or a success bought with a status taken before the session broke.
TEST(SaveTransactionTest, ASessionBrokenDuringTheSnapshotFailsAsTheLookAfterItFails) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& worktree, const fs::path& index)> breaks;
    };
    const std::vector<Case> cases{
        {"its index damaged", [](const fs::path&, const fs::path& index) {
             testing_support::write_file(index, "not an index");
         }},
        {"its link to the repository removed", [](const fs::path& wt, const fs::path&) { fs::remove(wt / ".git"); }},
        {"its link to the repository made a folder",
         [](const fs::path& wt, const fs::path&) {
             fs::remove(wt / ".git");
             fs::create_directories(wt / ".git");
         }},
    };
    for (const bool unsaved : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (unsaved ? ", an edit unsaved" : ", nothing unsaved"));
            SaveFixture beside(Files{{"a.txt", "one"}}), after(Files{{"a.txt", "one"}});
            for (SaveFixture* f : {&beside, &after}) {
                testing_support::write_file(f->worktree / "s.txt", "the session's turn");
                f->ws.commit_all(f->worktree, "turn");
                if (unsaved) testing_support::write_file(f->worktree / "a.txt", "unsaved");
            }
            // News in the folder for the snapshot to take, so the look beside has long finished
            // when the session breaks (else the look sees the break, as the look after would).
            for (int i = 0; i < 3000; ++i)
                testing_support::write_file(beside.ws.folder() / "news" / (std::to_string(i) + ".txt"),
                                            std::string(2000, static_cast<char>('a' + i % 26)));
            const auto index_of = [](const SaveFixture& f) {
                return fs::path(must_git({"rev-parse", "--path-format=absolute", "--git-path", "index"}, f.worktree));
            };
            const fs::path beside_index = index_of(beside), after_index = index_of(after);
            testing_support::HookOverride<void(const sessions::integrity::SessionTarget&)> breaking(
                sessions::after_save_snapshot,
                [&](const sessions::integrity::SessionTarget&) { c.breaks(beside.worktree, beside_index); });
            const auto outcome = sessions::apply_save(beside.target(), false, false);

            // The twin: the snapshot, the session broken, then the look and the commit.
            after.snapshot();
            c.breaks(after.worktree, after_index);
            const tolvane_git::ProjectGit git{after.ws.gitdir(), after.ws.folder()};
            const auto sequential = sessions::commit_uncommitted_edits(git, after.worktree, "Fix", "saving");
            ASSERT_FALSE(sequential.ok());
            if (outcome.ok()) {
                ADD_FAILURE() << "the Save went through";
                continue;
            }
            // The texts name each session's own files.
            std::string text = outcome.error();
            const std::string beside_gitdir = beside_index.parent_path().string();
            if (const auto at = text.find(beside_gitdir); at != std::string::npos)
                text.replace(at, beside_gitdir.size(), after_index.parent_path().string());
            EXPECT_EQ(text, sequential.error());
        }
    }
}

// The user's editor saves files while the Save writes a.txt (the first path it puts in place):
// the Save stops there, and its answer says what the next Save will do with each file the user
// changed, settling them as it will. A file the session deletes, or a binary one, keeps the
// session's side without asking (so the answer says so, and tells the user to copy theirs first);
// a text file is brought together with the session's work. The next Save does it and names what
// it kept at the session's side. Before, the answer promised to bring every edit together and the
// next Save deleted report.txt without a word. A file the session renamed is the same: the first
// Save already wrote its new name, and git's merge of a folder holding both names drops the user's
// edit of the old one without a conflict (before, no answer said so).
struct EditedDuringTheWrite {
    const char* name;
    Files session;                       // written in the session (empty content: deleted)
    Files user;                          // written into the folder while the Save writes a.txt
    std::string refusal;                 // the first Save's answer
    std::vector<sessions::KeptSessionSide> kept;  // named by the next Save
    Files folder_after;                  // the next Save's folder (empty content: absent)
};

TEST(SaveTransactionTest, AnEditDuringTheWriteIsAnsweredWithWhatTheNextSaveKeeps) {
    using Kept = sessions::KeptSessionSide::Kept;
    const auto stopped = [](const std::string& paths, const char* them, const std::string& next,
                            const std::string& written = "a.txt") {
        return "Couldn't save session 'Fix': " + paths + " changed in your folder while the Save was writing, so " +
               "Tolvane left " + them + " as you have " + them + " and stopped. Your folder already holds the " +
               "session's version of " + written + "; every other file is as it was. Your session is unchanged — " +
               next;
    };
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const EditedDuringTheWrite cases[] = {
        {"the session deletes report.txt",
         {{"a.txt", "one, changed by the session"}, {"report.txt", ""}},
         {{"report.txt", "the user's report"}},
         stopped("report.txt", "it",
                 "the next Save keeps the session's deletion of report.txt; copy your version elsewhere first if you "
                 "want to keep it."),
         {{"report.txt", Kept::deletion}},
         {{"report.txt", ""}}},
        {"the session renames report.txt to b.txt",
         {{"a.txt", "one, changed by the session"}, {"report.txt", ""}, {"b.txt", "report"}},
         {{"report.txt", "the user's report"}},
         stopped("report.txt", "it",
                 "the next Save keeps the session's deletion of report.txt; copy your version elsewhere first if you "
                 "want to keep it.",
                 "a.txt, b.txt"),
         {{"report.txt", Kept::deletion}},
         {{"report.txt", ""}, {"b.txt", "report"}}},
        {"a binary file on both sides",
         {{"a.txt", "one, changed by the session"}, {"photo.png", png + "session"}},
         {{"photo.png", png + "user"}},
         stopped("photo.png", "it",
                 "the next Save keeps the session's version of photo.png; copy your version elsewhere first if you "
                 "want to keep it."),
         {{"photo.png", Kept::version}},
         {{"photo.png", png + "session"}}},
        {"a deletion, a binary file and a text file",
         {{"a.txt", "one, changed by the session"},
          {"report.txt", ""},
          {"photo.png", png + "session"},
          {"notes.txt", "top\n1\n2\n3\nthe session's bottom\n"}},
         {{"report.txt", "the user's report"},
          {"photo.png", png + "user"},
          {"notes.txt", "the user's top\n1\n2\n3\nbottom\n"}},
         stopped("notes.txt, photo.png, report.txt", "them",
                 "the next Save keeps the session's deletion of report.txt and the session's version of photo.png; "
                 "copy your versions elsewhere first if you want to keep them. Save again to bring your other edits "
                 "and the session's work together."),
         {{"photo.png", Kept::version}, {"report.txt", Kept::deletion}},
         {{"report.txt", ""},
          {"photo.png", png + "session"},
          {"notes.txt", "the user's top\n1\n2\n3\nthe session's bottom\n"}}},
    };
    for (const EditedDuringTheWrite& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"a.txt", "one"}, {"report.txt", "report"}, {"photo.png", png + "base"},
                            {"notes.txt", "top\n1\n2\n3\nbottom\n"}});
        for (const auto& [path, content] : c.session) {
            if (content.empty()) fs::remove(f.worktree / path);
            else testing_support::write_file(f.worktree / path, content);
        }
        f.ws.commit_all(f.worktree, "turn");
        bool edited = false;
        std::optional<testing_support::HookOverride<tolvane::Status(std::string_view,
                                                                    const std::function<tolvane::Status()>&)>>
            editor;
        editor.emplace(sessions::place_written_entry,
                       [&](std::string_view path, const std::function<tolvane::Status()>& place) {
                           if (path == "a.txt" && !edited) {
                               edited = true;
                               for (const auto& [edit, content] : c.user)
                                   testing_support::write_file(f.ws.folder() / edit, content);
                           }
                           return place();
                       });

        const auto refused = sessions::apply_save(f.target(), false, false);
        editor.reset();

        ASSERT_FALSE(refused.ok()) << "the Save went through";
        EXPECT_EQ(refused.error(), c.refusal);
        EXPECT_EQ(f.ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "Sync folder state");

        const auto again = sessions::apply_save(f.target(), false, false);
        const auto& saved = saved_of(again);
        ASSERT_TRUE(saved.published.has_value());
        EXPECT_EQ(saved.kept_session_side, c.kept);
        for (const auto& [path, content] : c.folder_after) {
            SCOPED_TRACE(path);
            if (content.empty()) EXPECT_FALSE(fs::exists(f.ws.folder() / path));
            else EXPECT_EQ(testing_support::read_file(f.ws.folder() / path), content);
        }
    }
}

// The trial of the next Save cannot run (git's merge fails once the write began): the answer still
// names the deletion the next Save keeps, which it keeps whatever the folder holds, and the
// failure is logged.
TEST(SaveTransactionTest, AnEditDuringTheWriteWhoseTrialFailsStillNamesTheDeletion) {
    SaveFixture f(Files{{"a.txt", "one"}, {"report.txt", "report"}});
    testing_support::write_file(f.worktree / "a.txt", "one, changed by the session");
    fs::remove(f.worktree / "report.txt");
    f.ws.commit_all(f.worktree, "turn");
    const fs::path fake = f.use_fake_git();
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> editor(
        sessions::place_written_entry, [&](std::string_view path, const std::function<tolvane::Status()>& place) {
            if (path == "a.txt") {
                testing_support::write_file(fake / "config", "FAKE_GIT_ACTION=silent-128\nFAKE_GIT_ON=merge-tree\n");
                testing_support::write_file(f.ws.folder() / "report.txt", "the user's report");
            }
            return place();
        });
    testing_support::LogCapture logs(logging::Level::warn);

    const auto refused = sessions::apply_save(f.target(), false, false);

    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Couldn't save session 'Fix': report.txt changed in your folder while the Save was writing, so Tolvane "
              "left it as you have it and stopped. Your folder already holds the session's version of a.txt; every "
              "other file is as it was. Your session is unchanged — the next Save keeps the session's deletion of "
              "report.txt; copy your version elsewhere first if you want to keep it.");
    EXPECT_TRUE(logs.contains(
        "Couldn't work out what the next Save of 'Fix' keeps of the files changed meanwhile: git merge-tree failed"));
}

// The session holds files its ignore rules keep out of every commit (an `.env` the agent wrote, a
// `node_modules/` it installed): removing the worktree would delete them, so a closing Save
// refuses with their names before anything is written, and a Save that keeps the session goes
// through and leaves them. OS metadata the private repository ignores itself does not count.
// Before, the closing Save went through and the worktree's removal deleted them.
TEST(SaveTransactionTest, IgnoredFilesNoCommitHoldsStopOnlyAClosingSave) {
    SaveFixture f(Files{{"a.txt", "one"}, {".gitignore", ".env\nnode_modules/\n"}});
    testing_support::write_file(f.worktree / "a.txt", "two");
    testing_support::write_file(f.worktree / ".env", "TOKEN=the agent's\n");
    testing_support::write_file(f.worktree / "node_modules/pkg/index.js", "module.exports = 1;\n");
    testing_support::write_file(f.worktree / ".DS_Store", "finder");
    const std::string main_before = f.ws.main_tip();
    const auto before_state = visible_state(f.ws.folder());

    const auto refused = sessions::apply_save(f.target(), true, false);
    ASSERT_FALSE(refused.ok()) << "the closing Save went through";
    EXPECT_EQ(refused.error(),
              "Couldn't save and close session 'Fix': it holds files its ignore rules keep out of every commit, "
              "which closing would delete: .env, node_modules/. Nothing was written — move them out of the session "
              "folder, or save without closing the session.");
    EXPECT_EQ(visible_state(f.ws.folder()), before_state);
    EXPECT_EQ(f.ws.main_tip(), main_before);
    EXPECT_EQ(testing_support::read_file(f.worktree / ".env"), "TOKEN=the agent's\n");

    const auto kept = sessions::apply_save(f.target(), false, false);
    ASSERT_TRUE(saved_of(kept).published.has_value());
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "a.txt"), "two");
    EXPECT_FALSE(fs::exists(f.ws.folder() / ".env"));
    EXPECT_EQ(testing_support::read_file(f.worktree / ".env"), "TOKEN=the agent's\n");
    EXPECT_TRUE(fs::exists(f.worktree / "node_modules/pkg/index.js"));
}

// A removal that fails for good ends the write: the publishing ref goes, `main` keeps `base`.
TEST(SaveTransactionTest, AFailedFolderWriteLeavesMainAtBaseAndNoPublishingRef) {
    SaveFixture f({{"a.txt", "one"}, {"d.txt", "doomed"}});
    fs::remove(f.worktree / "d.txt");
    testing_support::HookOverride<sessions::RemoveDeletedPath> refuse(
        sessions::remove_deleted_path, [](const fs::path&, std::string_view, const sessions::Removal&) {
            return sessions::BeneathResult{sessions::BeneathOutcome::Failed, EPERM, "Operation not permitted"};
        });
    testing_support::HookOverride<void(std::chrono::milliseconds)> no_sleep(sessions::home_write_sleep,
                                                                            [](std::chrono::milliseconds) {});

    const auto outcome = sessions::apply_save(f.target(), false, false);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(),
              "Couldn't sync the published changes to your folder: Failed to remove d.txt on Save: Operation not "
              "permitted. Nothing in your folder was changed. Your session is unchanged — Save again once the folder "
              "can be written to.");
    EXPECT_EQ(f.ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "Sync folder state");
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/publishing"}), "");
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "d.txt"), "doomed");
}

// `main` moves while the folder is written: the compare-and-swap refuses and the Save says so.
TEST(SaveTransactionTest, MainMovedDuringTheWriteFailsTheCompareAndSwap) {
    SaveFixture f({{"a.txt", "one"}, {"d.txt", "doomed"}});
    fs::remove(f.worktree / "d.txt");
    const std::string fork = f.ws.main_tip();
    testing_support::HookOverride<sessions::RemoveDeletedPath> move_main(
        sessions::remove_deleted_path, [&](const fs::path&, std::string_view, const sessions::Removal& remove) {
            const std::string other = f.ws.git_dir({"-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                                    "commit-tree", fork + "^{tree}", "-p", fork, "-m", "elsewhere"});
            f.ws.git_dir({"update-ref", "refs/heads/main", other});
            return remove();
        });

    const auto outcome = sessions::apply_save(f.target(), false, false);
    ASSERT_FALSE(outcome.ok());
    const std::string start = "Couldn't publish session 'Fix' — the workspace changed underneath the Save: ";
    EXPECT_EQ(outcome.error().substr(0, start.size()), start) << outcome.error();
    EXPECT_NE(outcome.error().find(". Reopen the workspace to reconcile."), std::string::npos);
    EXPECT_EQ(f.ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "elsewhere");
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/publishing"}), "");
    EXPECT_FALSE(fs::exists(f.ws.folder() / "d.txt"));
}

// `main` moves while the folder is written, by a snapshot of the user's edit of a file the Save
// leaves alone (a writer outside this process: inside it, the Save's lock keeps every snapshot
// out): the compare-and-swap refuses, and the index the Save refreshed must not hold the base's
// version of that file, or the next snapshot of just the paths where the folder and `main` differ
// (none) commits the edit's undoing onto `main`.
TEST(SaveTransactionTest, AnEditSnapshottedWhileTheSaveWritesOutlivesTheRefusedCompareAndSwap) {
    SaveFixture f({{"a.txt", "one"}, {"u.txt", "yours"}, {"d.txt", "doomed"}});
    testing_support::write_file(f.worktree / "a.txt", "one, changed by the session");
    fs::remove(f.worktree / "d.txt");
    f.ws.commit_all(f.worktree, "turn");
    const auto snapshot_of = [&](std::vector<std::string> paths) {
        f.snapshot(checkpoint::SnapshotScope{checkpoint::SnapshotScope::Kind::paths, std::move(paths)});
    };
    testing_support::HookOverride<sessions::RemoveDeletedPath> edit_and_snapshot(
        sessions::remove_deleted_path, [&](const fs::path&, std::string_view, const sessions::Removal& remove) {
            testing_support::write_file(f.ws.folder() / "u.txt", "yours, edited");
            snapshot_of({"u.txt"});
            return remove();
        });

    const auto outcome = sessions::apply_save(f.target(), false, false);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().find("the workspace changed underneath the Save"), std::string::npos)
        << outcome.error();
    const std::string moved = f.ws.main_tip();
    ASSERT_EQ(f.tree_files(moved).at("u.txt"), "yours, edited");

    snapshot_of({});
    EXPECT_EQ(f.tree_files(f.ws.main_tip()).at("u.txt"), "yours, edited");
    EXPECT_EQ(testing_support::read_file(f.ws.folder() / "u.txt"), "yours, edited");
}

TEST(SaveTransactionTest, APendingBaselineIsRefusedBeforeAnythingRuns) {
    SaveFixture f(Files{{"a.txt", "one"}});
    testing_support::write_file(f.worktree / "a.txt", "two");
    const std::string main_before = f.ws.main_tip();

    const auto refused = sessions::apply_save(f.target(), false, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Couldn't save 'Fix' yet: Tolvane hasn't been able to read your workspace folder since this session was "
              "created, so it can't publish into it safely. Nothing is lost — your work stays in the session, and Save "
              "comes back as soon as the folder is reachable again.");
    EXPECT_EQ(f.ws.main_tip(), main_before);
    EXPECT_EQ(must_git({"status", "--porcelain"}, f.worktree), " M a.txt");
}

// After a Save stopped once its write was whole: the user edits a written file, renames another and
// renames and edits a file the Save did not touch; then a second session, forked from `main` as it
// stands, makes a file of its own and is Pulled, which brings the folder in as of its last snapshot.
void the_user_edits_and_another_session_pulls(SaveFixture& f) {
    testing_support::write_file(f.ws.folder() / "a.txt", "mine");
    fs::rename(f.ws.folder() / "b/new.txt", f.ws.folder() / "b/renamed.txt");
    fs::rename(f.ws.folder() / "keep.txt", f.ws.folder() / "kept.txt");
    testing_support::write_file(f.ws.folder() / "kept.txt", "kept, renamed and edited");
    const fs::path other = f.ws.add_session("y-def456");
    testing_support::write_file(other / "c.txt", "the other session's");
    f.ws.commit_all(other, "other turn");
    const sessions::integrity::SessionTarget b{f.ws.gitdir(), f.ws.folder().string(), "session/y-def456",
                                               other.string(), "Other"};
    const auto pulled = sessions::pull_session(b, std::nullopt);
    ASSERT_TRUE(pulled.ok()) << pulled.error();
}

// The Save of `f`'s session while a git the user runs holds the folder's index lock from the write
// on: the write is whole, the refresh fails, and the Save asks to be tried again.
void save_with_the_index_locked(SaveFixture& f) {
    const fs::path index_lock = f.ws.gitdir() / "index.lock";
    std::optional<testing_support::HeldLock> held;
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> locking(
        sessions::place_written_entry, [&](std::string_view, const std::function<tolvane::Status()>& place) {
            held.emplace(index_lock);
            return place();
        });
    const auto outcome = sessions::apply_save(f.target(), false, false);
    held.reset();
    ASSERT_FALSE(outcome.ok());
    ASSERT_NE(outcome.error().find("Save again to finish."), std::string::npos) << outcome.error();
}

// The Save whose refresh failed (the folder holds its write, `main` and the index the base), then
// the user's or the agent's next step, then the Save again: it keeps what the user did to the
// written files, edits, deletions and put-backs alike, as it would after a Save that finished, and
// merges a later turn of the session without a conflict the user never made. Had the next commit
// onto `main` known nothing of the write, the next Save forked at the base and took the session's
// files in the folder for the user's own edits of it: a file the user deleted or put back to the
// base's came back as the session's without a word, and a turn that changed a written file again
// conflicted with the session's own earlier version.
TEST(SaveTransactionTest, TheSaveAfterAFailedRefreshKeepsWhatTheUserDidToTheWrite) {
    struct Case {
        const char* name;
        std::function<void(SaveFixture&)> act;
        Files session_brings;  // what the Save writes over the folder as the user left it
    };
    const Case cases[] = {
        {"the user deletes a file the session added",
         [](SaveFixture& f) { fs::remove(f.ws.folder() / "b/new.txt"); }, {}},
        {"the user brings the removed file back",
         [](SaveFixture& f) { testing_support::write_file(f.ws.folder() / "gone.txt", "gone soon"); }, {}},
        {"the user puts a written file back",
         [](SaveFixture& f) { testing_support::write_file(f.ws.folder() / "a.txt", "one"); }, {}},
        {"a snapshot of the listed edit of another file, then the user deletes an added one",
         [](SaveFixture& f) {
             testing_support::write_file(f.ws.folder() / "keep.txt", "kept, edited");
             f.snapshot(checkpoint::SnapshotScope{checkpoint::SnapshotScope::Kind::paths, {"keep.txt"}});
             fs::remove(f.ws.folder() / "b/new.txt");
         },
         {}},
        {"a turn of the session changes a written file again",
         [](SaveFixture& f) {
             testing_support::write_file(f.worktree / "a.txt", "the session's second version");
             f.ws.commit_all(f.worktree, "turn 2");
         },
         {{"a.txt", "the session's second version"}}},
        {"the user edits a written file",
         [](SaveFixture& f) { testing_support::write_file(f.ws.folder() / "a.txt", "mine"); }, {}},
        {"the user edits and renames written and other files, then another session is Pulled",
         the_user_edits_and_another_session_pulls, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
        f.change_a_add_b_delete_gone();
        ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
        c.act(f);
        Files expected = f.folder_files();
        for (const auto& [path, content] : c.session_brings) expected[path] = content;

        const auto again = sessions::apply_save(f.target(), false, false);
        ASSERT_TRUE(again.ok()) << again.error();
        // Without a later turn `main` holds the session's work already, and nothing is published.
        const auto& saved = saved_of(again);
        EXPECT_EQ(saved.kept_session_side, std::vector<sessions::KeptSessionSide>{});
        EXPECT_EQ(f.folder_files(), expected);
        EXPECT_EQ(f.tree_files(f.ws.main_tip()), expected);
    }
}


// The state a Save whose refresh failed leaves: `main` and the index at the base, the folder at the
// merge, the written ref naming the merge.
void back_to_the_stopped_save(SaveFixture& f, const std::string& base, const std::string& merge) {
    f.ws.git_dir({"update-ref", "refs/heads/main", base});
    f.ws.git_dir({"read-tree", base});
    f.ws.git_dir({"update-ref", "refs/tolvane/written", merge});
}

// The Save whose refresh failed, then the next snapshot (and, on its own, the finish) with the
// process's descriptors run out at every depth: whatever fails, `main` stays at the base with the
// written ref standing, or holds the merge on its own line with the index past it; never the
// folder committed onto the base, nor `main` on the merge over an index of the base.
TEST(SaveTransactionTest, AShortageOfDescriptorsNeverLosesTheWrittenMerge) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
    f.change_a_add_b_delete_gone();
    const std::string base = f.ws.main_tip();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    testing_support::write_file(f.ws.folder() / "keep.txt", "kept, edited by the user");
    const auto check = [&](const std::string& at) {
        const std::string main = f.ws.main_tip();
        if (main == base) {
            EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/tolvane/written"}), merge) << at;
            return;
        }
        const std::string line = f.ws.git_dir({"rev-list", "--first-parent", "refs/heads/main"});
        EXPECT_NE(line.find(merge), std::string::npos) << at << line;
        if (main == merge) {
            EXPECT_EQ(f.ws.git_dir({"write-tree"}), f.ws.git_dir({"rev-parse", merge + "^{tree}"})) << at;
        }
    };
    for (std::size_t left = 0; left <= 48; ++left) {
        const std::string at = "left " + std::to_string(left);
        back_to_the_stopped_save(f, base, merge);
        {
            checkpoint::CancelFlag never{false};
            testing_support::FewDescriptors few(left);
            ASSERT_TRUE(few.ok());
            (void)checkpoint::snapshot_folder_to_main(f.ws.folder(), f.ws.gitdir(),
                                                      checkpoint::UNLIMITED_SNAPSHOT_BUDGET, {}, "Sync folder state",
                                                      never, [](std::uint64_t, std::optional<std::uint64_t>) {});
        }
        check("snapshot, " + at);
        back_to_the_stopped_save(f, base, merge);
        {
            auto repo = checkpoint::open_repo(f.ws.gitdir(), f.ws.folder().native());
            ASSERT_TRUE(repo.ok()) << repo.error();
            testing_support::FewDescriptors few(left);
            ASSERT_TRUE(few.ok());
            std::lock_guard<std::mutex> one_at_a_time(checkpoint::SNAPSHOT_MAIN_LOCK);
            checkpoint::finish_interrupted_save(repo->get(), f.ws.folder());
        }
        check("finish, " + at);
    }
}

// The Save whose refresh failed, then the next snapshot, during whose walk (the finish done) the
// folder of a file the Save added is swapped for a link to a folder outside holding a file of that
// name: nothing is read through the link, and `main` holds the merge under the snapshot.
TEST(SaveTransactionTest, ALinkSwappedInForAWrittenFolderAfterTheFinishIsNotFollowed) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
    f.change_a_add_b_delete_gone();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    testing_support::TempDir outside;
    testing_support::write_file(outside.path() / "new.txt", "outside the folder");
    bool swapped = false;
    const auto swap = [&] {
        if (swapped) return;
        swapped = true;
        fs::remove_all(f.ws.folder() / "b");
        fs::create_directory_symlink(outside.path(), f.ws.folder() / "b");
    };
    testing_support::HookOverride<void(std::string_view)> walking(checkpoint::on_walk_path,
                                                                   [&](std::string_view) { swap(); });
    testing_support::HookOverride<void(std::string_view)> comparing(checkpoint::on_compare_path,
                                                                     [&](std::string_view) { swap(); });
    testing_support::HookOverride<void(const std::vector<std::string>&)> narrowing(
        checkpoint::on_narrowed_compare, [&](const std::vector<std::string>&) { swap(); });
    f.snapshot();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/heads/main^"}), merge);
    const std::string listed = f.ws.git_dir({"ls-tree", "-r", "refs/heads/main"});
    EXPECT_EQ(listed.find("new.txt"), std::string::npos) << listed;
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
}

// The finish's every log line names the folder; a folder whose path holds a line break, an escape or
// bytes that are no UTF-8 is named escaped, on each way out: a written ref naming no object, one
// `main` no longer stands under, an index it cannot refresh, and the finish done.
TEST(SaveTransactionTest, TheFinishNamesAnOddFolderEscaped) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
    f.change_a_add_b_delete_gone();
    const std::string base = f.ws.main_tip();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    const std::string elsewhere = f.ws.git_dir({"-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                                "commit-tree", base + "^{tree}", "-p", base, "-m", "elsewhere"});
    const fs::path index_lock = f.ws.gitdir() / "index.lock";
    std::optional<testing_support::HeldLock> held;
    struct Way {
        const char* name;
        std::function<void()> set;
        const char* logged;  // a fragment of the line
    };
    const Way ways[] = {
        {"a ref naming no object",
         [&] { testing_support::write_file(f.ws.gitdir() / "refs/tolvane/written", std::string(40, '7').append("\n")); },
         "Couldn't read the merge"},
        {"a ref main no longer stands under",
         [&] {
             f.ws.git_dir({"update-ref", "refs/tolvane/written", merge});
             f.ws.git_dir({"update-ref", "refs/heads/main", elsewhere});
         },
         "Dropped the record"},
        {"an index it cannot refresh",
         [&] {
             back_to_the_stopped_save(f, base, merge);
             held.emplace(index_lock);
         },
         "Couldn't finish the Save"},
        {"the finish done",
         [&] {
             held.reset();
             back_to_the_stopped_save(f, base, merge);
         },
         "Finished the Save"},
    };
    auto repo = checkpoint::open_repo(f.ws.gitdir(), f.ws.folder().native());
    ASSERT_TRUE(repo.ok()) << repo.error();
    for (const std::string& odd : {std::string("/x\nWARN forged line"), std::string("/x\x1b[2Jy"), std::string("/x\xff\xfey")}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            way.set();
            testing_support::LogCapture logs;
            {
                std::lock_guard<std::mutex> one_at_a_time(checkpoint::SNAPSHOT_MAIN_LOCK);
                checkpoint::finish_interrupted_save(repo->get(), f.ws.folder().string() + odd);
            }
            EXPECT_TRUE(logs.contains(way.logged));
            for (const std::string& message : logs.messages())
                EXPECT_EQ(testing_support::raw_outside_bytes(message), "") << message;
        }
        held.reset();
    }
}

// What may stand where a Save put a.txt ("one, changed by the session") by the time its index is
// refreshed or its finish runs: a FIFO no writer opens, a link to an endless device, or a file of
// the same size with other bytes; and what `main` holds there after the next snapshot.
struct InPlaceOfAWrittenFile {
    const char* name;
    std::function<void(const fs::path&)> put;
    std::optional<std::string> recorded;  // a.txt's content on `main` then; none when not a file
};
std::vector<InPlaceOfAWrittenFile> in_place_of_a_written_file() {
    return {
        {"a FIFO", [](const fs::path& a) { fs::remove(a); ASSERT_EQ(::mkfifo(a.c_str(), 0644), 0); }, std::nullopt},
        {"a link to /dev/zero", [](const fs::path& a) { fs::remove(a); fs::create_symlink("/dev/zero", a); },
         std::nullopt},
        {"a file of the same size with other bytes",
         [](const fs::path& a) { testing_support::write_file(a, "ONE, CHANGED BY THE SESSION"); },
         std::string("ONE, CHANGED BY THE SESSION")},
    };
}

// The Save whose refresh failed, then a written file replaced before the next snapshot finishes
// the Save: the snapshot ends (nothing waits on the FIFO or reads the device), `main` holds the
// merge under it and records what stands there, as the folder's own change.
TEST(SaveTransactionTest, AWrittenFileReplacedBeforeTheFinishIsRecordedOnTheMerge) {
    for (const InPlaceOfAWrittenFile& c : in_place_of_a_written_file()) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
        f.change_a_add_b_delete_gone();
        ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
        const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
        ASSERT_NO_FATAL_FAILURE(c.put(f.ws.folder() / "a.txt"));

        f.snapshot();
        EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/heads/main^"}), merge);
        const std::string listed = f.ws.git_dir({"ls-tree", "refs/heads/main", "a.txt"});
        if (c.recorded) {
            EXPECT_EQ(f.ws.git_dir({"show", "refs/heads/main:a.txt"}), *c.recorded);
        } else {
            EXPECT_EQ(listed.rfind("100", 0), std::string::npos) << listed;
        }
        EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
    }
}

// A written file replaced right after the Save put it, before its index refresh: the Save ends,
// and the next snapshot records what stands there on the merge.
TEST(SaveTransactionTest, AWrittenFileReplacedBeforeTheRefreshIsRecordedOnTheMerge) {
    for (const InPlaceOfAWrittenFile& c : in_place_of_a_written_file()) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
        f.change_a_add_b_delete_gone();
        {
            testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)>
                replacing(sessions::place_written_entry,
                          [&](std::string_view path, const std::function<tolvane::Status()>& place) {
                              tolvane::Status placed = place();
                              if (placed && path == "a.txt") c.put(f.ws.folder() / "a.txt");
                              return placed;
                          });
            (void)sessions::apply_save(f.target(), false, false);
        }
        f.snapshot();
        const std::string merges = f.ws.git_dir({"log", "--merges", "--format=%s", "refs/heads/main"});
        EXPECT_EQ(merges, "Merge session: Fix");
        if (c.recorded) {
            EXPECT_EQ(f.ws.git_dir({"show", "refs/heads/main:a.txt"}), *c.recorded);
        } else {
            const std::string listed = f.ws.git_dir({"ls-tree", "refs/heads/main", "a.txt"});
            EXPECT_EQ(listed.rfind("100", 0), std::string::npos) << listed;
        }
        EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
    }
}

// The Save whose refresh failed, then a burst of snapshots and checkpoints of the folder from many
// threads at once: the Save is finished once, `main` holds its merge once, on its own line, and the
// user's edit on it.
TEST(SaveTransactionTest, ABurstOfCommitsAfterAStoppedSaveFinishesItOnce) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
    f.change_a_add_b_delete_gone();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    testing_support::write_file(f.ws.folder() / "keep.txt", "kept, edited by the user");
    constexpr int THREADS = 12;
    std::vector<std::thread> burst;
    for (int t = 0; t < THREADS; ++t)
        burst.emplace_back([&, t] {
            if (t % 2 == 0) {
                checkpoint::CancelFlag never{false};
                (void)checkpoint::snapshot_folder_to_main(f.ws.folder(), f.ws.gitdir(),
                                                          checkpoint::UNLIMITED_SNAPSHOT_BUDGET, {},
                                                          "Sync folder state", never,
                                                          [](std::uint64_t, std::optional<std::uint64_t>) {});
            } else {
                (void)checkpoint::create_checkpoint(f.ws.folder().string(), f.ws.gitdir(), {}, "Checkpoint");
            }
        });
    for (std::thread& thread : burst) thread.join();
    EXPECT_EQ(f.ws.git_dir({"log", "--merges", "--format=%H", "refs/heads/main"}), merge);
    const std::string line = f.ws.git_dir({"rev-list", "--first-parent", "refs/heads/main"});
    EXPECT_NE(line.find(merge), std::string::npos) << line;
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), f.folder_files());
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
    EXPECT_EQ(f.ws.git_dir({"diff", "--name-only", merge, "refs/heads/main"}), "keep.txt");
}

// The Save whose refresh failed, the user's deletion of a file it wrote, then a commit onto `main`
// by one of the app's ways while the git that held the index's lock still holds it: the finish
// cannot make the index the merge's, so nothing may go onto the base either. Committed there,
// `main` no longer stood under the merge, whose record the next commit dropped, and the folder went
// down as the user's edits of the base: the Save after it brought the deleted file back.
TEST(SaveTransactionTest, ACommitThatCannotFinishTheWrittenMergeLeavesMainAtTheBase) {
    struct Case {
        const char* name;
        std::function<void(SaveFixture&)> commit;  // whether it fails or not
    };
    const Case cases[] = {
        {"a whole snapshot",
         [](SaveFixture& f) {
             checkpoint::CancelFlag never{false};
             (void)checkpoint::snapshot_folder_to_main(f.ws.folder(), f.ws.gitdir(),
                                                       checkpoint::UNLIMITED_SNAPSHOT_BUDGET, {}, "Sync folder state",
                                                       never, [](std::uint64_t, std::optional<std::uint64_t>) {});
         }},
        {"a checkpoint of the folder",
         [](SaveFixture& f) {
             (void)checkpoint::create_checkpoint(f.ws.folder().string(), f.ws.gitdir(), {}, "Checkpoint");
         }},
        {"a checkpoint of the deleted file",
         [](SaveFixture& f) {
             (void)checkpoint::create_checkpoint(f.ws.folder().string(), f.ws.gitdir(), {"b/new.txt"}, "Checkpoint");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
        f.change_a_add_b_delete_gone();
        const std::string base = f.ws.main_tip();
        ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
        const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
        fs::remove(f.ws.folder() / "b/new.txt");
        const Files expected = f.folder_files();

        std::optional<testing_support::HeldLock> held(std::in_place, f.ws.gitdir() / "index.lock");
        c.commit(f);
        held.reset();
        EXPECT_EQ(f.ws.main_tip(), base);
        EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/tolvane/written"}), merge);

        const auto again = sessions::apply_save(f.target(), false, false);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(saved_of(again).kept_session_side, std::vector<sessions::KeptSessionSide>{});
        EXPECT_EQ(f.folder_files(), expected);
        EXPECT_EQ(f.tree_files(f.ws.main_tip()), expected);
    }
}

// The refresh failed and `main` was moved meanwhile by a writer outside this process: the merge the
// folder holds no longer stands on `main`, so the next snapshot leaves `main` where that writer put
// it (never back to the base, nor onto the merge beside that commit) and records the folder on it.
TEST(SaveTransactionTest, AWrittenMergeThatNoLongerStandsOnMainNeverMovesIt) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}});
    f.change_a_add_b_delete_gone();
    const std::string base = f.ws.main_tip();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    ASSERT_EQ(f.ws.git_dir({"log", "-1", "--format=%s", "refs/tolvane/written"}), "Merge session: Fix");
    const std::string elsewhere = f.ws.git_dir({"-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                                "commit-tree", base + "^{tree}", "-p", base, "-m", "elsewhere"});
    f.ws.git_dir({"update-ref", "refs/heads/main", elsewhere, base});

    f.snapshot();
    EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/heads/main^"}), elsewhere);
    EXPECT_EQ(f.ws.git_dir({"log", "--merges", "--format=%s", "refs/heads/main"}), "");
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), f.folder_files());
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
}

// The Save whose refresh failed, the user's deletion of a file it wrote, then a commit onto `main`
// by each of the app's ways to make one: `main` holds the merge first, and the commit on it records
// just the deletion. Onto the base, it recorded the session's files as the user's own edits of it.
TEST(SaveTransactionTest, EveryCommitOntoMainPutsTheWrittenMergeUnderIt) {
    struct Case {
        const char* name;
        std::function<void(SaveFixture&)> commit;
    };
    const Case cases[] = {
        {"a snapshot of the listed deletion",
         [](SaveFixture& f) {
             f.snapshot(checkpoint::SnapshotScope{checkpoint::SnapshotScope::Kind::paths, {"b/new.txt"}});
         }},
        {"a whole snapshot", [](SaveFixture& f) { f.snapshot(); }},
        {"a checkpoint of the folder",
         [](SaveFixture& f) {
             auto made = checkpoint::create_checkpoint(f.ws.folder().string(), f.ws.gitdir(), {}, "Checkpoint");
             ASSERT_TRUE(made.ok()) << made.error();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
        f.change_a_add_b_delete_gone();
        ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
        const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
        fs::remove(f.ws.folder() / "b/new.txt");

        c.commit(f);
        EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/heads/main^"}), merge);
        EXPECT_EQ(f.tree_files(f.ws.main_tip()), f.folder_files());
        EXPECT_EQ(f.ws.git_dir({"diff", "--name-status", merge, "refs/heads/main"}), "D\tb/new.txt");
        EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
    }
}

// The Save whose refresh failed (as after a kill once its write was whole), then the user puts
// a.txt back as the base has it, removes b/new.txt and edits keep.txt; a snapshot of the paths
// where the folder differs from `main` as its caller last knew it (the base: keep.txt and the
// deletion of gone.txt) finishes the Save first, which moves `main` onto the merge: the paths the
// merge changed are looked at too, so `main` holds the folder as it is, not the session's a.txt
// and b/new.txt the user took out.
TEST(SaveTransactionTest, ASnapshotOfListedPathsAfterTheFinishLooksAtWhatTheMergeChanged) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
    f.change_a_add_b_delete_gone();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    testing_support::write_file(f.ws.folder() / "a.txt", "one");
    fs::remove(f.ws.folder() / "b/new.txt");
    testing_support::write_file(f.ws.folder() / "keep.txt", "kept, edited by the user");

    f.snapshot(checkpoint::SnapshotScope{checkpoint::SnapshotScope::Kind::paths, {"gone.txt", "keep.txt"}});
    EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/heads/main^"}), merge);
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), f.folder_files());
    EXPECT_EQ(f.folder_files(), (std::map<std::string, std::string>{{"a.txt", "one"},
                                                                     {"keep.txt", "kept, edited by the user"}}));
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
}

// Session A's Save stopped once its write was whole, the user's deletion of a file it wrote, then
// session B's Save first, then A's again: B's merge stands on A's on `main`'s own line, B's write
// meets the folder as it is (the deletion stays, B's file comes in), and A's Save after it brings
// back nothing of its own.
TEST(SaveTransactionTest, AnotherSessionSavedFirstStandsOnTheWrittenMerge) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
    const fs::path other = f.ws.add_session("y-def456");
    const sessions::integrity::SessionTarget b{f.ws.gitdir(), f.ws.folder().string(), "session/y-def456",
                                               other.string(), "Other"};
    f.change_a_add_b_delete_gone();
    testing_support::write_file(other / "keep.txt", "kept, by the other session");
    f.ws.commit_all(other, "other turn");
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    fs::remove(f.ws.folder() / "b/new.txt");

    const auto by_b = sessions::apply_save(b, false, false);
    EXPECT_TRUE(saved_of(by_b).published.has_value());
    const Files expected{{"a.txt", "one, changed by the session"}, {"keep.txt", "kept, by the other session"}};
    EXPECT_EQ(f.folder_files(), expected);
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), expected);
    const std::string line = f.ws.git_dir({"rev-list", "--first-parent", "refs/heads/main"});
    EXPECT_NE(line.find(merge), std::string::npos) << line;

    const auto by_a = sessions::apply_save(f.target(), false, false);
    EXPECT_EQ(saved_of(by_a).kept_session_side, std::vector<sessions::KeptSessionSide>{});
    EXPECT_EQ(f.folder_files(), expected);
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), expected);
}

// Session A's Save stopped once its write was whole; in session B the agent adds a file, deletes
// another and runs plain `git checkout main` (the private repository is bare, so git allows it);
// then B's turn is checkpointed. The checkpoint is refused with the text the HEAD check gives, and
// commits and finishes nothing: `main`, the written ref and B's branch stay where they were. B's
// next Save is refused by the HEAD check. The user's next edit in the folder then finishes A's
// Save: `main` holds A's merge and the edit on top. Finished against B's worktree, `main` took A's
// merge, then B's files as the folder's "Changes", and the next snapshot recorded A's files as
// taken back though the folder held them.
TEST(SaveTransactionTest, ASessionsCheckpointOffItsOwnBranchFinishesNoStoppedSave) {
    SaveFixture f(Files{{"a.txt", "one"}, {"keep.txt", "kept"}});
    const fs::path other = f.ws.add_session("y-def456");
    f.ws.open_window("main", {f.worktree, other});
    testing_support::write_file(f.worktree / "a.txt", "one, changed by A");
    testing_support::write_file(f.worktree / "a_new.txt", "new in A");
    f.ws.commit_all(f.worktree, "A's turn");
    const std::string base = f.ws.main_tip();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    const std::string b_tip = f.ws.git_dir({"rev-parse", "refs/heads/session/y-def456"});

    testing_support::write_file(other / "b_work.txt", "B's work");
    fs::remove(other / "keep.txt");
    must_git({"checkout", "-q", "main"}, other);
    ASSERT_EQ(must_git({"symbolic-ref", "HEAD"}, other), "refs/heads/main");

    const auto made = checkpoint::create_checkpoint(other.string(), f.ws.gitdir(), {}, "Changes");
    ASSERT_FALSE(made.ok()) << "a checkpoint was made";
    const std::string name = other.filename().string();
    EXPECT_EQ(made.error(),
              "'" + name + "' is working outside its own history (it has uncommitted changes); Tolvane left it alone");
    EXPECT_EQ(f.ws.main_tip(), base);
    EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/tolvane/written"}), merge);
    EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/heads/session/y-def456"}), b_tip);

    const sessions::integrity::SessionTarget b{f.ws.gitdir(), f.ws.folder().string(), "session/y-def456",
                                               other.string(), "Other"};
    const auto b_save = sessions::apply_save(b, false, false);
    ASSERT_FALSE(b_save.ok());
    EXPECT_EQ(b_save.error(), "Couldn't save session 'Other': 'Other' is working outside its own history (it has "
                              "uncommitted changes); Tolvane left it alone. Nothing was published \xE2\x80\x94 "
                              "commit or discard the changes in the session and try again.");
    EXPECT_EQ(f.ws.main_tip(), base);

    testing_support::write_file(f.ws.folder() / "keep.txt", "kept, edited by the user");
    f.snapshot(checkpoint::SnapshotScope{checkpoint::SnapshotScope::Kind::paths, {"keep.txt"}});
    EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/heads/main^"}), merge);
    const Files expected{{"a.txt", "one, changed by A"}, {"a_new.txt", "new in A"}, {"keep.txt", "kept, edited by the user"}};
    EXPECT_EQ(f.folder_files(), expected);
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), expected);
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
}

// The Save whose refresh failed over a folder whose `main` still tracks OS metadata an older build
// committed, the user's deletion of a file it wrote, then the checks run when the session is looked
// at, which untrack the metadata by a commit onto `main`, then the Save again: the deletion stands.
// Untracked onto the base, the commit moved `main` from under the written merge, which was then
// dropped, and the folder was recorded as the user's edits of the base: the Save brought the
// deleted file back as the session's.
TEST(SaveTransactionTest, UntrackingTheFoldersMetadataPutsTheWrittenMergeUnderItFirst) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
    testing_support::write_file(f.ws.folder() / ".DS_Store", "finder");
    const std::string folder = f.ws.folder().string();
    f.ws.git_dir({"--work-tree", folder, "add", "-f", "--", ".DS_Store"});
    f.ws.git_dir({"--work-tree", folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit",
                  "-q", "-m", "an older build's commit"});
    f.change_a_add_b_delete_gone();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    ASSERT_EQ(f.ws.git_dir({"ls-tree", "--name-only", merge + "^", ".DS_Store"}), ".DS_Store");
    fs::remove(f.ws.folder() / "b/new.txt");

    (void)sessions::integrity::verify_session_integrity(f.target(), std::nullopt, false, false);
    ASSERT_EQ(f.ws.git_dir({"ls-tree", "--name-only", "refs/heads/main", ".DS_Store"}), "");
    Files expected = f.folder_files();
    const auto again = sessions::apply_save(f.target(), false, false);
    EXPECT_EQ(saved_of(again).kept_session_side, std::vector<sessions::KeptSessionSide>{});
    EXPECT_EQ(f.folder_files(), expected);
    expected.erase(".DS_Store");
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), expected);
    // The merge stands on `main`'s own line, the untracking on it.
    const std::string line = f.ws.git_dir({"rev-list", "--first-parent", "refs/heads/main"});
    EXPECT_NE(line.find(merge), std::string::npos) << line;
}

// The same, with the index's lock still held by the user's git while the checks run: the finish
// cannot make the index the merge's, so the untracking waits. Untracked onto the base regardless,
// `main` no longer stood under the merge, whose record the next commit dropped, and the folder
// went down as the user's edits of the base: the Save brought the deleted file back.
TEST(SaveTransactionTest, UntrackingWaitsWhileTheWrittenMergeCannotGoUnderMain) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
    testing_support::write_file(f.ws.folder() / ".DS_Store", "finder");
    const std::string folder = f.ws.folder().string();
    f.ws.git_dir({"--work-tree", folder, "add", "-f", "--", ".DS_Store"});
    f.ws.git_dir({"--work-tree", folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit",
                  "-q", "-m", "an older build's commit"});
    f.change_a_add_b_delete_gone();
    const std::string base = f.ws.main_tip();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    fs::remove(f.ws.folder() / "b/new.txt");

    std::optional<testing_support::HeldLock> held(std::in_place, f.ws.gitdir() / "index.lock");
    (void)sessions::integrity::verify_session_integrity(f.target(), std::nullopt, false, false);
    held.reset();
    EXPECT_EQ(f.ws.main_tip(), base);
    EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/tolvane/written"}), merge);

    Files expected = f.folder_files();
    const auto again = sessions::apply_save(f.target(), false, false);
    EXPECT_EQ(saved_of(again).kept_session_side, std::vector<sessions::KeptSessionSide>{});
    EXPECT_EQ(f.folder_files(), expected);
    const std::string line = f.ws.git_dir({"rev-list", "--first-parent", "refs/heads/main"});
    EXPECT_NE(line.find(merge), std::string::npos) << line;
}

// The Save whose refresh failed, then a restore of the folder to the checkpoint before it: the
// folder holds that checkpoint again, what the Save added gone with the rest of its write. Judged
// against the base, the restore took the file the Save added for one no commit tracked, and kept it.
TEST(SaveTransactionTest, ARestoreAfterAStoppedSaveTakesItsWriteForTracked) {
    SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
    const std::string before = f.ws.main_tip();
    const Files at_the_checkpoint = f.tree_files(before);
    f.change_a_add_b_delete_gone();
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));

    auto restored = checkpoint::restore_checkpoint(f.ws.gitdir(), f.ws.folder().string(), before.substr(0, 12));
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(f.folder_files(), at_the_checkpoint);
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), at_the_checkpoint);
    f.snapshot();
    EXPECT_EQ(f.tree_files(f.ws.main_tip()), at_the_checkpoint);
    EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
}

// The written ref as no Save leaves it (another process of the machine writing into the private
// repository): naming a tree, a blob, no object at all, a commit of no parents, or a commit on
// `main` whose tree has nothing to do with the folder. The user's edit made meanwhile is recorded
// by the next snapshot whatever the ref names, and `main` keeps its history.
TEST(SaveTransactionTest, AnOddWrittenRefNeverCostsTheFolderAnything) {
    struct Case {
        const char* name;
        std::function<std::string(SaveFixture&)> target;  // what the ref names
    };
    const auto commit = [](SaveFixture& f, const std::vector<std::string>& parents) {
        std::vector<std::string> args{"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit-tree",
                                      f.ws.git_dir({"hash-object", "-t", "tree", "-w", "/dev/null"})};
        for (const std::string& parent : parents) args.insert(args.end(), {"-p", parent});
        args.insert(args.end(), {"-m", "planted"});
        return f.ws.git_dir(args);
    };
    const Case cases[] = {
        {"a tree", [](SaveFixture& f) { return f.ws.git_dir({"rev-parse", "refs/heads/main^{tree}"}); }},
        {"a blob", [](SaveFixture& f) { return f.ws.git_dir({"rev-parse", "refs/heads/main:a.txt"}); }},
        {"no object", [](SaveFixture&) { return std::string(40, '7'); }},
        {"a commit of no parents", [&](SaveFixture& f) { return commit(f, {}); }},
        {"a commit on main of an empty tree", [&](SaveFixture& f) { return commit(f, {f.ws.main_tip()}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"a.txt", "one"}, {"keep.txt", "kept"}});
        const std::string base = f.ws.main_tip();
        const std::string target = c.target(f);
        testing_support::write_file(f.ws.gitdir() / "refs" / "tolvane" / "written", target + "\n");
        testing_support::write_file(f.ws.folder() / "a.txt", "mine");
        fs::remove(f.ws.folder() / "keep.txt");

        f.snapshot();
        EXPECT_EQ(f.tree_files(f.ws.main_tip()), f.folder_files());
        const std::string line = f.ws.git_dir({"rev-list", "--first-parent", "refs/heads/main"});
        EXPECT_NE(line.find(base), std::string::npos) << line;
        // A ref that names no commit stays, to be read (and logged) again; git's check of the
        // repository at the end would take one naming no object for damage.
        fs::remove(f.ws.gitdir() / "refs" / "tolvane" / "written");
    }
}

// On a folder that keeps times to the second (exFAT), a Save stopped after its index refresh, before
// `main` moved: the index holds the merge, a.txt's entry the status of the file the Save wrote, the
// index file dated back past it. The user's edit of a.txt within that second keeps its size and the
// time it read. The snapshot long after finishes the Save, rewriting the index, and must still see
// the edit. Here the whole scene is set a hundred seconds back, so no test waits on the clock.
TEST(SaveTransactionTest, AnEditWithinTheSecondOfTheWriteOutlivesTheFinishOnAFolderKeepingSeconds) {
    testing_support::TempDir parent;
    std::string why;
    const auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(exfat) << why;
    SaveFixture f(Files{{"a.txt", "one\n"}, {"keep.txt", "kept\n"}}, *exfat);
    testing_support::write_file(f.worktree / "a.txt", "two\n");
    f.ws.commit_all(f.worktree, "turn");
    ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
    const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
    const fs::path a = f.ws.folder() / "a.txt";
    ASSERT_EQ(testing_support::read_file(a), "two\n");

    // Written a hundred seconds ago; the refresh just after it.
    const auto set_times = [](const fs::path& file, struct timespec when) {
        const struct timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    };
    struct stat now {};
    ASSERT_EQ(::stat(a.c_str(), &now), 0);
    const struct timespec written{now.st_mtim.tv_sec - 100, 0};
    ASSERT_NO_FATAL_FAILURE(set_times(a, written));
    auto refreshed = checkpoint::refresh_index_to(f.ws.gitdir(), f.ws.folder(), merge, {"a.txt"});
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();
    ASSERT_NO_FATAL_FAILURE(set_times(f.ws.gitdir() / "index", {written.tv_sec - 2, 0}));
    // The user's edit in the second of the write.
    testing_support::write_file(a, "uno\n");
    ASSERT_NO_FATAL_FAILURE(set_times(a, written));

    f.snapshot();
    EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/heads/main^"}), merge);
    EXPECT_EQ(f.ws.git_dir({"show", "refs/heads/main:a.txt"}), "uno");
}

// On a folder that tells no case apart, a Save stopped once its write was whole, then the user
// respells a file it added or one it changed: the snapshot finishes the Save and records just the
// rename on the merge, and the Save after it keeps the user's spelling.
TEST(SaveTransactionTest, ARespelledWrittenFileOnACaseFoldingFolderIsRecordedOnTheMerge) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"a file the session added", "b/new.txt", "b/NEW.txt"},
        {"a file the session changed", "a.txt", "A.txt"},
        {"the folder of a file the session added", "b/new.txt", "B/new.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir parent;
        std::string why;
        const auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
        ASSERT_TRUE(exfat) << why;
        SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}}, *exfat);
        f.change_a_add_b_delete_gone();
        ASSERT_NO_FATAL_FAILURE(save_with_the_index_locked(f));
        const std::string merge = f.ws.git_dir({"rev-parse", "refs/tolvane/written"});
        const std::string from(c.from), to(c.to);
        if (from.find('/') != std::string::npos && from.substr(0, from.find('/')) != to.substr(0, to.find('/')))
            fs::rename(f.ws.folder() / from.substr(0, from.find('/')), f.ws.folder() / to.substr(0, to.find('/')));
        else
            fs::rename(f.ws.folder() / from, f.ws.folder() / to);
        const Files expected = f.folder_files();
        ASSERT_EQ(expected.count(to), 1u);

        f.snapshot();
        EXPECT_EQ(f.ws.git_dir({"rev-parse", "refs/heads/main^"}), merge);
        EXPECT_EQ(f.tree_files(f.ws.main_tip()), expected);
        const auto again = sessions::apply_save(f.target(), false, false);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(f.folder_files(), expected);
        EXPECT_EQ(f.tree_files(f.ws.main_tip()), expected);
    }
}

// Set in the child of the kill cases: where its Save dies, the fake git's state folder, then the
// target's gitdir, folder and worktree, one a line.
constexpr const char* SAVE_KILLED_AT = "TOLVANE_SAVE_KILLED_AT";
constexpr const char* KILLED_SAVE_TEST = "SaveTransactionTest.ASaveKilledIsFinishedByTheNextSnapshotOnceItsWriteWasWhole";

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// The child: its parent's Save through the fake git (which kills it where its settings say), or
// killed as it is about to put b/new.txt in place.
void save_killed(const std::string& spec) {
    std::istringstream lines(spec);
    std::string where, state, gitdir, home, worktree;
    for (std::string* line : {&where, &state, &gitdir, &home, &worktree}) std::getline(lines, *line);
    runtime::store_resolved_git(runtime::Resolved{
        testing_support::tests_dir() / "fakes" / "fake-git", {}, {{"FAKE_GIT_STATE", state}}});
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> placing(
        sessions::place_written_entry, [&](std::string_view path, const std::function<tolvane::Status()>& place) {
            if (where == "mid-write" && path == "b/new.txt") die();
            return place();
        });
    (void)sessions::apply_save({gitdir, home, SESSION_BRANCH, worktree, "Fix"}, false, false);
    FAIL() << "the Save ended without being killed";
}

// The app killed during a Save (SIGKILL, in a child of this test binary). Once the write into the
// folder was whole, the next commit onto `main` finishes the Save: `main` holds its merge, then the
// folder's changes since, so a written file the user deletes stays deleted and the Save after it
// has nothing to publish. Killed right before `main` moved, `main` stayed at the base and that Save
// took the session's files in the folder for the user's edits of the base: the deleted file came
// back as the session's. A kill in the middle of the write leaves `main` at the base: the next
// snapshot takes what the folder holds as it stands and the Save after it publishes the session.
TEST(SaveTransactionTest, ASaveKilledIsFinishedByTheNextSnapshotOnceItsWriteWasWhole) {
    if (const char* spec = std::getenv(SAVE_KILLED_AT)) return save_killed(spec);
    struct Case {
        const char* name;
        const char* where;
        const char* fake_git;
        bool whole;
        const char* main_after_kill;  // the subject of the commit `main` names then
        // What the user does once the write was whole; the deletion of b/new.txt when none.
        std::function<void(SaveFixture&)> after = nullptr;
    };
    const Case cases[] = {
        {"killed once the write was whole, before main moved", "main moves",
         "FAKE_GIT_ACTION=kill-caller\nFAKE_GIT_ON=update-ref\nFAKE_GIT_WITH=refs/heads/main\n", true,
         "Sync folder state"},
        {"killed once main moved, before its refs went", "refs go",
         "FAKE_GIT_ACTION=kill-caller\nFAKE_GIT_ON=update-ref\nFAKE_GIT_WITH=-d\n", true, "Merge session: Fix"},
        {"killed in the middle of the write", "mid-write", "", false, "Sync folder state"},
        {"killed once the write was whole, then the user's edits and renames and a Pull of another session",
         "main moves", "FAKE_GIT_ACTION=kill-caller\nFAKE_GIT_ON=update-ref\nFAKE_GIT_WITH=refs/heads/main\n", true,
         "Sync folder state", the_user_edits_and_another_session_pulls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f(Files{{"a.txt", "one"}, {"gone.txt", "gone soon"}, {"keep.txt", "kept"}});
        const std::string head = f.change_a_add_b_delete_gone();
        const fs::path state = f.use_fake_git(c.fake_git);
        runtime::store_resolved_git(std::nullopt);
        const std::string spec = std::string(c.where) + "\n" + state.string() + "\n" + f.ws.gitdir().string() + "\n" +
                                 f.ws.folder().string() + "\n" + f.worktree.string() + "\n";
        auto killed = process::run({.argv = {fs::read_symlink("/proc/self/exe").string(),
                                             std::string("--gtest_filter=") + KILLED_SAVE_TEST},
                                    .env_set = {{SAVE_KILLED_AT, spec}}},
                                   std::chrono::seconds(120));
        ASSERT_TRUE(killed.ok()) << killed.error();
        ASSERT_EQ(killed->status.signal, SIGKILL) << killed->out << killed->err;
        ASSERT_EQ(f.ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), c.main_after_kill);

        if (c.whole) {
            ASSERT_EQ(f.folder_files(), f.tree_files(head)) << "the write was not whole";
            if (c.after)
                ASSERT_NO_FATAL_FAILURE(c.after(f));
            else
                fs::remove(f.ws.folder() / "b/new.txt");
            const Files expected = f.folder_files();
            const auto again = sessions::apply_save(f.target(), false, false);
            const auto& saved = saved_of(again);
            EXPECT_FALSE(saved.published.has_value());
            EXPECT_EQ(saved.kept_session_side, std::vector<sessions::KeptSessionSide>{});
            EXPECT_EQ(f.folder_files(), expected);
            EXPECT_EQ(f.tree_files(f.ws.main_tip()), expected);
            EXPECT_EQ(f.ws.git_dir({"log", "--merges", "--format=%s", "refs/heads/main"}), "Merge session: Fix");
        } else {
            f.snapshot();
            EXPECT_EQ(f.ws.git_dir({"log", "--merges", "--format=%s", "refs/heads/main"}), "");
            EXPECT_EQ(f.tree_files(f.ws.main_tip()), f.folder_files());
            const auto again = sessions::apply_save(f.target(), false, false);
            EXPECT_TRUE(saved_of(again).published.has_value());
            EXPECT_EQ(f.folder_files(), f.tree_files(head));
            EXPECT_EQ(f.tree_files(f.ws.main_tip()), f.folder_files());
        }
        EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/written"}), "");
    }
}

}  // namespace save_test
}  // namespace
