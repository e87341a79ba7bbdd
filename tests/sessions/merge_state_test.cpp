// A session worktree's merge state on real repositories: unmerged records, the leftover probe, the
// stash subjects, the paths between two commits and the cleanup of an interrupted merge or replay.
#include "sessions/merge_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "session_integrity/session_repo.h"
#include "sessions/cut_short_git.h"
#include "support/analytics_recorder.h"
#include "support/files.h"
#include "support/held_lock.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "checkpoint/fixture.h"

namespace {
namespace merge_state_test {

using integrity_fixture::SessionRepo;
using sessions::UnmergedEntry;

// Each record is cut at its first tab: the pieces before it, split on runs of white space, give
// mode, object id and stage, and what follows is the path, further tabs included. In "  100755
// <oid>  3 extra\tx" the leading blanks and the fourth piece are ignored, which leaves mode
// 100755, stage 3 and path "x".
TEST(UnmergedRecord, ParsesAsTheTableSays) {
    const std::string oid = "8ab686eafeb1f44702738c8b0f24f2567c36da6d";
    struct RecordCase {
        std::string name;
        std::string record;
        // An empty optional means the record must be refused as a whole, not half filled.
        std::optional<UnmergedEntry> entry;
    };
    // The stage cases mark the edges of an unsigned 8-bit number: 255 parses, while 256 and -1 are
    // refused. One leading plus is accepted, so "+3" gives 3, but "+" has no digits and "++3" has
    // a sign too many. An empty path after the tab still counts as a record; a missing tab does
    // not.
    const std::vector<RecordCase> cases = {
        {"plain", "100644 " + oid + " 2\ta.txt", UnmergedEntry{"100644", oid, "a.txt", 2}},
        {"path with a space and a tab", "100644 " + oid + " 2\tdir/my file\twith tab",
         UnmergedEntry{"100644", oid, "dir/my file\twith tab", 2}},
        {"runs of white space and more pieces", "  100755   " + oid + "  3 extra\tx",
         UnmergedEntry{"100755", oid, "x", 3}},
        {"stage written +3", "100644 " + oid + " +3\tx", UnmergedEntry{"100644", oid, "x", 3}},
        {"stage 255", "100644 " + oid + " 255\tx", UnmergedEntry{"100644", oid, "x", 255}},
        {"empty path", "100644 " + oid + " 1\t", UnmergedEntry{"100644", oid, "", 1}},
        {"no tab", "100644 " + oid + " 2 a.txt", std::nullopt},
        {"two pieces before the tab", "100644 " + oid + "\ta.txt", std::nullopt},
        {"stage x", "100644 " + oid + " x\ta.txt", std::nullopt},
        {"stage -1", "100644 " + oid + " -1\ta.txt", std::nullopt},
        {"stage 256", "100644 " + oid + " 256\ta.txt", std::nullopt},
        {"sign alone", "100644 " + oid + " +\ta.txt", std::nullopt},
        {"two signs", "100644 " + oid + " ++3\ta.txt", std::nullopt},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sessions::parse_unmerged_record(c.record), c.entry);
    }
}

// The handle names the shared gitdir and the workspace folder. The session's worktree is not part
// of it, which is why the calls below pass the worktree as a separate argument.
tolvane_git::ProjectGit handle_of(SessionRepo& repo) {
    return tolvane_git::ProjectGit{repo.workspace().gitdir(), repo.workspace().folder()};
}

TEST(LeftoverProbe, ACleanWorktreeHasNothingLeftOver) {
    SessionRepo repo;
    const auto state = sessions::probe_leftover_operation_state(handle_of(repo), repo.worktree());
    // A value-initialised state stands for nothing found, so this comparison covers every field
    // that takes part in equality, whereas clean() gives the summarised answer.
    EXPECT_EQ(state, sessions::LeftoverOperationState{});
    EXPECT_TRUE(state.clean());
    EXPECT_FALSE(sessions::merge_is_in_progress(handle_of(repo), repo.worktree()));
}

// A merge stopped by a conflict leaves MERGE_HEAD and unmerged index entries but no sequencer, the
// reverse of the replay case below. The two flags must be told apart because the cleanup logs and
// reports them separately.
TEST(LeftoverProbe, AStoppedMergeListsItsPathOnceAndItsMergeHead) {
    SessionRepo repo;
    repo.start_conflicted_merge();
    // Three stages of one path give one entry.
    const std::string listed = repo.git({"ls-files", "-u"});
    // The helper returns git's output without the final line break, so three lines hold two
    // breaks. Fewer stages would mean that the merge below no longer puts the removal of
    // duplicates to the test.
    ASSERT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
    const auto state = sessions::probe_leftover_operation_state(handle_of(repo), repo.worktree());
    EXPECT_EQ(state.unmerged, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(state.merge_head);
    EXPECT_FALSE(state.sequencer);
    EXPECT_TRUE(sessions::merge_is_in_progress(handle_of(repo), repo.worktree()));
}

// Two commits are picked in one run because git keeps its sequencer directory for a pick of
// several commits. The first one conflicts on a.txt and the second is still waiting, so the
// directory stays behind.
TEST(LeftoverProbe, AStoppedReplayShowsItsSequencer) {
    SessionRepo repo;
    repo.commit_file("a.txt", "base\n", "base");
    repo.git({"checkout", "-q", "-b", "other"});
    const std::string theirs = repo.commit_file("a.txt", "theirs\n", "theirs");
    const std::string more = repo.commit_file("b.txt", "more\n", "more");
    repo.git({"checkout", "-q", integrity_fixture::SESSION_BRANCH});
    // Without this commit the session's a.txt would still be "base", and the pick of "theirs"
    // would apply without a conflict and leave nothing to probe.
    repo.commit_file("a.txt", "ours\n", "ours");
    ASSERT_FALSE(repo.try_git({"cherry-pick", theirs, more}).ok);
    const auto state = sessions::probe_leftover_operation_state(handle_of(repo), repo.worktree());
    EXPECT_TRUE(state.sequencer);
    EXPECT_FALSE(state.merge_head);
    EXPECT_EQ(state.unmerged, std::vector<std::string>{"a.txt"});

    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    testing_support::LogCapture logs(logging::Level::warn);
    // Read before the cleanup. The pick stopped at its first commit, so HEAD has not moved and is
    // still the commit the sequencer started from, the one the log line has to name.
    const std::string sequencer_start = repo.git({"rev-parse", "HEAD"});
    sessions::clear_stale_merge_state(handle_of(repo), repo.worktree(), "S");
    EXPECT_TRUE(sessions::probe_leftover_operation_state(handle_of(repo), repo.worktree()).clean());
    EXPECT_TRUE(logs.contains("Dropping 'S's stale replay sequencer, which started from " + sequencer_start +
                              " — any turns it had not yet replayed remain reachable from that commit"));
    // The event carries what was found before the cleanup along with its result: sequencer true
    // and merge_head false describe the state that is now gone, and cleared says that the probe
    // afterwards would be clean.
    const auto events = recorder.named("session_stale_merge_state_cleared");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].properties["sequencer"], true);
    EXPECT_EQ(events[0].properties["merge_head"], false);
    EXPECT_EQ(events[0].properties["cleared"], true);
}

