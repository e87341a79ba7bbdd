// A session's History on real repositories: its rows, the saved judgement against `main`, name
// overrides, and the count of commits after a checkpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "checkpoint/fixture.h"
#include "checkpoint/history.h"
#include "checkpoint/history_rows.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;
using testing_support::write_file;

std::string lines_of(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + " of a longer file\n";
    return text;
}

using history_rows::messages;
using history_rows::must_list;
using history_rows::saved_flags;
using history_rows::set_main;

TEST(CheckpointHistory, FreshSessionListsOnlySessionCreatedAndCheckpointsComeNewestFirst) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    // Nothing has been committed in the session yet, so `main` still stands at the commit the
    // session starts from.
    const std::string fork = ws.main_tip();

    const auto fresh = must_list(ws, wt, fork);
    ASSERT_EQ(fresh.size(), 1u);
    // Comparing the dumped text pins more than the values: the order of the keys, `file_count`
    // present as null rather than left out, and no key for `changes`.
    EXPECT_EQ(json_of(fresh[0]).dump(),
              R"({"id":")" + fork.substr(0, 8) + R"(","message":"Session created","timestamp":)" +
                  std::to_string(fresh[0].timestamp) + R"(,"files":[],"file_count":null,"is_saved":true,"kind":"turn"})");
    EXPECT_EQ(fresh[0].timestamp, std::stoull(ws.git_dir({"log", "-1", "--format=%ct", fork})));
    // The session's tip is still the fork point, so no commit comes after it. The id is passed in
    // the eight-character form that a row shows.
    auto zero = count_changes_since(ws.gitdir(), wt.string(), fork.substr(0, 8), fork);
    ASSERT_TRUE(zero.ok()) << zero.error();
    EXPECT_EQ(*zero, 0u);

    write_file(wt / "a.txt", "a\n");
    // The commit touches one file while its message says three. The row must report 3, which shows
    // that the count is read from the message and not from the commit's differences.
    const std::string first = ws.commit_all(wt, "Changes\n\nFiles: 3");
    write_file(wt / "b.txt", "b\n");
    // A "Files:" line without a number isn't taken as a count: the row keeps the whole message,
    // that line included, and has no file count.
    const std::string second = ws.commit_all(wt, "Saved to Published Workspace\n\nFiles: twelve");
    write_file(wt / "c.txt", "c\n");
    const std::string third = ws.commit_all(wt, "Saved session: demo\n\nFiles: 1");

    // A name override replaces the message, never the kind.
    write_file(ws.gitdir() / "checkpoint-names.json", nlohmann::json{{third.substr(0, 8), "My name"}}.dump());
    const auto rows = must_list(ws, wt, fork);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(messages(rows), (std::vector<std::string>{"My name", "Saved to Published Workspace\n\nFiles: twelve",
                                                        "Changes", "Session created"}));
    EXPECT_EQ(rows[0].id, third.substr(0, 8));
    EXPECT_EQ(rows[0].kind, "save");
    // The override hides the commit's own message, yet the count from its "Files: 1" line still
    // reaches the row.
    EXPECT_EQ(rows[0].file_count, 1u);
    EXPECT_EQ(rows[1].kind, "save");
    EXPECT_EQ(rows[1].file_count, std::nullopt);
    EXPECT_EQ(rows[2].id, first.substr(0, 8));
    EXPECT_EQ(rows[2].kind, "turn");
    EXPECT_EQ(rows[2].file_count, 3u);
    // `main` hasn't moved since the session began, so it holds none of the three commits.
    EXPECT_EQ(saved_flags(rows), (std::vector<bool>{false, false, false, true}));
    for (const Checkpoint& row : rows) {
        EXPECT_TRUE(row.files.empty());
        EXPECT_FALSE(row.changes);
    }
}

