// A session's divergence from the folder's `main`: the two readers of git's output as tables, and
// the counts and the list on real repositories (agent turns, folder snapshots, another session's
// Save, a branch that is gone).
#include "sessions/divergence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/folder_snapshot.h"
#include "session_integrity/session_repo.h"
#include "support/files.h"
#include "tolvane_git/runner.h"

namespace {
namespace divergence_test {

using integrity_fixture::SessionRepo;
using sessions::BehindCommit;
using testing_support::write_file;

// Two different ids of full length, so a row with two lines shows whether each commit kept its own
// id.
const std::string ID_A = "8ab686eafeb1f44702738c8b0f24f2567c36da6d";
const std::string ID_B = "1f0c6a3e9d2b4c5a6e7f8091a2b3c4d5e6f70819";

// Compares field by field and in order, since the order of the list is part of what the reader
// must keep.
bool same_commits(const std::vector<BehindCommit>& a, const std::vector<BehindCommit>& b) {
    // Has to come first: the loop indexes `b` by the length of `a`.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].message != b[i].message || a[i].timestamp != b[i].timestamp) return false;
    return true;
}

// Makes a failed comparison readable by printing what was actually parsed.
std::string describe(const std::vector<BehindCommit>& commits) {
    std::string out;
    for (const auto& c : commits) out += "[" + c.id + "|" + c.message + "|" + std::to_string(c.timestamp) + "]";
    return out;
}

TEST(DivergenceReading, TheAheadCountIsTheSecondFieldWhenItIsAnUnsigned32BitNumber) {
    struct AheadCase {
        std::string output;
        std::uint32_t ahead;
    };
    // Fields are split at runs of white space, not at single tabs, as "  5 \t 7  " and "1 2 3"
    // show. One leading "+" is accepted and two are not. Anything that is not a whole number from
    // 0 to 4294967295 counts as 0, so 4294967296 gives 0 and does not wrap or stop at the maximum.
    const std::vector<AheadCase> cases = {
        {"3\t2", 2},
        {"0\t0", 0},
        {"  5 \t 7  ", 7},
        {"1\t+5", 5},
        {"1\t4294967295", std::numeric_limits<std::uint32_t>::max()},
        {"1\t4294967296", 0},  // overflow
        {"1\t-5", 0},
        {"1\t+", 0},
        {"1\t5x", 0},
        {"1\t++5", 0},
        {"3", 0},  // no second field
        {"", 0},
        {"1 2 3", 2},  // the fields after the second are not read
    };
    for (const AheadCase& c : cases) {
        SCOPED_TRACE("'" + c.output + "'");
        EXPECT_EQ(sessions::parse_ahead_count(c.output), c.ahead);
    }
}

TEST(DivergenceReading, LogLinesBecomeCommitsAndBadLinesAreSkipped) {
    struct LogCase {
        std::string name;
        std::string output;
        std::vector<BehindCommit> commits;
    };
    // A line is an id, a time and a subject, split at the first two tabs; later tabs belong to the
    // subject. A bad line costs itself only, and its neighbours are kept. The missing second tab
    // is forgiven on the last line, where trimming the output can remove it, but not further up.
    // 9223372036854775808 is one more than a signed 64-bit time can hold.
    const std::vector<LogCase> cases = {
        {"two lines", ID_A + "\t100\tSaved session: x\n" + ID_B + "\t90\tAdd notes",
         {{ID_A, "Saved session: x", 100}, {ID_B, "Add notes", 90}}},
        {"a folder snapshot", ID_A + "\t100\tSync folder state", {{ID_A, "Folder changes", 100}}},
        {"only the exact subject is replaced", ID_A + "\t100\tSync folder state again\n" + ID_B + "\t9\tsync folder state",
         {{ID_A, "Sync folder state again", 100}, {ID_B, "sync folder state", 9}}},
        {"a subject keeps its tabs", ID_A + "\t1\tone\ttwo\tthree", {{ID_A, "one\ttwo\tthree", 1}}},
        {"an empty subject inside", ID_A + "\t5\t\n" + ID_B + "\t4\tlast", {{ID_A, "", 5}, {ID_B, "last", 4}}},
        {"an empty last subject whose tab the runner trimmed", ID_B + "\t4\tfirst\n" + ID_A + "\t5",
         {{ID_B, "first", 4}, {ID_A, "", 5}}},
        {"a carriage return is dropped", ID_A + "\t7\tWindows line\r\n" + ID_B + "\t6\tnext",
         {{ID_A, "Windows line", 7}, {ID_B, "next", 6}}},
        {"signed times", ID_A + "\t-5\tbefore 1970\n" + ID_B + "\t+6\tplus", {{ID_A, "before 1970", -5}, {ID_B, "plus", 6}}},
        {"a bad time is skipped", ID_A + "\tsoon\tx\n" + ID_B + "\t12\tkept", {{ID_B, "kept", 12}}},
        {"an empty time is skipped", ID_A + "\t\tx\n" + ID_B + "\t12\tkept", {{ID_B, "kept", 12}}},
        {"a time past 64 bits is skipped", ID_A + "\t9223372036854775808\tx", {}},
        {"a line without tabs is skipped", "garbage\n" + ID_B + "\t12\tkept", {{ID_B, "kept", 12}}},
        {"two fields inside the output are skipped", ID_A + "\t5\n" + ID_B + "\t12\tkept", {{ID_B, "kept", 12}}},
        {"empty lines", "\n\n", {}},
        {"nothing", "", {}},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto commits = sessions::parse_behind_commits(c.output);
        EXPECT_TRUE(same_commits(commits, c.commits)) << describe(commits);
    }
}

TEST(DivergenceReading, TheJsonHasItsKeysInOrder) {
    sessions::Divergence divergence{2, 1, {{ID_A, "Folder changes", 1700000000}}};
    // The dump is compared as text, because comparing JSON values would not notice a changed key
    // order.
    EXPECT_EQ(sessions::to_json(divergence).dump(),
              R"({"ahead":2,"behind":1,"behind_commits":[{"id":")" + ID_A +
                  R"(","message":"Folder changes","timestamp":1700000000}]})");
    // With no commits the list is still written, as an empty array and not as null or a missing
    // key.
    EXPECT_EQ(sessions::to_json(sessions::Divergence{}).dump(), R"({"ahead":0,"behind":0,"behind_commits":[]})");
}