// The cleanup has to undo three things together: the merge state, the unmerged index entries and
// the conflict markers in the file. HEAD stays on the session's own commit, so none of its history
// is lost.
TEST(ClearStaleMergeState, AStoppedMergeIsClearedAndHeadsVersionComesBack) {
    SessionRepo repo;
    const std::string ours = repo.start_conflicted_merge();
    // A precondition: had the merge left "ours" in the file already, the content check after the
    // cleanup would pass without anything having been restored.
    ASSERT_NE(testing_support::read_file(repo.worktree() / "a.txt").find("<<<<<<<"), std::string::npos);
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    testing_support::LogCapture logs(logging::Level::warn);

    sessions::clear_stale_merge_state(handle_of(repo), repo.worktree(), "S");

    EXPECT_FALSE(sessions::merge_is_in_progress(handle_of(repo), repo.worktree()));
    // With its three stages collapsed to one entry, a.txt can be committed again; git refuses to
    // commit while unmerged entries remain.
    EXPECT_EQ(repo.git({"ls-files", "-u"}), "");
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "ours\n");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), ours);
    EXPECT_TRUE(logs.contains("Session 'S' still carried an unfinished merge from an earlier Update (merge: true, "
                              "sequencer: false, unmerged files: 1); clearing it before this one"));
    const auto events = recorder.named("session_stale_merge_state_cleared");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].properties["merge_head"], true);
    EXPECT_EQ(events[0].properties["sequencer"], false);
    // The count is of paths, not of index stages: a.txt has three stages but is reported as 1.
    EXPECT_EQ(events[0].properties["unmerged_files"], 1);
    EXPECT_EQ(events[0].properties["cleared"], true);
}