TEST(CheckpointHistory, WithoutAForkPointMainsOwnHistoryLeavesOutHousekeepingAndTheEmptyFirstCommit) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    write_file(wt / "a.txt", "a\n");
    const std::string saved = ws.commit_all(wt, "Saved session: demo");
    ws.commit_all(wt, "Sync folder state");
    ws.commit_all(wt, "Untrack folder metadata");
    // `main` now stands on the session's newest commit, with the two housekeeping commits between
    // it and the saved one. The listings below must skip over them.
    set_main(ws, ws.commit_all(wt, "Updated from Home"));

    // The user's folder itself: HEAD is `main`, every row is an ancestor of it.
    const auto rows = must_list(ws, ws.folder(), std::nullopt);
    EXPECT_EQ(messages(rows), (std::vector<std::string>{"Updated from Home", "Saved session: demo"}));
    EXPECT_EQ(saved_flags(rows), (std::vector<bool>{true, true}));
    EXPECT_EQ(rows[0].kind, "update");
    EXPECT_EQ(rows[1].id, saved.substr(0, 8));

    // A fork point that is not an ancestor of the tip is not used: no "Session created" row.
    const auto other = ws.add_session("y-def456");
    write_file(other / "z.txt", "z\n");
    // This commit is made on the second session's branch, so the first session's tip doesn't reach
    // it.
    const std::string elsewhere = ws.commit_all(other, "elsewhere");
    const auto unrelated = must_list(ws, wt, elsewhere);
    EXPECT_EQ(messages(unrelated), (std::vector<std::string>{"Updated from Home", "Saved session: demo"}));
    // Text that is no commit id at all is treated like an unusable fork point: the listing still
    // succeeds and gives the same rows.
    EXPECT_EQ(messages(must_list(ws, wt, std::string("not an id"))), messages(unrelated));
}

TEST(CheckpointHistory, AnAncestorOfMainAndEveryOlderRowAreSaved) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    // Read this before `set_main` below: once `main` moves, its tip is no longer the fork point.
    const std::string fork = ws.main_tip();
    write_file(wt / "a.txt", "1\n");
    const std::string one = ws.commit_all(wt, "one");
    write_file(wt / "a.txt", "2\n");
    const std::string two = ws.commit_all(wt, "two");
    write_file(wt / "a.txt", "3\n");
    ws.commit_all(wt, "three");

    set_main(ws, two);
    // The rows run "three", "two", "one", "Session created". With `main` at "two", only "three"
    // lies beyond it.
    EXPECT_EQ(saved_flags(must_list(ws, wt, fork)), (std::vector<bool>{false, true, true, true}));
    set_main(ws, one);
    // Moving `main` back makes "two" unsaved again, so the flag follows where `main` stands when
    // the rows are listed.
    EXPECT_EQ(saved_flags(must_list(ws, wt, fork)), (std::vector<bool>{false, false, true, true}));

    // Without `main` nothing but "Session created" is saved.
    ws.git_dir({"update-ref", "-d", "refs/heads/main"});
    EXPECT_EQ(saved_flags(must_list(ws, wt, fork)), (std::vector<bool>{false, false, false, true}));
}

// `main` and a session that share a base commit and then go their own ways; `main` moves through
// a second session's commits.
struct Diverged {
    checkpoint_fixture::Workspace ws;
    fs::path session;
    fs::path main_side;
    std::string fork;

    // The order matters. The fork point is read before `main` moves to "base", and the second
    // session is added after that move, so it starts with "base" and its files in place.
    Diverged() {
        session = ws.add_session();
        fork = ws.main_tip();
        write_file(session / "orig.txt", lines_of(30));
        write_file(session / "a.txt", "base\n");
        set_main(ws, ws.commit_all(session, "base"));
        main_side = ws.add_session("y-def456");
    }
    // Each call adds a commit on top of the previous one in `main_side`, so `main` moves forward
    // from "base" and never reaches the first session's later commits.
    void commit_on_main(const std::string& message) { set_main(ws, ws.commit_all(main_side, message)); }
};