// Pairs the private git directory with the user's folder, which has no need of a `.git` of its own
// for this.
tolvane_git::ProjectGit folder_git(SessionRepo& repo) {
    return tolvane_git::ProjectGit{repo.workspace().gitdir(), repo.workspace().folder()};
}

// Snapshots the folder onto `main` as the app does ("Sync folder state").
void snapshot_folder(SessionRepo& repo) {
    // The snapshot takes a cancel flag by reference; this one stays false, so it runs to its end.
    std::atomic<bool> never{false};
    auto moved = checkpoint::snapshot_folder_to_main(repo.workspace().folder(), repo.workspace().gitdir(),
                                                     checkpoint::UNLIMITED_SNAPSHOT_BUDGET, checkpoint::SnapshotScope{},
                                                     "Sync folder state", never, [](auto, auto) {});
    // ASSERT in a helper returns from the helper alone, so the calling test goes on after a
    // failure. Here it also guards the dereference below.
    ASSERT_TRUE(moved.ok()) << moved.error();
    // The call can succeed without moving `main`, so the value is checked apart from the error.
    // The callers' counts depend on a new commit.
    ASSERT_TRUE(*moved);
}

void checkpoint_turn(SessionRepo& repo, const std::string& file) {
    // Writes in the session's worktree, not in the folder, so the commit lands on the session's
    // side and counts as ahead.
    write_file(repo.worktree() / file, "turn " + file + "\n");
    auto made = checkpoint::create_checkpoint(repo.worktree().string(), repo.workspace().gitdir(), {}, "Changes");
    ASSERT_TRUE(made.ok()) << made.error();
    // A checkpoint can succeed without making a commit; the ahead counts need a real one from each
    // turn.
    ASSERT_TRUE(made->checkpoint.has_value());
}

TEST(Divergence, AFreshSessionHasNothingAheadOrBehind) {
    SessionRepo repo;
    auto divergence = sessions::compute_divergence(folder_git(repo), integrity_fixture::SESSION_BRANCH);
    ASSERT_TRUE(divergence.ok()) << divergence.error();
    EXPECT_EQ(divergence->ahead, 0u);
    EXPECT_EQ(divergence->behind, 0u);
    EXPECT_TRUE(divergence->behind_commits.empty());
}