// Paths that git would print quoted (a double quote, a backslash, a tab, a line break in the name)
// are found by their own names and get HEAD's version back, not the conflict markers.
TEST(ClearStaleMergeState, PathsGitWouldQuoteAreFoundAndRestoredByTheirOwnNames) {
    SessionRepo repo;
    std::vector<std::string> odd = {"say \"hi\".txt", "back\\slash.txt", "tab\there.txt", "line\nbreak.txt"};
    // Writes the same content to all the odd names and commits it on whichever branch is checked
    // out. Running it for base, theirs and ours makes each of the four paths conflict.
    const auto commit_all = [&](const std::string& content, const std::string& message) {
        for (const std::string& path : odd) testing_support::write_file(repo.worktree() / path, content);
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "-m", message});
    };
    commit_all("base\n", "base");
    repo.git({"checkout", "-q", "-b", "other"});
    commit_all("theirs\n", "theirs");
    repo.git({"checkout", "-q", integrity_fixture::SESSION_BRANCH});
    commit_all("ours\n", "ours");
    ASSERT_FALSE(repo.try_git({"merge", "-q", "other"}).ok);
    std::sort(odd.begin(), odd.end());  // the index's order

    // The names are compared raw. In git's quoted form the tab in "tab<TAB>here.txt" would be
    // printed as a backslash and a t inside double quotes, a name that no file on the disk has.
    EXPECT_EQ(sessions::probe_leftover_operation_state(handle_of(repo), repo.worktree()).unmerged, odd);
    testing_support::LogCapture logs(logging::Level::warn);
    sessions::clear_stale_merge_state(handle_of(repo), repo.worktree(), "S");

    EXPECT_TRUE(sessions::probe_leftover_operation_state(handle_of(repo), repo.worktree()).clean());
    for (const std::string& path : odd) {
        SCOPED_TRACE(path);
        EXPECT_EQ(testing_support::read_file(repo.worktree() / path), "ours\n");
    }
    EXPECT_FALSE(logs.contains("Left the conflict markers"));
}

// HEAD's version goes back over the conflict markers without a git child writing the file: a git
// ended while it wrote it (the time limit on a slow disk) would leave it cut short, and the next
// commit of unsaved edits would take that as the session's work.
TEST(ClearStaleMergeState, HeadsVersionComesBackWholeWhereAGitWouldBeCutShort) {
    SessionRepo repo;
    const std::string ours = repo.start_conflicted_merge();
    // The last argument is the first two bytes of HEAD's "ours\n", so the exact comparison below
    // tells a file cut short from a whole one.
    const session_fixture::CutShortGit slow_disk(repo.workspace().root(), "checkout --", "a.txt", "ou");

    sessions::clear_stale_merge_state(handle_of(repo), repo.worktree(), "S");

    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "ours\n");
    EXPECT_TRUE(sessions::probe_leftover_operation_state(handle_of(repo), repo.worktree()).clean());
    // Content alone is not enough: the index must agree with HEAD too, or the next commit would
    // record a change nobody made. Untracked files are left out of this check.
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=no"}), "");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), ours);
}