TEST(CheckpointHistory, RowsWhoseChangesMainAlreadyHoldsAreSavedWithoutBeingAncestors) {
    Diverged d;
    write_file(d.session / "a.txt", "X\n");
    d.ws.commit_all(d.session, "a to X");
    write_file(d.session / "b.txt", "Y\n");
    d.ws.commit_all(d.session, "b added");
    write_file(d.main_side / "a.txt", "X\n");
    // A file that only `main` has must not make the session's rows look unsaved.
    write_file(d.main_side / "unrelated.txt", "main only\n");
    d.commit_on_main("main has X too");

    // "b added" is not in main; "a to X" is, judged through the newer row's differences.
    EXPECT_EQ(saved_flags(must_list(d.ws, d.session, d.fork)), (std::vector<bool>{false, true, true, true}));

    // Same path, same content, different mode: not the same entry.
    write_file(d.session / "e.sh", "exec\n");
    // Git records the owner's execute bit as part of a file's entry (100755 against 100644), so
    // this alone sets the session's e.sh apart from the one `main` gets below.
    fs::permissions(d.session / "e.sh", fs::perms::owner_exec, fs::perm_options::add);
    d.ws.commit_all(d.session, "e executable");
    write_file(d.main_side / "e.sh", "exec\n");
    write_file(d.main_side / "b.txt", "Y\n");
    d.commit_on_main("main has the text, not the mode");
    // The new top row stays unsaved because of the mode. "b added", unsaved in the listing above,
    // turns saved now that `main` has b.txt with the same content.
    EXPECT_EQ(saved_flags(must_list(d.ws, d.session, d.fork)), (std::vector<bool>{false, true, true, true, true}));
}

// A checkpoint that changed nothing shares its tree with its neighbour: it is judged as that
// neighbour's content is, whether it sits above an unsaved row or above a saved one.
TEST(CheckpointHistory, ACheckpointThatChangedNothingIsJudgedByTheTreeItShares) {
    Diverged d;
    // Git refuses a commit whose tree equals its parent's unless --allow-empty is given. The name
    // and email are passed along, so the commit doesn't depend on the machine's git configuration.
    const auto empty_checkpoint = [&](const std::string& message) {
        checkpoint_fixture::must_git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                                      "--allow-empty", "-m", message},
                                     d.session);
    };
    write_file(d.session / "a.txt", "X\n");
    d.ws.commit_all(d.session, "a to X");
    empty_checkpoint("nothing changed");
    write_file(d.session / "b.txt", "Y\n");
    d.ws.commit_all(d.session, "b added");
    empty_checkpoint("nothing changed again");
    write_file(d.main_side / "a.txt", "X\n");
    d.commit_on_main("main has X too");

    const std::vector<Checkpoint> rows = must_list(d.ws, d.session, d.fork);
    EXPECT_EQ(messages(rows), (std::vector<std::string>{"nothing changed again", "b added", "nothing changed", "a to X",
                                                        "base", "Session created"}));
    // "nothing changed again" has the tree of "b added", whose b.txt `main` lacks, so both are
    // unsaved. "nothing changed" has the tree of "a to X", whose a.txt matches `main`, so both are
    // saved. The last two rows are ancestors of `main`.
    EXPECT_EQ(saved_flags(rows), (std::vector<bool>{false, false, true, true, true, true}));
}

TEST(CheckpointHistory, AFileMainRenamedIsComparedUnderItsNewName) {
    Diverged d;
    // The content stays the same, so git can pair the two names as a rename. Compared by the old
    // name alone, orig.txt would be missing on both sides and the session's deletion would wrongly
    // pass for saved.
    fs::rename(d.main_side / "orig.txt", d.main_side / "renamed.txt");
    d.commit_on_main("main renamed orig.txt");
    // The session deleted the file that main still holds under its new name: not saved.
    fs::remove(d.session / "orig.txt");
    d.ws.commit_all(d.session, "session deleted orig.txt");
    EXPECT_EQ(saved_flags(must_list(d.ws, d.session, d.fork)), (std::vector<bool>{false, true, true}));

    // Once main deletes it as well, the deletion is saved.
    fs::remove(d.main_side / "renamed.txt");
    d.commit_on_main("main deleted it");
    // The file is now gone from `main` under both names, so the top row turns from unsaved to
    // saved with no new commit in the session.
    EXPECT_EQ(saved_flags(must_list(d.ws, d.session, d.fork)), (std::vector<bool>{true, true, true}));
}

