// A session's change status and the diffs of its files, on real session worktrees: uncommitted
// edits count at once, `main` holding the same content empties the drafts, names `main` moved are
// followed, a fork point that is no ancestor falls back to the merge base, and missing or vanished
// worktrees answer empty.
#include "checkpoint/status.h"

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "checkpoint/fixture.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/trees.h"
#include "support/few_descriptors.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::write_file;

using Files = std::vector<CheckpointFile>;

CheckpointFile modified(const std::string& path) { return {path, "modified", std::nullopt}; }
CheckpointFile added(const std::string& path) { return {path, "added", std::nullopt}; }
CheckpointFile deleted(const std::string& path) { return {path, "deleted", std::nullopt}; }

// Commits the user's folder onto `main` with git, as a snapshot of it would.
void commit_folder(const Workspace& w, const std::string& message) {
    const std::vector<std::string> base{"--git-dir", w.gitdir().string(), "--work-tree", w.folder().string()};
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> all = base;
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    must_git(with({"add", "-A"}));
    must_git(with({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", message}));
}

std::string numbered_lines(int count, int changed_line = 0) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + (i == changed_line ? " edited" : "") + "\n";
    return text;
}

SessionChangeStatus status_of(const Workspace& w, const fs::path& worktree,
                              const std::optional<std::string>& fork_point = std::nullopt) {
    auto status = session_change_status(worktree.string(), w.gitdir(), fork_point);
    EXPECT_TRUE(status.ok()) << status.error();
    return status.ok() ? *status : SessionChangeStatus{};
}

std::vector<std::string> kinds_of(const std::vector<DiffLine>& lines) {
    std::vector<std::string> kinds;
    for (const DiffLine& line : lines) kinds.push_back(line.kind);
    return kinds;
}

class SessionStatus : public testing::Test {
protected:
    void SetUp() override {
        write_file(w.folder() / "a.txt", numbered_lines(10));
        write_file(w.folder() / "b.txt", "b1\nb2\n");
        commit_folder(w, "Sync folder state");
        worktree = w.add_session();
        fork_point = must_git({"rev-parse", "HEAD"}, worktree);
    }

    Workspace w;
    fs::path worktree;
    std::string fork_point;
};

TEST_F(SessionStatus, AnUncommittedEditCountsAsDraftAndSessionWorkAtOnce) {
    SessionChangeStatus none = status_of(w, worktree, fork_point);
    EXPECT_EQ(none.drafts, Files{});
    EXPECT_EQ(none.session_work, Files{});

    write_file(worktree / "a.txt", numbered_lines(10, 3));
    SessionChangeStatus edited = status_of(w, worktree, fork_point);
    EXPECT_EQ(edited.drafts, Files{modified("a.txt")});
    EXPECT_EQ(edited.session_work, Files{modified("a.txt")});
    EXPECT_FALSE(edited.baseline_pending);

    w.commit_all(worktree, "Changes");
    EXPECT_EQ(status_of(w, worktree, fork_point).drafts, Files{modified("a.txt")}) << "committed or not";
}

TEST_F(SessionStatus, ChangesMainAlreadyHoldsLeaveTheDraftsButStayInTheSessionWork) {
    write_file(worktree / "a.txt", numbered_lines(10, 3));
    write_file(worktree / "c.txt", "new\n");
    w.commit_all(worktree, "Changes");

    // The user made the very same edit in the folder, and `main` snapshotted it.
    write_file(w.folder() / "a.txt", numbered_lines(10, 3));
    commit_folder(w, "Sync folder state");
    SessionChangeStatus status = status_of(w, worktree, fork_point);
    EXPECT_EQ(status.drafts, Files{added("c.txt")});
    EXPECT_EQ(status.session_work, (Files{modified("a.txt"), added("c.txt")}));

    // Everything saved: `main` holds the same content.
    write_file(w.folder() / "c.txt", "new\n");
    commit_folder(w, "Saved session: demo");
    status = status_of(w, worktree, fork_point);
    EXPECT_EQ(status.drafts, Files{});
    EXPECT_EQ(status.session_work, (Files{modified("a.txt"), added("c.txt")}));
}

TEST_F(SessionStatus, ADeletionOfAFileMainRenamedIsComparedUnderItsNewName) {
    fs::remove(worktree / "a.txt");
    fs::remove(worktree / "b.txt");
    // Since the merge base `main` moved a.txt to moved.txt and deleted b.txt itself.
    fs::rename(w.folder() / "a.txt", w.folder() / "moved.txt");
    fs::remove(w.folder() / "b.txt");
    commit_folder(w, "Sync folder state");

    SessionChangeStatus status = status_of(w, worktree, fork_point);
    EXPECT_EQ(status.drafts, Files{deleted("a.txt")}) << "moved.txt would still be deleted; b.txt is gone already";
    EXPECT_EQ(status.session_work, (Files{deleted("a.txt"), deleted("b.txt")}));
}

TEST_F(SessionStatus, AForkPointThatIsNoAncestorFallsBackToTheMergeBase) {
    write_file(worktree / "a.txt", numbered_lines(10, 3));
    w.commit_all(worktree, "Changes");
    write_file(w.folder() / "other.txt", "folder only\n");
    commit_folder(w, "Sync folder state");
    const std::string not_an_ancestor = w.main_tip();

    for (const std::optional<std::string>& fork : {std::optional<std::string>(not_an_ancestor),
                                                   std::optional<std::string>("not a commit"),
                                                   std::optional<std::string>()}) {
        SCOPED_TRACE(fork.value_or("none"));
        EXPECT_EQ(status_of(w, worktree, fork).session_work, Files{modified("a.txt")});
    }
}

// The session's work from each start the status may take: from the merge base it is the drafts'
// own comparison before `main`'s filter; from a fork point before the merge base (a Save moved
// `main` onto the session's work) it is its own comparison. Each against the comparison of the
// start's tree with a fresh snapshot of the worktree.
TEST_F(SessionStatus, TheSessionWorkIsTheComparisonFromItsStart) {
    write_file(worktree / "a.txt", numbered_lines(10, 3));
    const std::string first = w.commit_all(worktree, "Changes");
    // A Save of that work: `main` moves onto it, so the merge base is no longer the fork point.
    w.git_dir({"update-ref", "refs/heads/main", first});
    write_file(worktree / "c.txt", "later\n");
    fs::rename(worktree / "b.txt", worktree / "b-moved.txt");

    struct Start {
        std::string name;
        std::optional<std::string> fork;
        Files work;
        Files drafts;
    };
    const CheckpointFile renamed{"b-moved.txt", "renamed", std::string("b.txt")};
    const std::vector<Start> starts{
        {"the fork point, before the merge base", fork_point, {modified("a.txt"), renamed, added("c.txt")},
         {renamed, added("c.txt")}},
        {"no fork point: the merge base", std::nullopt, {renamed, added("c.txt")}, {renamed, added("c.txt")}},
        {"the merge base as the fork point", first, {renamed, added("c.txt")}, {renamed, added("c.txt")}},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        const SessionChangeStatus status = status_of(w, worktree, start.fork);
        EXPECT_EQ(status.session_work, start.work);
        EXPECT_EQ(status.drafts, start.drafts);

        auto repo = open_repo(w.gitdir(), worktree.string());
        ASSERT_TRUE(repo.ok()) << repo.error();
        auto snapshot = worktree_snapshot(repo->get());
        ASSERT_TRUE(snapshot.ok() && *snapshot) << (snapshot.ok() ? "vanished" : snapshot.error());
        git_oid from{};
        ASSERT_EQ(git_oid_fromstr(&from, start.fork.value_or(first).c_str()), 0);
        auto work = diff_baseline_to_tree(repo->get(), from, (*snapshot)->get());
        ASSERT_TRUE(work.ok()) << work.error();
        EXPECT_EQ(status.session_work, *work);
    }
}

TEST_F(SessionStatus, NoSharedHistoryWithMainAnswersEmptyListsWithoutAValidForkPoint) {
    must_git({"checkout", "-q", "--orphan", "session/orphan"}, worktree);
    write_file(worktree / "a.txt", "unrelated\n");
    w.commit_all(worktree, "Changes");
    SessionChangeStatus status = status_of(w, worktree, fork_point);
    EXPECT_EQ(status.drafts, Files{});
    EXPECT_EQ(status.session_work, Files{});
}

TEST_F(SessionStatus, AMissingOrVanishingWorktreeAnswersTheEmptyStatus) {
    SessionChangeStatus missing = status_of(w, w.root() / "no-such-worktree");
    EXPECT_EQ(json_of(missing).dump(), R"({"drafts":[],"session_work":[],"baseline_pending":false})");

    write_file(worktree / "a.txt", numbered_lines(10, 3));
    on_walk_path.set([&](std::string_view) {
        std::error_code ec;
        fs::remove_all(worktree, ec);
    });
    auto vanished = session_change_status(worktree.string(), w.gitdir(), fork_point);
    on_walk_path.reset();
    ASSERT_TRUE(vanished.ok()) << vanished.error();
    EXPECT_EQ(vanished->drafts, Files{});
    EXPECT_EQ(vanished->session_work, Files{});
    must_git({"--git-dir", w.gitdir().string(), "worktree", "prune"});
}

TEST_F(SessionStatus, ChangesDiffShowsWhatTheSessionDidSinceItsStart) {
    write_file(worktree / "new.txt", "n1\nn2\n");
    fs::remove(worktree / "b.txt");
    write_file(worktree / "a.txt", numbered_lines(10, 3));
    w.commit_all(worktree, "Changes");
    write_file(worktree / "a.txt", numbered_lines(10));  // back to where it started, uncommitted

    auto diff = [&](const std::string& file) {
        auto lines = get_session_changes_file_diff(w.gitdir(), worktree.string(), fork_point, file);
        EXPECT_TRUE(lines.ok()) << lines.error();
        return lines.ok() ? *lines : std::vector<DiffLine>{};
    };
    EXPECT_EQ(kinds_of(diff("new.txt")), (std::vector<std::string>{"add", "add"}));
    EXPECT_EQ(diff("new.txt")[1], (DiffLine{"add", "n2", std::nullopt, 2}));
    EXPECT_EQ(kinds_of(diff("b.txt")), (std::vector<std::string>{"remove", "remove"}));
    EXPECT_EQ(diff("a.txt"), std::vector<DiffLine>{}) << "content back to the start";
    EXPECT_EQ(diff("never.txt"), std::vector<DiffLine>{});
}

TEST_F(SessionStatus, DraftDiffComparesARenamesOldPathInTheMergeBaseWithItsNewPath) {
    fs::remove(worktree / "a.txt");
    write_file(worktree / "renamed.txt", numbered_lines(10, 5));
    SessionChangeStatus status = status_of(w, worktree, fork_point);
    ASSERT_EQ(status.drafts, (Files{CheckpointFile{"renamed.txt", "renamed", "a.txt"}}));

    auto draft = [&](const std::string& file) {
        auto lines = get_session_draft_file_diff(w.gitdir(), worktree.string(), file);
        EXPECT_TRUE(lines.ok()) << lines.error();
        return lines.ok() ? *lines : std::vector<DiffLine>{};
    };
    const std::vector<DiffLine> lines = draft("renamed.txt");
    EXPECT_NE(std::find(lines.begin(), lines.end(), DiffLine{"remove", "line 5", 5, std::nullopt}), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), DiffLine{"add", "line 5 edited", std::nullopt, 5}), lines.end());
    EXPECT_EQ(draft("a.txt"), std::vector<DiffLine>{}) << "not a draft's path";

    // Saved into the folder: no longer a draft, so no diff.
    fs::remove(w.folder() / "a.txt");
    write_file(w.folder() / "renamed.txt", numbered_lines(10, 5));
    commit_folder(w, "Saved session: demo");
    EXPECT_EQ(draft("renamed.txt"), std::vector<DiffLine>{});
}

}  // namespace