// A clean merge state is not the same as a file without edits. The unsaved "edited" text must
// survive, so the cleanup may not reset anything before the probe has found something to clear.
TEST(ClearStaleMergeState, ACleanWorktreeIsLeftAloneWithoutEventOrLine) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    testing_support::write_file(repo.worktree() / "a.txt", "edited\n");
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    // Captured from the trace level up, so a line about an unfinished merge would be noticed at
    // whatever level it was logged.
    testing_support::LogCapture logs(logging::Level::trace);
    sessions::clear_stale_merge_state(handle_of(repo), repo.worktree(), "S");
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(logs.contains("unfinished merge"));
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "edited\n");
}

TEST(StashSubjects, NewestFirstAndTheRunnersErrorUnchanged) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    // An empty stash is a success with an empty list, not an error, so callers can tell "no stash"
    // from "could not look".
    EXPECT_EQ(sessions::stash_subjects(handle_of(repo), repo.worktree()).value(), std::vector<std::string>{});
    testing_support::write_file(repo.worktree() / "a.txt", "two\n");
    repo.git({"stash", "push", "-q", "-m", "first"});
    // A stash push puts the file back to HEAD's "one", so a new edit is needed before the second
    // push; with no change git would create no entry.
    testing_support::write_file(repo.worktree() / "a.txt", "three\n");
    repo.git({"stash", "push", "-q", "-m", "tolvane: pre-pull drafts"});
    // Git puts "On <branch>: " before the message given with -m, so a caller looking for its own
    // stash has to expect that prefix and cannot compare the bare message.
    EXPECT_EQ(sessions::stash_subjects(handle_of(repo), repo.worktree()).value(),
              (std::vector<std::string>{"On session/x-abc123: tolvane: pre-pull drafts", "On session/x-abc123: first"}));

    testing_support::TempDir not_a_repository;
    auto failed = sessions::stash_subjects(handle_of(repo), not_a_repository.path());
    ASSERT_FALSE(failed.ok());
    // rfind with position 0 is a starts-with test. The command and the fixed words are pinned,
    // while git's own message after them may differ between versions and languages.
    EXPECT_EQ(failed.error().rfind("git stash list --format=%gs failed: ", 0), 0u) << failed.error();
}

TEST(TreeDelta, KeepsOddPathsWholeAndShowsARenameAsDeleteAndAdd) {
    SessionRepo repo;
    const std::string odd = "dir/with space\tand tab\nand newline.txt";
    const std::string from = repo.commit_file("old name.txt", "content that moves\n", "one");
    repo.commit_file("kept.txt", "kept\n", "kept");
    // The comparison starts here and not at `from`, so that kept.txt is present on both sides and
    // shows up as a modification, not as an addition.
    const std::string middle = repo.git({"rev-parse", "HEAD"});
    // A move with unchanged content is what git's rename detection would pair into one record with
    // two paths. Without detection it stays a delete of the old name and an add of the new one.
    repo.git({"mv", "old name.txt", "new name.txt"});
    testing_support::write_file(repo.worktree() / odd, "odd\n");
    testing_support::write_file(repo.worktree() / "kept.txt", "changed\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "two"});
    const std::string to = repo.git({"rev-parse", "HEAD"});

    auto delta = sessions::tree_delta_paths(handle_of(repo), middle, to);
    ASSERT_TRUE(delta.ok()) << delta.error();
    // Added and modified paths share one list and deletions have their own. The tab and the line
    // break inside the odd name come through because the records are separated by NUL bytes, not
    // by lines.
    EXPECT_EQ(delta->changed, (std::vector<std::string>{odd, "kept.txt", "new name.txt"}));
    EXPECT_EQ(delta->deleted, std::vector<std::string>{"old name.txt"});
    EXPECT_EQ(delta->paths(), (std::vector<std::string_view>{odd, "kept.txt", "new name.txt", "old name.txt"}));
    // Comparing a commit with itself succeeds with no paths, so an empty delta is not a failure.
    EXPECT_TRUE(sessions::tree_delta_paths(handle_of(repo), to, to)->paths().empty());

    auto failed = sessions::tree_delta_paths(handle_of(repo), from, "no-such-revision");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("git diff --name-status --no-renames -z"), std::string::npos) << failed.error();
}

