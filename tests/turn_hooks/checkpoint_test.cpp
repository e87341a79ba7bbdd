// Checkpoints after a turn: the injected commit answered, held, failing and skipped; which turns
// get one; the order of one conversation's checkpoints; `await_checkpoint`.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "accounts/accounts.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/setup.h"
#include "hooks_fixture.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "turn_hooks/checkpoint.h"

namespace hooks2_test {
namespace {

using checkpoint::CreateCheckpointResult;
using nlohmann::json;

// An injected commit that answers "ck-N" in call order and remembers what it was asked.
struct Answering {
    // Guards the three vectors, which the commit fills while a test may be asking for calls().
    std::mutex mutex;
    std::vector<std::string> folders;
    std::vector<std::string> messages;
    std::vector<std::size_t> file_counts;

    void install() {
        // The hook captures this object's address, so the object must outlive any commit that can
        // still run.
        checkpoint::checkpoint_changes.set([this](const std::string& folder, const std::filesystem::path&,
                                                  const std::vector<std::string>& files,
                                                  const std::string& message) -> tolvane::Result<CreateCheckpointResult> {
            std::lock_guard<std::mutex> lock(mutex);
            folders.push_back(folder);
            messages.push_back(message);
            file_counts.push_back(files.size());
            CreateCheckpointResult r;
            // The folder was pushed just above, so the size already counts this call: the first
            // answer is "ck-1", the second "ck-2".
            r.checkpoint = checkpoint::Checkpoint{.id = "ck-" + std::to_string(folders.size()), .files = {"src/a.txt", "b.txt"}, .changes = checkpoint::ChangeCounts{1, 1, 0}};
            return r;
        });
    }
    // Takes the lock, so it may be called while a commit is still running. Tests that read the
    // vectors directly do so only after await_checkpoint.
    std::size_t calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return folders.size();
    }
};

// Needs at least one end record, since back() on an empty vector is undefined.
std::uint64_t last_turn_seq(const std::vector<json>& ends) { return ends.back()["s"].get<std::uint64_t>(); }

using CheckpointTest = HooksTest;

// Follows one turn through to the commit's arguments, the log record and the session event. The
// wait comes first because the checkpoint is finished separately from the turn.
TEST_F(CheckpointTest, AnsweredCheckpointIsRecordedAndReported) {
    Answering commit;
    commit.install();
    tool_turn(CID, {""});
    turn_hooks::await_checkpoint(CID);

    // The turn's end record supplies the sequence number that both the event and the ckpt record
    // must repeat, which is how a checkpoint is tied to its turn.
    const auto seq = last_turn_seq(records_of("end"));
    const auto events = session_events_named("checkpoint");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"event", "checkpoint"},
                               {"id", LABEL + "__" + CID + "__ckpt"},
                               {"seq", seq},
                               {"path", folder().string()},
                               {"checkpointId", "ck-1"},
                               {"files", {"src/a.txt", "b.txt"}},
                               {"changes", {{"created", 1}, {"modified", 1}, {"deleted", 0}}}}));
    const auto records = log_records();
    // The ckpt record has to be the last one in the log, so it comes after the end of the turn it
    // belongs to.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["t"], "ckpt");
    EXPECT_EQ(records.back()["s"], seq);
    EXPECT_EQ(records.back()["ckpt"], "ck-1");
    EXPECT_EQ(commit.folders, std::vector<std::string>{folder().string()});
    EXPECT_EQ(commit.messages, std::vector<std::string>{"Changes"});
    // The commit is handed an empty file list. The two files in the event come from the commit's
    // answer, not from the request.
    EXPECT_EQ(commit.file_counts, std::vector<std::size_t>{0});
}

