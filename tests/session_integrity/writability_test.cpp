// The writability check of the integrity run on real repositories: a session's drafts (committed
// and uncommitted edits that differ from the folder's branch, and new files no ignore rule hides)
// against the read-only map cached for its folder, and the quiet outcomes when there is no map, no
// root, no base or no draft in a root.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "home_writability/scan.h"
#include "sessions/integrity/report.h"
#include "sessions/integrity/writability.h"
#include "support/analytics_recorder.h"
#include "support/files.h"

namespace {
namespace advisory_test {

namespace fs = std::filesystem;
namespace scan = home_writability::scan;
using checkpoint_fixture::Workspace;
using sessions::integrity::IntegrityOutcome;
using testing_support::write_file;

// Commits the folder as it is onto `main` (git's own commands on the private repository).
void commit_folder_to_main(const Workspace& ws, const std::string& message) {
    // The repository lies apart from the folder, so both commands name the folder as their work
    // tree.
    const std::string tree = ws.folder().string();
    // `-A` stages deletions and new files as well as edits, so `main` takes the folder's whole
    // state, less what an ignore rule hides.
    ws.git_dir({"--work-tree", tree, "add", "-A"});
    // The identity comes with the command, so the commit needs no git configuration on the
    // machine. Git refuses a commit with nothing staged, so a caller has to change the folder
    // first.
    ws.git_dir({"--work-tree", tree, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                "-m", message});
}

// A failed ASSERT returns from this helper alone: the failure is recorded, but the calling test
// goes on.
void cache_roots(const fs::path& home, std::vector<std::string> roots) {
    ASSERT_TRUE(scan::store(home, scan::ReadOnlyMap{std::move(roots), false}, scan::generation(home)));
}

// What a case may change before the check runs. It borrows the workspace, so it must not outlive
// the loop pass that made both.
struct SessionSetup {
    const Workspace& ws;
    fs::path worktree;
};

TEST(WritabilityAdvisory, CountsTheDraftsThatLieInReadOnlyRoots) {
    // Being a std::string, this lets the last case join its literals with `+`.
    const std::string end = " read-only on your computer — saving won't be able to publish ";
    struct AdvisoryCheckCase {
        const char* name;
        std::function<void(SessionSetup&)> arrange;
        IntegrityOutcome outcome;
        // No text is expected where the outcome is noop.
        std::optional<std::string> detail;
    };
    const AdvisoryCheckCase cases[] = {
        {"only a new file under a read-only root",
         [](SessionSetup& s) {
             cache_roots(s.ws.folder(), {"a/ro"});
             // Neither added nor committed: a new file counts as soon as it stands in the
             // worktree.
             write_file(s.worktree / "a" / "ro" / "new.txt", "new\n");
         },
         IntegrityOutcome::surfaced,
         "1 changed file in this session is in 'a/ro', which is read-only on your computer — saving won't be able to "
         "publish it back to your folder. Everything else in the session saves normally."},
        {"committed, uncommitted and new drafts in two roots, one draft elsewhere",
         [](SessionSetup& s) {
             cache_roots(s.ws.folder(), {"a/ro", "c/ro2"});
             write_file(s.worktree / "a" / "ro" / "tracked.txt", "changed in a turn\n");
             write_file(s.worktree / "b" / "free.txt", "changed in a turn\n");
             // The commit comes between the writes, so the drafts are of each kind: tracked.txt
             // committed, f.txt edited but uncommitted, n.txt new. These three lie in the roots;
             // b/free.txt is a draft too but stays out of the count.
             s.ws.commit_all(s.worktree, "A turn");
             write_file(s.worktree / "c" / "ro2" / "f.txt", "not committed yet\n");
             write_file(s.worktree / "c" / "ro2" / "n.txt", "new\n");
         },
         IntegrityOutcome::surfaced,
         "3 changed files in this session are in 'a/ro', 'c/ro2', which are read-only on your computer — saving "
         "won't be able to publish them back to your folder. Everything else in the session saves normally."},
        {"an edit the folder already holds is no draft",
         [](SessionSetup& s) {
             cache_roots(s.ws.folder(), {"a/ro"});
             write_file(s.worktree / "a" / "ro" / "tracked.txt", "the same on both sides\n");
             s.ws.commit_all(s.worktree, "A turn");
             // The session's text differs from its base ("one") but equals what `main` holds after
             // the next commit, so there is nothing left to publish for this file.
             write_file(s.ws.folder() / "a" / "ro" / "tracked.txt", "the same on both sides\n");
             commit_folder_to_main(s.ws, "Saved the same text");
         },
         IntegrityOutcome::noop, std::nullopt},
        {"an ignored new file is no draft",
         [](SessionSetup& s) {
             cache_roots(s.ws.folder(), {"a/ro"});
             // The rule works from the worktree, uncommitted. The .gitignore is itself a new file,
             // but it lies outside a/ro and so adds nothing to the count.
             write_file(s.worktree / ".gitignore", "*.log\n");
             write_file(s.worktree / "a" / "ro" / "debug.log", "noise\n");
         },
         IntegrityOutcome::noop, std::nullopt},
        {"drafts only outside the roots",
         [](SessionSetup& s) {
             cache_roots(s.ws.folder(), {"a/ro"});
             // "a/row" begins with the letters of "a/ro" without lying in it, so a plain prefix
             // comparison would wrongly count this file.
             write_file(s.worktree / "a" / "row" / "new.txt", "new\n");
             write_file(s.worktree / "b" / "free.txt", "edited\n");
         },
         IntegrityOutcome::noop, std::nullopt},
        {"no map cached for the folder",
         [](SessionSetup& s) { write_file(s.worktree / "a" / "ro" / "new.txt", "new\n"); },
         IntegrityOutcome::noop, std::nullopt},
        {"a map without read-only folders",
         [](SessionSetup& s) {
             // A map is stored here, unlike in the case before, but it lists no root.
             cache_roots(s.ws.folder(), {});
             write_file(s.worktree / "a" / "ro" / "new.txt", "new\n");
         },
         IntegrityOutcome::noop, std::nullopt},
        {"the session's base cannot be found",
         [](SessionSetup& s) {
             cache_roots(s.ws.folder(), {"a/ro"});
             write_file(s.worktree / "a" / "ro" / "new.txt", "new\n");
             // Without `main` there is no merge base. The new file would still be listed, as new
             // files need no base, so the noop shows that the check gives up before counting.
             s.ws.git_dir({"update-ref", "-d", "refs/heads/main"});
         },
         IntegrityOutcome::noop, std::nullopt},
        {"the workspace folder itself is read-only",
         [](SessionSetup& s) {
             cache_roots(s.ws.folder(), {""});
             // One file at the top and one deep down: with the whole folder read-only, both count,
             // and the text says "this folder" instead of quoting a root.
             write_file(s.worktree / "top.txt", "new\n");
             write_file(s.worktree / "a" / "ro" / "tracked.txt", "edited\n");
         },
         IntegrityOutcome::surfaced,
         "2 changed files in this session are in this folder, which is" + end +
             "them back to your folder. Everything else in the session saves normally."},
    };
    for (const AdvisoryCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh workspace for each case keeps one case's cached map and commits from reaching
        // the next; the case with no map depends on it.
        Workspace ws;
        write_file(ws.folder() / "a" / "ro" / "tracked.txt", "one\n");
        write_file(ws.folder() / "b" / "free.txt", "one\n");
        write_file(ws.folder() / "c" / "ro2" / "f.txt", "one\n");
        commit_folder_to_main(ws, "Before the session");
        // The session is added after the commit, so its base holds the three files and a later
        // write to one of them is an edit, not a new file.
        SessionSetup setup{ws, ws.add_session()};
        c.arrange(setup);
        testing_support::AnalyticsRecorder analytics;
        analytics.start();

        sessions::integrity::CheckContext context = sessions::integrity::make_check_context(
            {ws.gitdir(), ws.folder().string(), "session/x-abc123", setup.worktree.string(), "S"});
        sessions::integrity::writability::advise(context);

        // A noop leaves an entry as well. The size is asserted because the next line indexes the
        // list.
        ASSERT_EQ(context.report.checks.size(), 1u);
        const sessions::integrity::IntegrityCheck& entry = context.report.checks[0];
        EXPECT_EQ(entry.check, "home_writability");
        EXPECT_EQ(entry.outcome, c.outcome);
        EXPECT_EQ(entry.detail, c.detail);
        // Even a surfaced finding is advice: it neither blocks nor counts as a repair.
        EXPECT_FALSE(entry.blocking);
        EXPECT_FALSE(context.report.healed);
        // Only a surfaced outcome is sent to analytics; a noop stays in the report alone.
        EXPECT_EQ(analytics.named("session_integrity").size(), c.outcome == IntegrityOutcome::noop ? 0u : 1u);
    }
}

// The three listings on one session: edits since the base that still differ from `main`, in A's
// order, then the new files.
TEST(WritabilityAdvisory, DraftPathsAreTheSessionsEditsThatDifferFromMainThenItsNewFiles) {
    Workspace ws;
    write_file(ws.folder() / "kept.txt", "one\n");
    write_file(ws.folder() / "same.txt", "one\n");
    commit_folder_to_main(ws, "Before the session");
    const fs::path worktree = ws.add_session();
    write_file(worktree / "kept.txt", "two\n");
    write_file(worktree / "same.txt", "two\n");
    ws.commit_all(worktree, "A turn");
    write_file(ws.folder() / "same.txt", "two\n");
    // `main` moves on after the session branched, so the merge base stays the first commit, where
    // both files read "one".
    commit_folder_to_main(ws, "The folder got the same edit");
    write_file(worktree / "uncommitted.txt", "x\n");
    // Git by default quotes and escapes a name with non-ASCII letters in its listings; the
    // expected list holds it raw, space included.
    write_file(worktree / "sub dir" / "new é.txt", "x\n");

    const tolvane_git::ProjectGit git{ws.gitdir(), ws.folder()};
    const std::string base = checkpoint_fixture::must_git({"merge-base", "HEAD", "refs/heads/main"}, worktree);
    // Since the base the session changed kept.txt and same.txt; against `main` only kept.txt still
    // differs, so same.txt drops out. The two new files follow in name order.
    EXPECT_EQ(sessions::integrity::writability::draft_paths(git, worktree, base),
              (std::vector<std::string>{"kept.txt", "sub dir/new é.txt", "uncommitted.txt"}));
    // A listing that fails counts as empty: an unknown base empties A, and with it the edits.
    EXPECT_EQ(sessions::integrity::writability::draft_paths(git, worktree, "no-such-revision"),
              (std::vector<std::string>{"sub dir/new é.txt", "uncommitted.txt"}));
}

}  // namespace advisory_test
}  // namespace