TEST(CurrentHead, TheCommitOrNothing) {
    SessionRepo repo;
    const std::string head = repo.commit_file("a.txt", "one\n", "one");
    EXPECT_EQ(sessions::current_head(handle_of(repo), repo.worktree()), head);
    testing_support::TempDir not_a_repository;
    EXPECT_EQ(sessions::current_head(handle_of(repo), not_a_repository.path()), std::nullopt);
    // When HEAD cannot be read, the answer is "not unwound": doubt counts against the undo, so a
    // caller does not go on as if the worktree had been restored.
    EXPECT_FALSE(sessions::merge_is_unwound(handle_of(repo), not_a_repository.path(), head));
}

TEST(UnmergedListings, PathsComeWholeUnquotedAndOnce) {
    SessionRepo repo;
    const std::string odd = "odd \"name\"\twith tab.txt";
    repo.commit_file(odd, "base\n", "base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.commit_file(odd, "theirs\n", "theirs");
    repo.git({"checkout", "-q", integrity_fixture::SESSION_BRANCH});
    repo.commit_file(odd, "ours\n", "ours");
    ASSERT_FALSE(repo.try_git({"merge", "-q", "other"}).ok);
    EXPECT_EQ(sessions::unmerged_paths(handle_of(repo), repo.worktree()), std::vector<std::string>{odd});
    // unmerged_paths gives a conflicted path once, whereas this listing keeps one entry for each
    // stage, with the blob that stage points to.
    const auto entries = sessions::unmerged_entries(handle_of(repo), repo.worktree());
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].path, odd);
        // Stages run from 1 to 3 while the index runs from 0 to 2: stage 1 is the common base, 2
        // is HEAD's side and 3 is the side merged in. That is why entries[1] is compared with HEAD
        // and entries[2] with "other" below.
        EXPECT_EQ(entries[i].stage, i + 1);
        EXPECT_EQ(entries[i].mode, "100644");
    }
    EXPECT_EQ(entries[1].oid, repo.git({"rev-parse", "HEAD:" + odd}));
    EXPECT_EQ(entries[2].oid, repo.git({"rev-parse", "other:" + odd}));
}

TEST(AbortMergeVerified, AStoppedMergeIsUndoneAndHeadIsBack) {
    SessionRepo repo;
    const std::string before = repo.start_conflicted_merge();
    // HEAD already equals `before`, since a stopped merge does not move it. The answer is still
    // false because the merge is in progress, so a matching HEAD alone does not count as unwound.
    EXPECT_FALSE(sessions::merge_is_unwound(handle_of(repo), repo.worktree(), before));
    EXPECT_TRUE(sessions::abort_merge_verified(handle_of(repo), repo.worktree(), before));
    EXPECT_TRUE(sessions::merge_is_unwound(handle_of(repo), repo.worktree(), before));
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "ours\n");
    EXPECT_FALSE(sessions::merge_is_in_progress(handle_of(repo), repo.worktree()));
}

// There is no merge to abort here, so success has to come from moving HEAD back to the given
// commit. The tracked files go back with it: a.txt returns from "two" to "one".
TEST(AbortMergeVerified, AMergeThatWentOnIsResetToTheGivenHead) {
    SessionRepo repo;
    const std::string first = repo.commit_file("a.txt", "one\n", "one");
    repo.commit_file("a.txt", "two\n", "two");  // HEAD moved past `first`: "merge --abort" alone cannot say so
    EXPECT_FALSE(sessions::merge_is_unwound(handle_of(repo), repo.worktree(), first));
    EXPECT_TRUE(sessions::abort_merge_verified(handle_of(repo), repo.worktree(), first));
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), first);
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "one\n");
}