namespace {

// With few descriptors left, the change status is the one plenty gives, or fails with the
// system's text: a `main` or a fork point it could not read for want of a descriptor once answered
// nothing to save, or the session's work as none.
TEST_F(SessionStatus, WithFewDescriptorsLeftTheStatusIsAsWithPlentyOrFailsWithTheSystemsText) {
    write_file(worktree / "a.txt", numbered_lines(10, 3));
    write_file(worktree / "dir/c.txt", "new\n");
    w.commit_all(worktree, "Changes");
    write_file(worktree / "b.txt", "b1\nb2 edited\n");
    write_file(w.folder() / "d.txt", "the user's\n");
    commit_folder(w, "Sync folder state");
    w.git_dir({"pack-refs", "--all"});
    const SessionChangeStatus plenty = status_of(w, worktree, fork_point);
    ASSERT_EQ(plenty.drafts, (Files{modified("a.txt"), modified("b.txt"), added("dir/c.txt")}));
    ASSERT_EQ(plenty.session_work, (Files{modified("a.txt"), modified("b.txt"), added("dir/c.txt")}));
    for (std::size_t left = 0; left <= 24; ++left) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE("descriptors left: " + std::to_string(left));
            std::optional<tolvane::Result<SessionChangeStatus>> status;
            {
                testing_support::FewDescriptors shortage(left);
                ASSERT_TRUE(shortage.ok());
                status.emplace(session_change_status(worktree.string(), w.gitdir(), fork_point));
            }
            if (!status->ok()) {
                EXPECT_TRUE(testing_support::names_the_shortage(status->error())) << status->error();
                continue;
            }
            EXPECT_EQ((*status)->drafts, plenty.drafts);
            EXPECT_EQ((*status)->session_work, plenty.session_work);
        }
    }
}

}  // namespace