TEST_F(CheckpointTest, SessionConversationCommitsItsWorktreeAndCountsMayBeNull) {
    // This answer has no files and no change counts, which is still a checkpoint: it is recorded
    // and reported like the others.
    checkpoint::checkpoint_changes.set(
        [](const std::string&, const std::filesystem::path&, const std::vector<std::string>&, const std::string&) -> tolvane::Result<CreateCheckpointResult> {
            CreateCheckpointResult r;
            r.checkpoint = checkpoint::Checkpoint{.id = "ck-s", .files = {}, .changes = std::nullopt};
            return r;
        });
    tool_turn(SESSION_CID, {""});
    turn_hooks::await_checkpoint(SESSION_CID);
    const auto events = session_events_named("checkpoint");
    ASSERT_EQ(events.size(), 1u);
    // The session conversation reports its worktree as the path, where the plain conversation
    // reports the project folder.
    EXPECT_EQ(events[0]["path"], worktree().string());
    EXPECT_EQ(events[0]["id"], LABEL + "__" + SESSION_CID + "__ckpt");
    // The key must be present with a null value. The events are const here, and nlohmann's const
    // operator[] must not be used on a missing key.
    EXPECT_TRUE(events[0]["changes"].is_null());
    EXPECT_EQ(events[0]["files"], json::array());
    EXPECT_EQ(records_of("ckpt", SESSION_CID).size(), 1u);
}

TEST_F(CheckpointTest, AwaitReturnsOnlyAfterTheHeldCommitIsReleasedAndWritten) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The commit signals that it has started, then blocks until the test releases it. A promise
    // can be set only once, so this hook allows a single commit; a second call would throw at
    // set_value.
    checkpoint::checkpoint_changes.set([&entered, released](const std::string&, const std::filesystem::path&, const std::vector<std::string>&,
                                                            const std::string&) -> tolvane::Result<CreateCheckpointResult> {
        entered.set_value();
        released.wait();
        CreateCheckpointResult r;
        r.checkpoint = checkpoint::Checkpoint{.id = "ck-held", .files = {"x"}, .changes = checkpoint::ChangeCounts{0, 1, 0}};
        return r;
    });
    tool_turn(CID, {""});
    // Makes sure the commit is really in progress before the waiter starts. The 20 second limit
    // turns a commit that never starts into a failure instead of a hang.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::atomic<bool> returned{false};
    // The wait runs on its own thread so that the test can look at the state while it is blocked.
    std::thread waiter([&] {
        turn_hooks::await_checkpoint(CID);
        returned = true;
    });
    // While the commit is held the wait cannot end, and the record is not there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Had the wait ignored the running commit, the flag would normally be set within the 100 ms
    // pause.
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(records_of("ckpt").empty());
    // The `writers` lock is free meanwhile: the wait holds it only for its look-up.
    EXPECT_TRUE(writer_open());

    release.set_value();
    // Joining proves that the wait ends once the commit is released, and it must happen before the
    // local flag goes out of scope.
    waiter.join();
    // The watch turns true only after the record and the event.
    EXPECT_EQ(records_of("ckpt").size(), 1u);
    EXPECT_EQ(session_events_named("checkpoint").size(), 1u);
    // A later wait returns at once.
    turn_hooks::await_checkpoint(CID);
}

TEST_F(CheckpointTest, OneConversationsCheckpointsRunOneAfterAnotherInTurnOrder) {
    // Only the first commit is held. If a second one overlapped it, the call count and the peak of
    // in_flight would both show it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::atomic<int> calls{0};
    checkpoint::checkpoint_changes.set([&, released](const std::string&, const std::filesystem::path&, const std::vector<std::string>&,
                                                     const std::string&) -> tolvane::Result<CreateCheckpointResult> {
        const int now = ++in_flight;
        int seen = most_in_flight.load();
        // Raises the recorded peak to now unless it is already as high. A failed exchange reloads
        // seen: with now 2 and seen 1 it stores 2, but if another thread stored 2 first, seen
        // becomes 2 and the loop ends.
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
        }
        const int n = ++calls;
        // Numbers are given out on entry, so the held commit is the one that answers "ck-1".
        if (n == 1) released.wait();
        --in_flight;
        CreateCheckpointResult r;
        r.checkpoint = checkpoint::Checkpoint{.id = "ck-" + std::to_string(n), .files = {}, .changes = std::nullopt};
        return r;
    });
    tool_turn(CID, {""});
    tool_turn(CID, {""});
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
    // Gives a wrongly parallel second commit time to start. Without the pause the next check could
    // pass merely by being early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1) << "the second checkpoint started before the first ended";
    release.set_value();
    // One wait is enough for both turns: the checks below need the second checkpoint finished as
    // well as the first.
    turn_hooks::await_checkpoint(CID);

    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(most_in_flight.load(), 1);
    const auto ends = records_of("end");
    ASSERT_EQ(ends.size(), 2u);
    const auto events = session_events_named("checkpoint");
    ASSERT_EQ(events.size(), 2u);
    // Pairs each event with its turn, so checkpoints reported in swapped order would fail even
    // though both exist.
    EXPECT_EQ(events[0]["seq"], ends[0]["s"]);
    EXPECT_EQ(events[0]["checkpointId"], "ck-1");
    EXPECT_EQ(events[1]["seq"], ends[1]["s"]);
    EXPECT_EQ(events[1]["checkpointId"], "ck-2");
}

