// The operation-state check on real session worktrees: a clean one, an interrupted merge, stranded
// pre-pull stash entries with a recovery that restores nothing, one that pops and the Pull's own, and
// a stash that cannot be listed.
#include "sessions/integrity/operation_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/git.h"
#include "session_integrity/session_repo.h"
#include "sessions/merge_state.h"
#include "sessions/pull.h"
#include "support/analytics_recorder.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"

namespace {
namespace operation_state_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;
using sessions::integrity::IntegrityOutcome;

// Runs the check on `target` and answers its one entry.
sessions::integrity::IntegrityCheck healed_entry(const sessions::integrity::SessionTarget& target) {
    // The check returns nothing here; its result is read from the report inside the context.
    auto context = sessions::integrity::make_check_context(target);
    sessions::integrity::operation_state::heal(context);
    // This has to be EXPECT, since gtest's ASSERT macros can't be used in a function that returns
    // a value. The test therefore runs on after a failure, and the fallback below keeps front()
    // from being called on an empty vector.
    EXPECT_EQ(context.report.checks.size(), 1u);
    return context.report.checks.empty() ? sessions::integrity::IntegrityCheck{} : context.report.checks.front();
}

// Parks the worktree's edit of a.txt as a stash entry with `subject`.
void stash_edit(const SessionRepo& repo, const std::string& content, const std::string& subject) {
    // The content must differ from the committed a.txt, which must already be tracked: with
    // nothing changed, git stash push makes no entry and still succeeds. After the push a.txt
    // holds its committed content again.
    testing_support::write_file(repo.worktree() / "a.txt", content);
    repo.git({"stash", "push", "-q", "-m", subject});
}

TEST(OperationStateCheck, ACleanWorktreeIsNoopWithoutEventAndOtherStashesDoNotCount) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    // An entry under a subject of the user's own, which must neither count as stranded nor be
    // popped.
    stash_edit(repo, "mine\n", "my own stash");
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    const auto entry = healed_entry(repo.target());
    EXPECT_EQ(entry, (sessions::integrity::IntegrityCheck{sessions::integrity::OPERATION_STATE, IntegrityOutcome::noop,
                                                         std::nullopt, false}));
    // A noop sends no analytics event at all.
    EXPECT_TRUE(recorder.events().empty());
    // Git puts "On <branch>: " before the message given to stash push, so the full subject shows
    // that the entry is still there and unchanged.
    EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On session/x-abc123: my own stash");
}

TEST(OperationStateCheck, AnInterruptedMergeIsClearedAndReportedAsHealed) {
    SessionRepo repo;
    const std::string ours = repo.start_conflicted_merge();
    testing_support::AnalyticsRecorder recorder;
    recorder.start();

    // The context is built here instead of through healed_entry because the report's own healed
    // flag is checked below, along with the entry.
    auto context = sessions::integrity::make_check_context(repo.target());
    sessions::integrity::operation_state::heal(context);

    ASSERT_EQ(context.report.checks.size(), 1u);
    EXPECT_EQ(context.report.checks[0].outcome, IntegrityOutcome::healed);
    // The detail tells what was found before the clearing: a merge under way and one unmerged
    // path, although neither remains by now.
    EXPECT_EQ(context.report.checks[0].detail,
              std::optional<std::string>("merge: true, sequencer: false, unmerged: 1, stranded stashes: 0"));
    EXPECT_TRUE(context.report.healed);
    // try_git is used because the command is meant to fail: with the merge gone, MERGE_HEAD no
    // longer resolves.
    EXPECT_FALSE(repo.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), ours);
    // The conflicted file is back to the session's own side, without conflict markers.
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "ours\n");
    const auto integrity = recorder.named("session_integrity");
    ASSERT_EQ(integrity.size(), 1u);
    EXPECT_EQ(integrity[0].properties["check"], "operation_state");
    EXPECT_EQ(integrity[0].properties["outcome"], "healed");
    // Clearing the merge sends an event of its own, next to the one for the check.
    EXPECT_EQ(recorder.named("session_stale_merge_state_cleared").size(), 1u);
}

