// The three checks of a session's relation to the folder's main branch, on a real private
// repository: the anchor check (fork points on and off the session's branch, a branch that is gone
// and one that shares no history with `main`), the pending-baseline check (the folder snapshot
// taken onto `main` once the folder can be read, the flag kept while it cannot) and the
// phantom-update check (`main` ahead by metadata files only, by a real file or not at all, with
// the Pull at its default or a double in its place); and the command storing what they found.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "private_folders/private_folders.h"
#include "session_integrity/session_repo.h"
#include "sessions/integrity/anchors.h"
#include "sessions/integrity/baseline.h"
#include "sessions/integrity/commands.h"
#include "sessions/integrity/phantom_update.h"
#include "sessions/pull.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "tolvane_git/locks.h"

namespace {
namespace anchor_baseline_phantom_test {

namespace fs = std::filesystem;
using integrity_fixture::SESSION_BRANCH;
using integrity_fixture::SessionRepo;
using sessions::integrity::IntegrityCheck;
using sessions::integrity::IntegrityOutcome;
using sessions::integrity::SessionTarget;

// The log lines a check wrote under its own target, in order.
std::vector<std::string> lines_of(const testing_support::LogCapture& logs, const std::string& target) {
    std::vector<std::string> out;
    // Lines logged under another target drop out, so a caller can compare the result with an exact
    // list.
    for (const auto& line : logs.lines())
        if (line.target == target) out.push_back(line.message);
    return out;
}

// ---- anchor_integrity ----

constexpr const char* ANCHORS_TARGET = "tolvane_desktop_lib::session_integrity::anchors";

// One row of the anchor table. `new_fork_point` is set exactly in the healed rows, and the test
// takes both the expected report and the expected warning from it.
struct AnchorCase {
    std::string name;
    std::string branch;
    std::optional<std::string> fork_point;
    IntegrityOutcome outcome;
    std::optional<std::string> detail;
    std::optional<std::string> new_fork_point;  // the report's
};

// The rows share one repository and differ in the branch and fork point handed to the check. The
// session's branch holds fork, first, second; `main` holds fork, later; `lonely` has a root of its
// own. The merge base of the session and `main` is therefore `fork`, where each healed row must
// land.
TEST(AnchorIntegrity, ForkPointsOnAndOffTheBranchFollowTheTable) {
    SessionRepo repo;
    auto& ws = repo.workspace();
    // Has to be read before `main` is moved below: afterwards `main_tip()` would name the later
    // commit, which is not on the session's branch.
    const std::string fork = ws.main_tip();
    repo.commit_file("a.txt", "a\n", "first turn");
    const std::string tip = repo.commit_file("b.txt", "b\n", "second turn");
    // `main` moves on after the session forked: its new commit is not on the session's branch.
    const std::string tree = ws.git_dir({"rev-parse", "refs/heads/main^{tree}"});
    // `commit-tree` writes the commit without touching an index or a working tree, so the
    // session's checkout stays as it is.
    const std::string main_later = ws.git_dir({"commit-tree", tree, "-p", fork, "-m", "later on main"});
    // The last argument is the old value git demands: if `main` is not at `fork`, the ref stays
    // put and the command fails.
    ws.git_dir({"update-ref", "refs/heads/main", main_later, fork});
    // A branch with a history of its own.
    repo.git({"checkout", "-q", "--orphan", "lonely"});
    // `--orphan` leaves the branch unborn until this commit, which gets no parent. That leaves no
    // merge base with `main` to re-anchor at.
    repo.commit_file("l.txt", "l\n", "lonely");
    repo.git({"checkout", "-q", SESSION_BRANCH});

    // A fork point is fine when it is an ancestor of the tip, and a commit counts as its own
    // ancestor, so the tip itself passes. `main_later` is a real commit but off the branch, so
    // `fork` replaces it; text that names no commit ends the same way. A branch that can't be read
    // is surfaced even without a fork point, while a missing fork point on a readable branch is a
    // noop.
    const std::vector<AnchorCase> cases{
        {"no fork point", SESSION_BRANCH, std::nullopt, IntegrityOutcome::noop, std::nullopt, std::nullopt},
        {"the tip itself", SESSION_BRANCH, tip, IntegrityOutcome::noop, std::nullopt, std::nullopt},
        {"an ancestor of the tip", SESSION_BRANCH, fork, IntegrityOutcome::noop, std::nullopt, std::nullopt},
        {"a commit only main has", SESSION_BRANCH, main_later, IntegrityOutcome::healed,
         "re-anchored the fork point", fork},
        {"not a commit id", SESSION_BRANCH, "not-a-commit", IntegrityOutcome::healed, "re-anchored the fork point",
         fork},
        {"text git would read as an option", SESSION_BRANCH, "--all", IntegrityOutcome::healed,
         "re-anchored the fork point", fork},
        {"a branch that is gone", "session/gone-000000", fork, IntegrityOutcome::surfaced,
         "Tolvane can't read where 'S' is in its history", std::nullopt},
        {"a gone branch without fork point", "session/gone-000000", std::nullopt, IntegrityOutcome::surfaced,
         "Tolvane can't read where 'S' is in its history", std::nullopt},
        {"no history shared with main", "lonely", fork, IntegrityOutcome::surfaced,
         "Tolvane can't work out where 'S' branched from", std::nullopt},
    };
    for (const AnchorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = repo.target("S");
        // The worktree stays on the session's branch in each row. The `lonely` and gone rows still
        // come out differently, so the verdict follows the target's branch and not HEAD.
        target.branch = c.branch;
        auto context = sessions::integrity::make_check_context(target, c.fork_point);
        testing_support::LogCapture logs;
        sessions::integrity::anchors::heal(context);

        // Comparing the whole list also proves that the check adds exactly one entry. The last
        // field is `blocking`, false even in the surfaced rows.
        EXPECT_EQ(context.report.checks,
                  (std::vector<IntegrityCheck>{{"anchor_integrity", c.outcome, c.detail, false}}));
        EXPECT_EQ(context.report.fork_point, c.new_fork_point);
        EXPECT_EQ(context.report.healed, c.outcome == IntegrityOutcome::healed);
        // The surfaced rows take the `else` below together with the noop rows: under this target a
        // line is expected just for a re-anchoring.
        const auto warnings = lines_of(logs, ANCHORS_TARGET);
        if (c.new_fork_point)
            EXPECT_EQ(warnings, std::vector<std::string>{"Session 'S' had a fork point that is not on its branch (\"" +
                                                         *c.fork_point + "\"); re-anchoring at " + fork});
        else
            EXPECT_EQ(warnings, std::vector<std::string>{});
    }
}

// ---- baseline_pending ----

constexpr const char* BASELINE_TARGET = "tolvane_desktop_lib::session_integrity::baseline";

// One row of the baseline table. `pending` is the flag handed to the check; `cleared` is the
// report's answer and also decides what `main` must look like afterwards.
struct BaselineCase {
    std::string name;
    bool pending;
    bool folder_gone;
    IntegrityOutcome outcome;
    std::optional<std::string> detail;
    bool cleared;
    std::string warning_prefix;  // empty: no line
};

TEST(BaselinePending, TheSnapshotIsTakenOnceTheFolderCanBeRead) {
    const std::vector<BaselineCase> cases{
        {"flag not set", false, false, IntegrityOutcome::noop, std::nullopt, false, ""},
        {"folder readable", true, false, IntegrityOutcome::healed,
         "The workspace folder is readable again — this session can save.", true, ""},
        {"folder gone", true, true, IntegrityOutcome::surfaced,
         "Tolvane still can't read your workspace folder, so this session can't save into it yet. Nothing is lost "
         "— you'll be able to save once the folder is back.",
         false, "baseline_pending session: Home still not snapshot-able: "},
    };
    for (const BaselineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own repository, because one commits onto `main` and another deletes
        // the folder.
        SessionRepo repo;
        auto& ws = repo.workspace();
        const std::string main_before = ws.main_tip();
        // Gives the snapshot something to take. In the unflagged row the file must still stay off
        // `main`, so the noop there comes from the flag and not from a folder without changes.
        testing_support::write_file(ws.folder() / "new.txt", "only in the folder\n");
        // The git directory lies outside the folder: the `main_tip` call further down still works
        // in this row.
        if (c.folder_gone) fs::remove_all(ws.folder());

        auto context = sessions::integrity::make_check_context(repo.target("S"), std::nullopt, c.pending);
        testing_support::LogCapture logs;
        sessions::integrity::baseline::snapshot_home(context);

        EXPECT_EQ(context.report.checks,
                  (std::vector<IntegrityCheck>{{"baseline_pending", c.outcome, c.detail, false}}));
        EXPECT_EQ(context.report.baseline_cleared, c.cleared);
        if (c.cleared) {
            // The format prints the subject, then the parent ids on the next line. Equality with a
            // single id means an ordinary commit directly on the old tip, neither a merge nor a
            // rewritten `main`.
            EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%s%n%P", "refs/heads/main"}),
                      "Sync folder state\n" + main_before);
            EXPECT_EQ(ws.git_dir({"show", "refs/heads/main:new.txt"}), "only in the folder");
        } else {
            EXPECT_EQ(ws.main_tip(), main_before);
        }
        const auto warnings = lines_of(logs, BASELINE_TARGET);
        if (c.warning_prefix.empty()) {
            EXPECT_EQ(warnings, std::vector<std::string>{});
        } else {
            // Stops the test before `warnings[0]` is read from an empty list. The cause after the
            // prefix is not pinned, but the size comparison below demands that there is one.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with(c.warning_prefix)) << warnings[0];
            EXPECT_GT(warnings[0].size(), c.warning_prefix.size());
        }
    }
}

// The snapshot waits for the main-branch lock a Save holds; without the flag nothing waits.
TEST(BaselinePending, TheSnapshotRunsUnderTheMainBranchLock) {
    SessionRepo repo;
    auto& ws = repo.workspace();
    testing_support::write_file(ws.folder() / "new.txt", "x\n");
    // Runs on another thread with a context of its own. An empty check list would make `at(0)`
    // throw, and the future's `get()` would rethrow that in the test's thread.
    auto run = [&](bool pending) {
        auto context = sessions::integrity::make_check_context(repo.target("S"), std::nullopt, pending);
        sessions::integrity::baseline::snapshot_home(context);
        return context.report.checks.at(0).outcome;
    };
    // The futures must outlive the block that holds the lock. The destructor of a future from
    // `std::async` waits for its task, so inside the block an early destruction of the flagged one
    // would wait for a task that is itself waiting for `save_holds`.
    std::future<IntegrityOutcome> unflagged;
    std::future<IntegrityOutcome> flagged;
    {
        tolvane_git::PathLockGuard save_holds(tolvane_git::main_txn_lock(ws.gitdir()));
        unflagged = std::async(std::launch::async, run, false);
        // An upper bound, not a delay: the wait returns as soon as the task ends.
        EXPECT_EQ(unflagged.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        flagged = std::async(std::launch::async, run, true);
        // This wait lasts its full 500 ms when the test passes, since a timeout is the expected
        // answer: the task has not finished while the lock is held.
        EXPECT_EQ(flagged.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    }
    // The lock is free from here on, so `get()` on the flagged run can return.
    EXPECT_EQ(unflagged.get(), IntegrityOutcome::noop);
    EXPECT_EQ(flagged.get(), IntegrityOutcome::healed);
}

// ---- phantom_update ----

constexpr const char* PHANTOM_TARGET = "tolvane_desktop_lib::session_integrity::phantom_update";

using PullAnswer = tolvane::Result<sessions::PullOutcome>;
using PullSignature = PullAnswer(const SessionTarget&, const std::optional<std::string>&);

// One row of the phantom table. `pull_called` speaks of the double, so it is false in the row with
// the real Pull although a Pull runs there; `session_moves` marks that row instead.
struct PhantomCase {
    std::string name;
    std::vector<std::string> main_files;  // committed onto `main` after the session forked
    std::optional<PullAnswer> pull;       // none: the Pull's default
    IntegrityOutcome outcome;
    std::optional<std::string> detail;
    std::optional<std::string> line;  // the info line
    bool pull_called;
    bool session_moves = false;  // the real Pull merged Home into the session
};

TEST(PhantomUpdate, ASessionBehindOnlyByMetadataIsUpdatedQuietly) {
    // The number counts the metadata paths `main` is ahead by: `.DS_Store` gives 1, `.DS_Store`
    // with `docs/Thumbs.db` gives 2.
    const std::string quiet_one =
        "Session 'S' reads as behind Home with nothing to bring in (1 junk path(s)); updating it quietly";
    const std::string quiet_two =
        "Session 'S' reads as behind Home with nothing to bring in (2 junk path(s)); updating it quietly";
    const PullAnswer pulled = sessions::PullOutcome{sessions::pull_outcome::Pulled{}};
    const PullAnswer moved = sessions::PullOutcome{sessions::pull_outcome::HomeMoved{}};
    const PullAnswer conflicts =
        sessions::PullOutcome{sessions::pull_outcome::Conflicts{{{"a.txt", "<<<", "ours", "abc"}}}};
    const PullAnswer failed = tolvane::fail("merge failed");
    // The first three rows get a double that would succeed, so an unwanted Pull would show up as a
    // recorded call. One real file among metadata is enough to hold the quiet update back. In the
    // last three the info line is expected although the outcome is noop: it announces the attempt,
    // and a moved folder, conflicts or a failure are not surfaced to the user by this check.
    const std::vector<PhantomCase> cases{
        {"not behind", {}, pulled, IntegrityOutcome::noop, std::nullopt, std::nullopt, false},
        {"a real file", {"real.txt"}, pulled, IntegrityOutcome::noop, std::nullopt, std::nullopt, false},
        {"metadata and a real file", {".DS_Store", "real.txt"}, pulled, IntegrityOutcome::noop, std::nullopt,
         std::nullopt, false},
        {"metadata, the real Pull", {".DS_Store"}, std::nullopt, IntegrityOutcome::healed,
         "caught the session up with Home", quiet_one, false, true},
        {"metadata, pulled", {".DS_Store", "docs/Thumbs.db"}, pulled, IntegrityOutcome::healed,
         "caught the session up with Home", quiet_two, true},
        {"metadata, the folder moved", {".DS_Store"}, moved, IntegrityOutcome::noop, std::nullopt, quiet_one, true},
        {"metadata, conflicts", {".DS_Store"}, conflicts, IntegrityOutcome::noop, std::nullopt, quiet_one, true},
        {"metadata, the Pull failed", {".DS_Store"}, failed, IntegrityOutcome::noop, std::nullopt, quiet_one, true},
    };
    for (const PhantomCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        auto& ws = repo.workspace();
        // Gives the session a commit `main` lacks, so once `main` gains one the two have diverged
        // and the real Pull can't simply fast-forward.
        repo.commit_file("work.txt", "session work\n", "a turn");
        if (!c.main_files.empty()) {
            const std::string tree = ws.folder().string();
            for (const std::string& path : c.main_files) {
                // Written into the folder and committed from it, so the folder and `main` agree on
                // these files.
                testing_support::write_file(ws.folder() / path, "on main\n");
                // `-f` adds the path even where an ignore rule covers it, as a user's global rules
                // may for `.DS_Store`; `--` keeps the path from being read as an option.
                ws.git_dir({"--work-tree", tree, "add", "-f", "--", path});
            }
            ws.git_dir({"--work-tree", tree, "commit", "-q", "-m", "folder"});
        }
        const std::string session_before = repo.tip();
        const std::string head_before = repo.git({"rev-parse", "HEAD"});

        // Declared before the double, whose lambda holds it by reference, so that it is destroyed
        // after it.
        std::vector<std::pair<SessionTarget, std::optional<std::string>>> calls;
        // Stays empty in the row without an answer, which leaves the real Pull in place. That row
        // follows three doubled ones, so it depends on each override ending with its iteration.
        std::optional<testing_support::HookOverride<PullSignature>> double_pull;
        if (c.pull)
            double_pull.emplace(sessions::apply_pull,
                                [&](const SessionTarget& target, const std::optional<std::string>& reviewed) {
                                    calls.emplace_back(target, reviewed);
                                    return *c.pull;
                                });
        auto context = sessions::integrity::make_check_context(repo.target("S"));
        testing_support::LogCapture logs;
        sessions::integrity::phantom_update::suppress(context);

        EXPECT_EQ(context.report.checks,
                  (std::vector<IntegrityCheck>{{"phantom_update", c.outcome, c.detail, false}}));
        EXPECT_EQ(lines_of(logs, PHANTOM_TARGET), c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
        ASSERT_EQ(calls.size(), c.pull_called ? 1u : 0u);
        if (c.pull_called) {
            const SessionTarget expected = repo.target("S");
            EXPECT_EQ(calls[0].first.gitdir, expected.gitdir);
            EXPECT_EQ(calls[0].first.home, expected.home);
            EXPECT_EQ(calls[0].first.branch, expected.branch);
            EXPECT_EQ(calls[0].first.worktree, expected.worktree);
            EXPECT_EQ(calls[0].first.name, "S");
            EXPECT_EQ(calls[0].second, std::nullopt);
        }
        if (c.session_moves) {
            EXPECT_NE(repo.tip(), session_before);
            EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Updated from Published Workspace");
            // `HEAD^1` is the first parent, so Home was merged into the session and the session's
            // earlier commit leads the history.
            EXPECT_EQ(repo.git({"rev-parse", "HEAD^1"}), head_before);
        } else {
            // Covers the noop rows and the doubled "pulled" row alike: the double moves nothing,
            // so a change here would come from the check itself.
            EXPECT_EQ(repo.tip(), session_before);
            EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head_before);
        }
    }
}

// ---- through the command ----

// The command stores what the run found: the re-anchored fork point and the cleared pending flag,
// in the window's session and in the folder's saved record.
TEST(IntegrityWriteBack, TheCommandStoresANewForkPointAndClearsThePendingFlag) {
    SessionRepo repo;
    auto& ws = repo.workspace();
    const std::string fork = ws.main_tip();
    repo.commit_file("a.txt", "a\n", "a turn");
    const std::string tree = ws.git_dir({"rev-parse", "refs/heads/main^{tree}"});
    const std::string main_later = ws.git_dir({"commit-tree", tree, "-p", fork, "-m", "later on main"});
    // The snapshot goes onto `main` too, but the merge base with the session's branch is `fork`
    // before and after it. The expected fork point therefore doesn't depend on which repair comes
    // first.
    ws.git_dir({"update-ref", "refs/heads/main", main_later, fork});
    testing_support::write_file(ws.folder() / "new.txt", "only in the folder\n");

    const std::string id = repo.worktree().filename().string();
    {
        tolvane::WindowState window;
        window.workspace_folder = ws.folder();
        tolvane::Session session;
        session.id = id;
        session.name = "S";
        session.branch = SESSION_BRANCH;
        session.worktree_path = repo.worktree().string();
        // A commit off the session's branch gives the anchor check its repair, and the flag below
        // gives the baseline check another, so one run has two changes to store.
        session.fork_point = main_later;
        session.baseline_pending = true;
        window.sessions.push_back(std::move(session));
        // The command is called as the window "main", so the session must sit under that label.
        // The lock is a temporary that ends with this statement, before the command needs the map.
        tolvane::managed::get<tolvane::AppState>().windows.lock()->insert_or_assign("main", std::move(window));
    }
    tolvane::Commands commands;
    sessions::integrity::register_commands(commands);

    const auto answer = testing_support::call_command(commands, "verify_session_integrity", {{"sessionId", id}});

    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["fork_point"], fork);
    EXPECT_EQ(answer.value["baseline_cleared"], true);
    // The index follows the order of the run: the anchor check's entry is the fourth.
    EXPECT_EQ(answer.value["checks"][3]["detail"], "re-anchored the fork point");
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%s", "refs/heads/main"}), "Sync folder state");
    {
        // `session` refers into the map, so the lock is kept for as long as it is read.
        auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
        const tolvane::Session& session = windows->at("main").sessions.at(0);
        EXPECT_EQ(session.fork_point, fork);
        EXPECT_FALSE(session.baseline_pending);
    }
    const auto record_dir = private_folders::workspace_dir(ws.folder().string());
    ASSERT_TRUE(record_dir.ok()) << record_dir.error();
    // Parsing the file on disk checks the write itself, which the window's state above can't show.
    const auto saved = nlohmann::json::parse(testing_support::read_file(*record_dir / "workspace.json"));
    ASSERT_EQ(saved["sessions"].size(), 1u) << saved.dump();
    EXPECT_EQ(saved["sessions"][0]["id"], id);
    EXPECT_EQ(saved["sessions"][0]["fork_point"], fork);
    // A cleared flag is left out of the record, not written as false.
    EXPECT_FALSE(saved["sessions"][0].contains("baseline_pending")) << saved.dump();
}

}  // namespace anchor_baseline_phantom_test
}  // namespace