// Turns closed in one account, the first one's checkpoint still running when another account
// becomes current and the second one's queued behind it: the running one commits into the
// repository found when its turn closed and is neither recorded nor reported (the window label may
// be the new account's by now); the queued one commits nothing.
TEST_F(CheckpointTest, CheckpointsOfTheAccountBeforeKeepItsRepositoryAndAreNotReportedAfterTheChange) {
    testing_support::LogCapture logs;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // Written by the commit after its release and read by the test only after await_checkpoint, so
    // the two accesses do not overlap.
    std::filesystem::path given;
    checkpoint::checkpoint_changes.set([&, released](const std::string&, const std::filesystem::path& gitdir,
                                                     const std::vector<std::string>&,
                                                     const std::string&) -> tolvane::Result<CreateCheckpointResult> {
        // Only the first call waits and stores its repository. An unwanted second call would not
        // overwrite the path, but it would show up in calls.
        if (++calls == 1) {
            released.wait();
            given = gitdir;
        }
        CreateCheckpointResult r;
        r.checkpoint = checkpoint::Checkpoint{.id = "ck-" + std::to_string(calls.load()), .files = {}, .changes = std::nullopt};
        return r;
    });
    // Looked up before the data directory changes, so it names the repository that was current
    // when the turns closed.
    auto expected = checkpoint::project_gitdir(folder().string());
    ASSERT_TRUE(expected.ok()) << expected.error();
    tool_turn(CID, {""});
    tool_turn(CID, {""});
    // The first commit must already be running when the account changes. Otherwise it could be
    // dropped like the second, and the running case would go untested.
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
    const auto other = dir_.path() / "other-account-data";
    // Pointing data_dir somewhere else is what makes another account current. It happens before
    // the release, so both checkpoints finish after the change.
    accounts::data_dir.set([other]() -> tolvane::Result<std::filesystem::path> { return other; });
    release.set_value();
    turn_hooks::await_checkpoint(CID);

    // The queued checkpoint never reached the commit, so the count stays at the first call.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(given, *expected);
    const auto ends = records_of("end");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_TRUE(logs.contains("[transcript] checkpoint of turn " + ends[0]["s"].dump() +
                              " written after the account changed: not reported"));
    EXPECT_TRUE(logs.contains("[transcript] checkpoint of turn " + ends[1]["s"].dump() +
                              " dropped: the account changed"));
    // The first commit did succeed, yet it leaves no ckpt record and no event, only the log line
    // checked above.
    EXPECT_TRUE(records_of("ckpt").empty());
    EXPECT_TRUE(session_events_named("checkpoint").empty());
}