TEST(OperationStateCheck, StrandedPrePullStashesFollowTheRecovery) {
    // Which recovery runs: one that restores nothing, one that pops blindly, or the Pull's own.
    enum class Recovery { nothing, pops, pulls_own };
    // The outcome follows what is left after the recovery, not what was found: any entry left
    // makes it surfaced, none makes it healed.
    struct StashCase {
        std::string name;
        int stranded;
        Recovery recovery;
        IntegrityOutcome outcome;
        std::string detail;
        int left;  // marker entries left afterwards
        std::string a_txt;
    };
    // A surfaced detail counts the entries still left, and a healed one those found at the start.
    // With two entries and the Pull's own recovery, the newest is restored, so a.txt reads "draft
    // 1" and the text says 1 stash entry; with one entry restored, the healed detail says
    // "stranded stashes: 1" while `left` is 0.
    const std::vector<StashCase> cases = {
        {"one entry, a recovery that restores nothing", 1, Recovery::nothing, IntegrityOutcome::surfaced,
         "'S' has unsaved work set aside in 1 stash entry Tolvane couldn't restore — it will come back on the next "
         "Update",
         1, "one\n"},
        {"two entries, a recovery that restores nothing", 2, Recovery::nothing, IntegrityOutcome::surfaced,
         "'S' has unsaved work set aside in 2 stash entries Tolvane couldn't restore — it will come back on the next "
         "Update",
         2, "one\n"},
        {"one entry that the recovery restores", 1, Recovery::pops, IntegrityOutcome::healed,
         "merge: false, sequencer: false, unmerged: 0, stranded stashes: 1", 0, "draft 0\n"},
        {"one entry, the Pull's own recovery", 1, Recovery::pulls_own, IntegrityOutcome::healed,
         "merge: false, sequencer: false, unmerged: 0, stranded stashes: 1", 0, "draft 0\n"},
        {"two entries, the Pull's own recovery restores the newest", 2, Recovery::pulls_own,
         IntegrityOutcome::surfaced,
         "'S' has unsaved work set aside in 1 stash entry Tolvane couldn't restore — it will come back on the next "
         "Update",
         1, "draft 1\n"},
    };
    using RecoverySignature = void(const tolvane_git::ProjectGit&, const std::filesystem::path&, const std::string&);
    for (const StashCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.commit_file("a.txt", "one\n", "one");
        // Each push puts a.txt back to "one", so the next draft is a change again and gets its own
        // entry. Git lists the newest first: with two, "draft 1" is stash@{0} and "draft 0" is
        // stash@{1}. The subject is what marks these entries as stranded, unlike the one in the
        // first test.
        for (int i = 0; i < c.stranded; ++i) stash_edit(repo, "draft " + std::to_string(i) + "\n", "tolvane: pre-pull drafts");
        // Stays empty for pulls_own, so that case runs the real recovery. Being declared inside
        // the loop, an override doesn't outlast its own case.
        std::optional<testing_support::HookOverride<RecoverySignature>> recovery;
        if (c.recovery == Recovery::pops)
            recovery.emplace(sessions::recover_stranded_pull_stash,
                             [](const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                const std::string&) { EXPECT_TRUE(git.run_in_worktree(worktree, {"stash", "pop"}).ok()); });
        if (c.recovery == Recovery::nothing)
            recovery.emplace(sessions::recover_stranded_pull_stash,
                             [](const tolvane_git::ProjectGit&, const std::filesystem::path&, const std::string&) {});

        const auto entry = healed_entry(repo.target());

        EXPECT_EQ(entry.outcome, c.outcome);
        EXPECT_EQ(entry.detail, std::optional<std::string>(c.detail));
        // Work left in the stash is reported but doesn't block the session.
        EXPECT_FALSE(entry.blocking);
        // Counted again from the repository, so the number in the detail is checked against the
        // stash itself.
        EXPECT_EQ(sessions::integrity::operation_state::stranded_stash_count(
                      tolvane_git::ProjectGit{repo.workspace().gitdir(), repo.workspace().folder()}, repo.worktree()),
                  std::optional<std::size_t>(c.left));
        // Shows which draft came back, if one did: "one" means that a.txt was left as committed.
        EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), c.a_txt);
    }
}

// Only the stash listing fails (a probe that fails is no answer at all, and blocks instead).
TEST(OperationStateCheck, AStashThatCannotBeListedIsSurfacedWithAWarning) {
    SessionRepo repo;
    const fs::path state = repo.workspace().root() / "fake-git";
    fs::create_directories(state);
    // The failure is tied to the stash command, so the probes before it still get real answers and
    // the check reaches the listing.
    testing_support::write_file(state / "config", "FAKE_GIT_ACTION=silent-128\nFAKE_GIT_ON=stash\n");
    // Installed only once the repository has been built, so the setup doesn't run through the
    // fake.
    runtime::store_resolved_git(
        runtime::Resolved{testing_support::tests_dir() / "fakes" / "fake-git", {}, {{"FAKE_GIT_STATE", state.string()}}});
    testing_support::LogCapture logs(logging::Level::warn);
    const auto entry = healed_entry(repo.target());
    // The stored git outlives this test's scope, so it is cleared by hand, before the
    // expectations, to keep later tests from running the fake.
    runtime::store_resolved_git(std::nullopt);
    EXPECT_EQ(entry.outcome, IntegrityOutcome::surfaced);
    // A failed listing is told apart from an empty one: the user hears that the answer is unknown,
    // where a count of zero would have made this a noop.
    EXPECT_EQ(entry.detail, std::optional<std::string>("Tolvane couldn't check whether 'S' has unsaved work set aside"));
    EXPECT_TRUE(logs.contains("Couldn't read 'S's stash entries; reporting unknown"));
}

}  // namespace operation_state_test
}  // namespace