TEST(CheckpointHistory, NoCommonHistoryWithMainWarnsOnceAndLeavesRowsUnsaved) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    const std::string fork = ws.main_tip();
    write_file(wt / "a.txt", "1\n");
    ws.commit_all(wt, "one");
    write_file(wt / "a.txt", "2\n");
    const std::string two = ws.commit_all(wt, "two");
    // The orphan gets the very tree of "two", so `main` will hold the same files as the session's
    // tip while sharing no commit with it.
    const std::string tree = ws.git_dir({"rev-parse", two + "^{tree}"});
    // commit-tree without a parent makes a root commit and prints its id. It moves no branch, so
    // `main` has to be pointed at it separately.
    const std::string orphan = checkpoint_fixture::must_git(
        {"--git-dir", ws.gitdir().string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit-tree", tree,
         "-m", "orphan"});
    set_main(ws, orphan);

    // The capture has to be in place before the listing that logs the warning.
    testing_support::LogCapture log;
    // Equal content doesn't help here: with no merge base to compare from, "two" and "one" both
    // stay unsaved. "Session created" is saved all the same, and the listing itself doesn't fail.
    EXPECT_EQ(saved_flags(must_list(ws, wt, fork)), (std::vector<bool>{false, false, true}));
    int warnings = 0;
    for (const auto& line : log.lines()) {
        // rfind with position 0 matches only at the start of the message, so other log lines are
        // skipped and don't count.
        if (line.message.rfind("Couldn't tell which History rows the workspace holds: ", 0) != 0) continue;
        ++warnings;
        EXPECT_EQ(line.level, logging::Level::warn);
        EXPECT_NE(line.message.find("Couldn't find the merge base of " + two + " and main: "), std::string::npos)
            << line.message;
    }
    // Two rows couldn't be judged, but the warning comes once for the listing, not once for each
    // row.
    EXPECT_EQ(warnings, 1);
}

TEST(CheckpointHistory, CountChangesSinceCountsEveryCommitAfterTheCheckpoint) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    const std::string fork = ws.main_tip();
    write_file(wt / "a.txt", "1\n");
    const std::string one = ws.commit_all(wt, "one");
    ws.commit_all(wt, "Sync folder state");
    write_file(wt / "a.txt", "2\n");
    const std::string newest = ws.commit_all(wt, "two");
    const auto count = [&](const std::string& id) { return count_changes_since(ws.gitdir(), wt.string(), id, fork); };

    // value_or(99) turns a failed count into a number that no check here expects, so it shows up
    // as a mismatch.
    EXPECT_EQ(count(newest.substr(0, 8)).value_or(99), 0u);
    EXPECT_EQ(count(newest).value_or(99), 0u);
    // "Sync folder state" and "two" follow "one", which makes 2. Ids of 8 and 12 characters and
    // the full id are all accepted.
    EXPECT_EQ(count(one.substr(0, 12)).value_or(99), 2u);
    EXPECT_EQ(count(fork.substr(0, 8)).value_or(99), 3u);  // the hidden housekeeping commit counts

    const auto other = ws.add_session("y-def456");
    write_file(other / "z.txt", "z\n");
    // The commit exists in the repository but not on this session's branch, so its error must
    // differ from the one for an id that matches nothing. The message repeats the id as it was
    // given, here ten characters.
    const std::string elsewhere = ws.commit_all(other, "elsewhere").substr(0, 10);
    auto off_history = count(elsewhere);
    ASSERT_FALSE(off_history.ok());
    EXPECT_EQ(off_history.error(), "Checkpoint '" + elsewhere + "' is not on this session's history");
    // The id is well formed, eight hex digits, but names no commit in the repository.
    auto unknown = count("abcdef12");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Checkpoint 'abcdef12' not found");
    // Without the fork point the walk goes back to the first commit, which is then on the history.
    auto no_fork = count_changes_since(ws.gitdir(), wt.string(), fork.substr(0, 8), std::nullopt);
    ASSERT_TRUE(no_fork.ok()) << no_fork.error();
    // The same three commits as in the count bounded by the fork point: "one", "Sync folder state"
    // and "two".
    EXPECT_EQ(*no_fork, 3u);
}

}  // namespace