// Before another account becomes current every writer goes: an open turn ends as interrupted, a
// pending checkpoint gets the bounded wait and is named when it outlasts it, and no log stays locked.
TEST_F(CheckpointTest, RetiringEveryWriterClosesOpenTurnsWaitsBoundedAndFreesTheLogs) {
    testing_support::LogCapture logs;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // The commit stays blocked through all the checks, so retiring the writers has to get by
    // without its result.
    checkpoint::checkpoint_changes.set([&, released](const std::string&, const std::filesystem::path&, const std::vector<std::string>&,
                                                     const std::string&) -> tolvane::Result<CreateCheckpointResult> {
        ++calls;
        released.wait();
        return CreateCheckpointResult{};
    });
    tool_turn(SESSION_CID, {""});  // its checkpoint stays held
    // Opens a turn and never ends it, which gives the other conversation something to be
    // interrupted.
    send({{"event", "turn_open"}, {"id", LABEL + "__" + CID + "__q-open"}, {"provider", "claude"}});
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    ASSERT_TRUE(writer_open(CID));

    // Shortens the wait for pending checkpoints to 50 ms. The held commit is certain to outlast
    // it, so the path that names the conversation is taken quickly.
    testing_support::HookOverride<std::chrono::milliseconds()> short_wait{
        open_transcripts::switch_checkpoint_wait, [] { return std::chrono::milliseconds(50); }};
    open_transcripts::retire_every_writer();

    EXPECT_FALSE(writer_open(CID));
    EXPECT_FALSE(writer_open(SESSION_CID));
    EXPECT_TRUE(logs.contains("[transcript] checkpoints not written before the account changed: " + SESSION_CID));
    const auto ends = records_of("end");
    ASSERT_EQ(ends.size(), 1u);
    // No end was ever sent for the open turn, so this record was written by the retirement itself.
    EXPECT_EQ(ends[0]["st"], "aborted");
    // Opening each log again proves that its lock was given up, even for the conversation whose
    // commit is still blocked.
    for (const std::string& cid : {CID, SESSION_CID}) {
        auto again = transcript::Writer::open(workspaces_root(), key(), cid, "test", 1);
        EXPECT_TRUE(again.ok()) << cid << ": " << (again ? std::string() : again.error().text());
    }
    // Lets the held commit return. It comes last so that none of the checks above can depend on
    // the commit finishing.
    release.set_value();
}

TEST_F(CheckpointTest, FailedCommitIsLoggedWithNoRecordAndNoEvent) {
    checkpoint::checkpoint_changes.set([](const std::string&, const std::filesystem::path&, const std::vector<std::string>&,
                                          const std::string&) -> tolvane::Result<CreateCheckpointResult> {
        // The error text must reach the log unchanged, after the number of the turn it belongs to.
        return tolvane::fail("Failed to open Tolvane repo: disk on fire");
    });
    testing_support::LogCapture log;
    // The capture is already in place here, so it also catches a failure logged before the wait
    // begins.
    tool_turn(CID, {""});
    turn_hooks::await_checkpoint(CID);
    const auto seq = last_turn_seq(records_of("end"));
    EXPECT_TRUE(log.contains("[transcript] checkpoint of turn " + std::to_string(seq) +
                             " failed: Failed to open Tolvane repo: disk on fire"));
    EXPECT_TRUE(records_of("ckpt").empty());
    EXPECT_TRUE(session_events_named("checkpoint").empty());
}

TEST_F(CheckpointTest, OverBudgetAndUnchangedAreNotRecorded) {
    std::atomic<int> calls{0};
    checkpoint::checkpoint_changes.set([&](const std::string&, const std::filesystem::path&, const std::vector<std::string>&,
                                           const std::string&) -> tolvane::Result<CreateCheckpointResult> {
        CreateCheckpointResult r;
        // Reads as (++calls) == 1, so the first call gives true and the second false. Neither sets
        // a checkpoint, which leaves the flag as the only difference between them.
        r.over_budget = ++calls == 1;  // the first over its budget, the second with nothing changed
        return r;
    });
    tool_turn(CID, {""});
    tool_turn(CID, {""});
    turn_hooks::await_checkpoint(CID);
    EXPECT_EQ(calls.load(), 2);
    const auto events = session_events_named("checkpoint");
    // Two commits but one event: going over budget is reported, while a turn with nothing changed
    // stays silent.
    ASSERT_EQ(events.size(), 1u);
    const auto seq = records_of("end")[0]["s"];
    // The event carries overBudget in place of checkpointId, files and changes, and the equality
    // check also rules out leftover keys.
    EXPECT_EQ(events[0], (json{{"event", "checkpoint"},
                               {"id", LABEL + "__" + CID + "__ckpt"},
                               {"seq", seq},
                               {"path", folder().string()},
                               {"overBudget", true}}));
    EXPECT_TRUE(records_of("ckpt").empty());
}