// A git ended by the time limit mid-merge leaves no merge state, only its files, one perhaps cut
// short: that is not an undone merge, and the undo puts HEAD's version back.
TEST(AbortMergeVerified, FilesAStoppedGitLeftWithoutMergeStateAreNotTakenForUnwound) {
    SessionRepo repo;
    const std::string head = repo.commit_file("a.txt", "one\n", "one");
    testing_support::write_file(repo.worktree() / "a.txt", "half of t");
    // HEAD is right and no merge state exists, but a tracked file differs from HEAD, and that is
    // enough to say the worktree is not back.
    EXPECT_FALSE(sessions::merge_is_unwound(handle_of(repo), repo.worktree(), head));
    EXPECT_TRUE(sessions::abort_merge_verified(handle_of(repo), repo.worktree(), head));
    EXPECT_EQ(testing_support::read_file(repo.worktree() / "a.txt"), "one\n");
    testing_support::write_file(repo.worktree() / "untracked.txt", "the agent's\n");
    EXPECT_TRUE(sessions::merge_is_unwound(handle_of(repo), repo.worktree(), head)) << "an untracked file is no merge";
}

TEST(AbortMergeVerified, AHeadThatCannotBeReachedIsNotVerified) {
    SessionRepo repo;
    repo.start_conflicted_merge();
    // Forty hex digits are a well-formed id, but no object in this repository has it. The undo
    // must report false here even if it cleared the merge, because HEAD is not at the commit asked
    // for.
    EXPECT_FALSE(sessions::abort_merge_verified(handle_of(repo), repo.worktree(), std::string(40, 'e')));
}

