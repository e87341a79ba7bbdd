// The integrity run on real session worktrees: a session in good order, the repository-only run
// of the Save and the Pull, their refusal on a blocking HEAD entry, and a check that fails early.
#include "sessions/integrity/run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "home_writability/scan.h"
#include "session_integrity/session_repo.h"
#include "support/analytics_recorder.h"
#include "support/files.h"

namespace {
namespace run_test {

using integrity_fixture::SessionRepo;

// Must match the text of to_json exactly, key order included, because the tests compare whole
// strings.
std::string noop_entry(const std::string& check) {
    return R"({"check":")" + check + R"(","outcome":"noop","detail":null,"blocking":false})";
}

// Builds the full JSON of a run that found nothing to do. The comma goes before each entry except
// the first, so two names give "[a,b]" and an empty list gives "[]".
std::string report_of_noops(const std::vector<std::string>& checks) {
    std::string out = R"({"checks":[)";
    for (std::size_t i = 0; i < checks.size(); ++i) out += (i ? "," : "") + noop_entry(checks[i]);
    return out + R"(],"healed":false,"fork_point":null,"baseline_cleared":false})";
}

// In the order the run records them, which the tests rely on: index 1 is the head check and index
// 3 the anchor check. The full run starts with the same four.
const std::vector<std::string> REPOSITORY_ONLY{"operation_state", "head_on_branch", "hidden_files",
                                               "anchor_integrity"};

// Both runs are given a fork point, yet the expected JSON has `fork_point` null: the report's
// field is not an echo of the argument.
TEST(IntegrityRun, ASessionInGoodOrderGivesOnlyNoopsAndNoEvent) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    // Started after the repository is set up and before the first run, so the check for no events
    // at the end covers both runs.
    testing_support::AnalyticsRecorder recorder;
    recorder.start();

    const auto repository_only =
        sessions::integrity::verify_session_integrity(repo.target(), repo.tip(), false, /*repository_only=*/true);
    EXPECT_EQ(sessions::integrity::to_json(repository_only).dump(), report_of_noops(REPOSITORY_ONLY));

    const auto full = sessions::integrity::verify_session_integrity(repo.target(), repo.workspace().main_tip(), false,
                                                                  /*repository_only=*/false);
    // The full run adds its four checks after the repository-only ones, and the string comparison
    // fails if any of them changes place.
    std::vector<std::string> all = REPOSITORY_ONLY;
    for (const char* check : {"baseline_pending", "junk_untracking", "phantom_update", "home_writability"})
        all.emplace_back(check);
    EXPECT_EQ(sessions::integrity::to_json(full).dump(), report_of_noops(all));
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(sessions::integrity::refusal_for_save(full, "S").has_value());
}

// Puts HEAD on a commit behind the branch with an edit on top, then checks both the refusal texts
// and that the run left HEAD, the branch and the file untouched.
TEST(IntegrityRun, UncommittedEditsOffTheBranchStopTheSaveAndThePullAndChangeNothing) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    // The second commit makes HEAD~1 a commit of the session that differs from the branch tip, so
    // `head` and `tip` below are different values.
    const std::string tip = repo.commit_file("a.txt", "two\n", "two");
    repo.git({"checkout", "-q", "--detach", "HEAD~1"});
    const std::string head = repo.git({"rev-parse", "HEAD"});
    // Must follow the checkout: `a.txt` differs between the two commits, so git would refuse to
    // switch over an uncommitted edit of it.
    testing_support::write_file(repo.worktree() / "a.txt", "edited\n");

    const auto report = sessions::integrity::verify_session_integrity(repo.target(), std::nullopt, false, true);

    // An assertion and not an expectation, because the next lines index into the list.
    ASSERT_EQ(report.checks.size(), 4u);
    EXPECT_EQ(report.checks[1].check, sessions::integrity::HEAD_ON_BRANCH);
    EXPECT_TRUE(report.checks[1].blocking);
    EXPECT_EQ(sessions::integrity::refusal_for_save(report, "S"),
              std::optional<std::string>(
                  "Couldn't save session 'S': 'S' is working outside its own history (it has uncommitted changes); "
                  "Tolvane left it alone. Nothing was published — commit or discard the changes in the session and "
                  "try again."));
    EXPECT_EQ(sessions::integrity::refusal_for_pull(report, "S"),
              std::optional<std::string>(
                  "Couldn't update session 'S': 'S' is working outside its own history (it has uncommitted changes); "
                  "Tolvane left it alone. Nothing was changed — commit or discard the changes in the session and try "
                  "again."));
    // Reattaching HEAD, moving the branch or restoring the file would each break one of these four
    // comparisons.
    EXPECT_EQ(repo.head_ref(), "detached");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(repo.tip(), tip);
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "edited\n");
}