TEST_F(CheckpointTest, SkippedFolderCommitsNothingAndSaysNothing) {
    Answering commit;
    commit.install();
    // Skipping is stored per folder path in the shared application state, so the worktree checked
    // below is unaffected.
    tolvane::managed::get<tolvane::AppState>().checkpoints_skipped.with(
        [&](std::set<std::string>& skipped) { skipped.insert(folder().string()); });
    EXPECT_TRUE(checkpoint::is_checkpointing_skipped(folder().string()));
    EXPECT_FALSE(checkpoint::is_checkpointing_skipped(worktree().string()));
    testing_support::LogCapture log;
    tool_turn(CID, {""});
    turn_hooks::await_checkpoint(CID);
    EXPECT_EQ(commit.calls(), 0u);
    EXPECT_TRUE(records_of("ckpt").empty());
    EXPECT_TRUE(session_events_named("checkpoint").empty());
    // Every checkpoint message these tests look for about a single turn starts this way, so its
    // absence means neither a failure nor a drop was logged.
    EXPECT_FALSE(log.contains("checkpoint of turn"));
}

TEST_F(CheckpointTest, OnlyLiveTurnsThatUsedANonMemoryToolGetOne) {
    struct Case {
        const char* name;
        // One entry for each tool block in the turn. An empty string is a tool with no category,
        // which counts as a non-memory tool, while an empty list means no tool at all.
        std::vector<std::string> categories;
        bool replay;
        bool checkpointed;
    };
    const Case cases[] = {
        {"no tool block", {}, false, false},
        {"memory tool only", {"memory"}, false, false},
        {"replayed turn with a tool", {""}, true, false},
        {"tool without a category", {""}, false, true},
        {"memory tool and an edit", {"memory", "edit"}, false, true},
    };
    Answering commit;
    commit.install();
    // Runs across the cases because they share one conversation and one commit hook. After each
    // case in turn it is 0, 0, 0, 1 and 2.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool_turn(CID, c.categories, c.replay);
        // Ends the replay before the next case, whose turn has to count as live.
        if (c.replay) send({{"event", "replay_done"}, {"id", LABEL + "__" + CID + "__hist"}});
        turn_hooks::await_checkpoint(CID);
        if (c.checkpointed) ++expected;
        // Checked after the wait, so a checkpoint made by mistake has had time to be counted.
        EXPECT_EQ(commit.calls(), expected);
        EXPECT_EQ(session_events_named("checkpoint").size(), expected);
    }
}

TEST_F(CheckpointTest, ClosedConversationKeepsItsWriterUntilTheCheckpointIsWritten) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    checkpoint::checkpoint_changes.set([&, released](const std::string&, const std::filesystem::path&, const std::vector<std::string>&,
                                                     const std::string&) -> tolvane::Result<CreateCheckpointResult> {
        entered = true;
        released.wait();
        CreateCheckpointResult r;
        r.checkpoint = checkpoint::Checkpoint{.id = "ck-late", .files = {}, .changes = std::nullopt};
        return r;
    });
    tool_turn(CID, {""});
    // The conversation must be closed while its commit is running; closing it earlier would test
    // something else.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // The empty list keeps no conversation, so only the pending checkpoint can hold the writer
    // open.
    open_transcripts::retain({});  // the tab closed
    EXPECT_TRUE(writer_open());
    release.set_value();
    turn_hooks::await_checkpoint(CID);
    // Recording needs an open writer, so this record would be lost if the first retain had closed
    // it.
    EXPECT_EQ(records_of("ckpt").size(), 1u);
    EXPECT_EQ(session_events_named("checkpoint").size(), 1u);
    // With nothing pending any more, the same call now closes the writer.
    open_transcripts::retain({});
    EXPECT_FALSE(writer_open());
}

TEST_F(CheckpointTest, RecordWithoutAnOpenWriterSaysTheConversationIsClosed) {
    // No turn was sent, so the conversation has no writer. The call returns an error for that and
    // does not open one to store the checkpoint.
    auto recorded = turn_hooks::with_conversation(CID, 1, "ck-1");
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), "The conversation is closed");
    turn_hooks::await_checkpoint(CID);  // no writer: returns at once
}

}  // namespace
}  // namespace hooks2_test