TEST(OversizedUntracked, OnlyUntrackedRegularFilesAtTheLimitOrAbove) {
    SessionRepo repo;
    const auto& wt = repo.worktree();
    // Committed at one byte and grown afterwards, so that status lists it as modified. Its size is
    // over the limit, and only its being tracked keeps it out of the result.
    checkpoint_fixture::sparse_file(wt / "tracked-big.bin", 1);
    repo.git({"add", "tracked-big.bin"});
    repo.git({"commit", "-q", "-m", "tracked"});
    checkpoint_fixture::sparse_file(wt / "tracked-big.bin", 12 * 1024 * 1024);  // modified, not untracked
    checkpoint_fixture::sparse_file(wt / "big file.bin", 12 * 1024 * 1024);
    // The limit itself counts as oversized and one byte less does not. This file sits in a
    // directory so that the path relative to the worktree is tested as well.
    checkpoint_fixture::sparse_file(wt / "d/at-limit.bin", sessions::OVERSIZED_UNTRACKED_BYTES);
    checkpoint_fixture::sparse_file(wt / "below.bin", sessions::OVERSIZED_UNTRACKED_BYTES - 1);
    // The link points to a 12 MiB file, so a size check that followed links would wrongly report
    // it.
    std::filesystem::create_symlink("big file.bin", wt / "link-to-big");
    // With --untracked-files=all git lists d/at-limit.bin by itself; by default it would print
    // just "d/" for a wholly untracked directory, and the file's size would not be looked at.
    const std::string status = repo.git({"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    auto oversized = sessions::oversized_untracked(wt, status);
    std::sort(oversized.begin(), oversized.end());
    EXPECT_EQ(oversized, (std::vector<std::string>{"big file.bin", "d/at-limit.bin"}));
    EXPECT_TRUE(sessions::oversized_untracked(wt, "").empty());
    // The length is given because the text contains NUL bytes, at which a plain C string would
    // end: 11 characters and a NUL, then 3 and a NUL, make 16. The first record names a file that
    // no longer exists, the second has an empty path; both are passed over without an error.
    EXPECT_TRUE(sessions::oversized_untracked(wt, std::string("?? gone.bin\0?? \0", 16)).empty());
}

TEST(CommitUncommittedEdits, OnlyAnOversizedUntrackedFileCommitsNothing) {
    SessionRepo repo;
    const std::string head = repo.commit_file("a.txt", "one\n", "one");
    checkpoint_fixture::sparse_file(repo.worktree() / "big.bin", 12 * 1024 * 1024);
    // Having nothing that may be committed is a success, so the caller's work goes on. No empty
    // commit is made, and the big file stays where it is.
    ASSERT_TRUE(sessions::commit_uncommitted_edits(handle_of(repo), repo.worktree(), "S", "saving").ok());
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
    EXPECT_TRUE(std::filesystem::exists(repo.worktree() / "big.bin"));
}

TEST(CommitUncommittedEdits, TheEditIsCommittedAndTheOversizedFileStaysUntracked) {
    SessionRepo repo;
    const std::string head = repo.commit_file("a.txt", "one\n", "one");
    // Read as a pattern, "[1]" stands for the single character 1 and would match "big 1.bin". The
    // file has to be left out under its literal name.
    checkpoint_fixture::sparse_file(repo.worktree() / "big [1].bin", 12 * 1024 * 1024);
    testing_support::write_file(repo.worktree() / "a.txt", "two\n");
    testing_support::write_file(repo.worktree() / "new.txt", "new\n");
    // A link is stored as its target's name, a few bytes, so it is committed even though the file
    // it points to is too big.
    std::filesystem::create_symlink("big [1].bin", repo.worktree() / "link");
    ASSERT_TRUE(sessions::commit_uncommitted_edits(handle_of(repo), repo.worktree(), "My session", "saving").ok());
    // The parent of the new HEAD is the old one, so the edits went into exactly one commit.
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), head);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Session changes: My session");
    EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "a.txt\nlink\nnew.txt");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? \"big [1].bin\"");
}

// A file of 10 MiB or more that a commit of the agent's own put in the session's history is
// still the session's: the commit of the edits leaves it as HEAD holds it and never records it as
// deleted; a file the agent did remove is recorded as removed.
TEST(CommitUncommittedEdits, ATrackedOversizedFileIsNeverCommittedAsDeleted) {
    SessionRepo repo;
    checkpoint_fixture::sparse_file(repo.worktree() / "big.dat", 12 * 1024 * 1024);
    checkpoint_fixture::sparse_file(repo.worktree() / "gone.dat", 12 * 1024 * 1024);
    repo.git({"add", "big.dat", "gone.dat"});
    repo.git({"commit", "-q", "-m", "agent's own commit"});
    const std::string head = repo.commit_file("a.txt", "one\n", "one");
    // Grown from 12 to 13 MiB so that the tracked file is really modified. Unchanged, it would be
    // missing from the commit anyway and would prove nothing.
    checkpoint_fixture::sparse_file(repo.worktree() / "big.dat", 13 * 1024 * 1024);
    std::filesystem::remove(repo.worktree() / "gone.dat");
    testing_support::write_file(repo.worktree() / "a.txt", "two\n");
    auto committed = sessions::commit_uncommitted_edits(handle_of(repo), repo.worktree(), "S", "updating");
    ASSERT_TRUE(committed.ok()) << committed.error();
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), head);
    // Each deletion must come from a file that is missing on the disk: gone.dat appears as D,
    // while big.dat, which was merely left out, does not appear at all.
    EXPECT_EQ(repo.git({"show", "--name-status", "--format=", "HEAD"}), "M\ta.txt\nD\tgone.dat");
    EXPECT_EQ(std::filesystem::file_size(repo.worktree() / "big.dat"), 13u * 1024 * 1024);
    // The blank first column says that the index still matches HEAD, and the M in the second that
    // the worktree differs. The 13 MiB version is thus neither committed nor left staged for a
    // later commit.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M big.dat");

    // Only the oversized file changed: nothing to record, and nothing is.
    const std::string before = repo.git({"rev-parse", "HEAD"});
    committed = sessions::commit_uncommitted_edits(handle_of(repo), repo.worktree(), "S", "updating");
    ASSERT_TRUE(committed.ok()) << committed.error();
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), before);
}