TEST(Divergence, TwoTurnsAndOneFolderSnapshotGiveTwoAheadAndOneFolderChangesBehind) {
    SessionRepo repo;
    checkpoint_turn(repo, "one.txt");
    checkpoint_turn(repo, "two.txt");
    // The edit is made in the folder after the turns, so the two sides part from the common fork
    // point: two commits on the session, one on `main`.
    write_file(repo.workspace().folder() / "notes.txt", "the user's own edit\n");
    snapshot_folder(repo);

    auto divergence = sessions::compute_divergence(folder_git(repo), integrity_fixture::SESSION_BRANCH);
    ASSERT_TRUE(divergence.ok()) << divergence.error();
    EXPECT_EQ(divergence->ahead, 2u);
    EXPECT_EQ(divergence->behind, 1u);
    ASSERT_EQ(divergence->behind_commits.size(), 1u);
    // Together with the message this shows that only the shown text is replaced; the id is still
    // that of the real "Sync folder state" commit.
    EXPECT_EQ(divergence->behind_commits[0].id, repo.workspace().main_tip());
    EXPECT_EQ(divergence->behind_commits[0].message, "Folder changes");
    // Git prints the commit time as text, so the number is turned into text for the comparison.
    EXPECT_EQ(std::to_string(divergence->behind_commits[0].timestamp),
              repo.workspace().git_dir({"log", "-1", "--format=%ct", "refs/heads/main"}));
}

TEST(Divergence, AnotherSessionsSaveIsListedByItsMergeCommitOnlyAndBehindCountsTheList) {
    SessionRepo repo;
    auto& ws = repo.workspace();
    // Another session works and is saved: a merge commit on main's first-parent line whose second
    // parent carries two commits of its own.
    const auto other = ws.add_session("other-def456");
    repo.commit_file("o1.txt", "1\n", "Other one", other);
    const std::string other_tip = repo.commit_file("o2.txt", "2\n", "Other two", other);
    const std::string main_before = ws.main_tip();
    // The merge takes the other session's files as they are. That loses nothing here, because
    // `main` has not changed since the other session began.
    const std::string tree = ws.git_dir({"rev-parse", other_tip + "^{tree}"});
    // `commit-tree` makes the merge without a checkout. The order of the parents matters: the old
    // `main` comes first, which puts the merge on the first-parent line and the other session's
    // two commits off it.
    const std::string merge = ws.git_dir({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit-tree",
                                          tree, "-p", main_before, "-p", other_tip, "-m", "Merge session: other"});
    // The last argument is the value the ref must still have, so the update fails if `main` has
    // moved since it was read.
    ws.git_dir({"update-ref", "refs/heads/main", merge, main_before});

    auto divergence = sessions::compute_divergence(folder_git(repo), integrity_fixture::SESSION_BRANCH);
    ASSERT_TRUE(divergence.ok()) << divergence.error();
    ASSERT_EQ(divergence->behind_commits.size(), 1u) << describe(divergence->behind_commits);
    // The two commits "Other one" and "Other two" are reachable from `main` but come in through
    // the second parent, so they are not listed.
    EXPECT_EQ(divergence->behind_commits[0].id, merge);
    EXPECT_EQ(divergence->behind_commits[0].message, "Merge session: other");
    EXPECT_EQ(divergence->behind, 1u);  // git's own left count is 3
    // The three are the merge itself and the two commits behind its second parent. Checking git's
    // own count shows that the case really tells the two ways of counting apart.
    EXPECT_EQ(ws.git_dir({"rev-list", "--count", "--left-right", "refs/heads/main...session/x-abc123"}), "3\t0");
    EXPECT_EQ(divergence->ahead, 0u);
}

TEST(Divergence, ABranchThatIsGoneFailsTheCount) {
    SessionRepo repo;
    // The repository is sound and only the branch is unknown, so the failure comes from git. It
    // must be reported and not read as zero ahead and zero behind.
    auto divergence = sessions::compute_divergence(folder_git(repo), "session/gone-000000");
    ASSERT_FALSE(divergence.ok());
    // Only the start is compared, since git's own wording follows the last colon and may differ
    // between versions.
    EXPECT_EQ(divergence.error().rfind("Failed to compute session divergence: git rev-list --count --left-right "
                                       "refs/heads/main...session/gone-000000 failed: ",
                                       0),
              0u)
        << divergence.error();
}

}  // namespace divergence_test
}  // namespace