TEST(IntegrityRun, ACheckThatFailsEarlyLeavesTheLaterChecksToRun) {
    SessionRepo repo;
    // Kept before the branch ref is deleted, since afterwards the branch name no longer resolves
    // to a commit.
    const std::string tip = repo.commit_file("a.txt", "one\n", "one");
    // HEAD still names the branch, but the branch is gone: the anchor check cannot read its tip.
    repo.workspace().git_dir({"update-ref", "-d", std::string("refs/heads/") + integrity_fixture::SESSION_BRANCH});

    const auto report = sessions::integrity::verify_session_integrity(repo.target(), tip, false, false);

    // All the checks must have an entry, in the order of CHECK_NAMES, even though the anchor check
    // in the middle gives up.
    ASSERT_EQ(report.checks.size(), sessions::integrity::CHECK_NAMES.size());
    for (std::size_t i = 0; i < report.checks.size(); ++i) {
        EXPECT_EQ(report.checks[i].check, sessions::integrity::CHECK_NAMES[i]);
        // The anchor entry is left out here because it is the one expected to differ; its outcome
        // and detail are checked after the loop.
        if (report.checks[i].check != sessions::integrity::ANCHOR_INTEGRITY) {
            EXPECT_EQ(report.checks[i].outcome, sessions::integrity::IntegrityOutcome::noop) << report.checks[i].check;
        }
    }
    EXPECT_EQ(report.checks[3].outcome, sessions::integrity::IntegrityOutcome::surfaced);
    EXPECT_EQ(report.checks[3].detail, std::optional<std::string>("Tolvane can't read where 'S' is in its history"));
    EXPECT_FALSE(report.healed);
}

// The last check of the run is the writability advisory: a new file of the session in a folder
// the cached read-only map lists surfaces, not blocking, with the advisory's words.
TEST(IntegrityRun, ADraftInAReadOnlyFolderSurfacesTheWritabilityAdvisory) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    namespace scan = home_writability::scan;
    // The same string target() passes as the folder, so the map is stored under the home that the
    // run looks up.
    const std::string home = repo.workspace().folder().string();
    // Asserted because the advisory depends on this map; if it were not stored, the later failures
    // would hide the cause.
    ASSERT_TRUE(scan::store(home, scan::ReadOnlyMap{{"docs/shared"}, false}, scan::generation(home)));
    // Left uncommitted and the only file under the listed folder, which gives the "1 changed file"
    // in the message; the committed `a.txt` lies outside it.
    testing_support::write_file(repo.worktree() / "docs" / "shared" / "plan.md", "new\n");
    testing_support::AnalyticsRecorder recorder;
    recorder.start();

    const auto report =
        sessions::integrity::verify_session_integrity(repo.target(), repo.workspace().main_tip(), false, false);

    ASSERT_EQ(report.checks.size(), sessions::integrity::CHECK_NAMES.size());
    const sessions::integrity::IntegrityCheck& last = report.checks.back();
    EXPECT_EQ(last.check, sessions::integrity::HOME_WRITABILITY);
    EXPECT_EQ(last.outcome, sessions::integrity::IntegrityOutcome::surfaced);
    EXPECT_FALSE(last.blocking);
    EXPECT_EQ(last.detail,
              std::optional<std::string>(
                  "1 changed file in this session is in 'docs/shared', which is read-only on your computer — saving "
                  "won't be able to publish it back to your folder. Everything else in the session saves normally."));
    EXPECT_FALSE(sessions::integrity::refusal_for_save(report, "S").has_value());
    // One event for eight entries: only the surfaced advisory reports.
    EXPECT_EQ(recorder.named("session_integrity").size(), 1u);
    // The repository-only run of a Save never reaches it.
    EXPECT_EQ(sessions::integrity::verify_session_integrity(repo.target(), std::nullopt, false, true).checks.size(), 4u);
    scan::forget(home);
}

}  // namespace run_test
}  // namespace