// As a checkpoint's snapshot takes them: a repository nested in the session (as `git clone` leaves
// it) is committed as its plain files, not as a link to commits no object of the repository holds.
TEST(CommitUncommittedEdits, ANestedRepositorysFilesAreCommittedAsPlainFiles) {
    SessionRepo repo;
    const std::string head = repo.commit_file("a.txt", "one\n", "one");
    const std::filesystem::path nested = repo.worktree() / "vendor" / "lib";
    std::filesystem::create_directories(nested);
    checkpoint_fixture::must_git({"init", "-q"}, nested);
    // This commit goes into the nested repository and gives it a HEAD. A plain "git add" in the
    // session would then record the directory as a link to that commit.
    repo.commit_file("lib.c", "int lib;\n", "nested", nested);
    testing_support::write_file(nested / "local.h", "not committed in the nested repository\n");
    testing_support::write_file(repo.worktree() / "app.c", "int app;\n");

    auto committed = sessions::commit_uncommitted_edits(handle_of(repo), repo.worktree(), "S", "saving");
    ASSERT_TRUE(committed.ok()) << committed.error();
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), head);
    EXPECT_EQ(repo.git({"ls-tree", "-r", "HEAD"}).find("160000"), std::string::npos) << "a gitlink was committed";
    // The files are taken from the disk, not from the nested repository's history, so local.h is
    // included although it was not committed there.
    EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "app.c\nvendor/lib/lib.c\nvendor/lib/local.h");
    EXPECT_EQ(repo.git({"show", "HEAD:vendor/lib/lib.c"}), "int lib;");
    // The nested repository is untouched.
    EXPECT_EQ(checkpoint_fixture::must_git({"status", "--porcelain"}, nested), "?? local.h");
}

TEST(CommitUncommittedEdits, FailuresCarryTheirTexts) {
    SessionRepo repo;
    testing_support::TempDir not_a_repository;
    // The status check comes first, so a worktree that cannot be read fails before anything is
    // staged. The session's name and the word for the running operation are placed into the
    // message.
    auto unchecked = sessions::commit_uncommitted_edits(handle_of(repo), not_a_repository.path(), "S", "updating");
    ASSERT_FALSE(unchecked.ok());
    EXPECT_EQ(unchecked.error().rfind("Couldn't check session 'S' for unsaved changes before updating: git status", 0), 0u)
        << unchecked.error();

    // An index that cannot be locked makes the stage fail.
    repo.commit_file("a.txt", "one\n", "one");
    testing_support::write_file(repo.worktree() / "a.txt", "two\n");
    const std::filesystem::path lock = repo.workspace().gitdir() / "worktrees";
    std::string lock_file;
    // A linked worktree has its own index under the gitdir's "worktrees" directory, and git locks
    // it with an index.lock beside it. The loop keeps the last entry it meets, so it relies on the
    // repository having one such worktree.
    for (const auto& entry : std::filesystem::directory_iterator(lock)) lock_file = (entry.path() / "index.lock").string();
    // Taken after the commit above, which needs the index itself, and kept in an optional so that
    // it can be released as soon as the call returns.
    std::optional<testing_support::HeldLock> held(std::in_place, lock_file);
    auto unstaged = sessions::commit_uncommitted_edits(handle_of(repo), repo.worktree(), "S", "updating");
    held.reset();
    ASSERT_FALSE(unstaged.ok());
    EXPECT_EQ(unstaged.error().rfind("Failed to stage session changes: ", 0), 0u) << unstaged.error();
}

}  // namespace merge_state_test
}  // namespace
