// Transcript access for other components: `reader::with_conversation` and `record_memory_saved`,
// through an open writer, a store opened for the one read, and a conversation without a log.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "hooks_fixture.h"
#include "open_transcripts/open_transcripts.h"
#include "open_transcripts/reader.h"
#include "transcript/transcript.h"
#include "transcript/writer.h"

namespace hooks2_test {
namespace {

using nlohmann::json;

// Puts a conversation's log into a chosen state, then reads it or saves a memory notice and checks
// the answer, the records and the events sent. The states are no log at all, a log with a
// registered writer, a log whose writer is gone, and a log locked by a store the test holds
// itself. `tool_turn` creates the log, and clearing the writers map releases it, so that step has
// to come before a test opens the log on its own.
class ReaderTest : public HooksTest {
protected:
    std::filesystem::path conversation_dir() const { return workspaces_root() / key() / "conversations" / CID; }
    // Writes one plain turn to the log and retires the writer, leaving the log behind.
    void write_closed_log() {
        tool_turn(CID, {});
        open_transcripts::state().writers.with([](auto& writers) { writers.clear(); });
    }
    // The answer has two layers: the outer result fails when the log cannot be opened, and the
    // optional inside is empty when there is no log. A failed slice read gives -1, so it cannot
    // pass for a log with zero turns.
    auto turn_count() {
        return open_transcripts::reader::with_conversation(key(), CID, [](transcript::ReadSlices& slices) {
            auto slice = slices.read_slice(std::nullopt, 50);
            return slice ? static_cast<int>(slice->turns.size()) : -1;
        });
    }
};

TEST_F(ReaderTest, ConversationNeverWrittenAnswersNoneAndCreatesNothing) {
    auto answer = turn_count();
    ASSERT_TRUE(answer) << answer.error();
    // A missing log is a successful answer with nothing in it, not an error.
    EXPECT_FALSE(answer->has_value());
    EXPECT_FALSE(std::filesystem::exists(conversation_dir()));
}

TEST_F(ReaderTest, ReadsThroughTheOpenWriter) {
    tool_turn(CID, {});
    auto answer = turn_count();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->has_value());
    // The first star unwraps the result, the second the optional.
    EXPECT_EQ(**answer, 1);
}

TEST_F(ReaderTest, WithoutAWriterOpensTheStoreForTheReadOnly) {
    write_closed_log();
    auto answer = turn_count();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, 1);
    // The store opened for the read was not left behind as a registered writer.
    EXPECT_FALSE(writer_open());
    // The read released the log's lock.
    auto again = transcript::TranscriptStore::open(workspaces_root(), key(), CID, config::VERSION, 1);
    EXPECT_TRUE(again);
}

TEST_F(ReaderTest, LogHeldElsewhereAnswersTheInUseText) {
    write_closed_log();
    // `holder` keeps the lock until the end of the test, so the read below meets a log in use.
    auto holder = transcript::TranscriptStore::open(workspaces_root(), key(), CID, config::VERSION, 1);
    ASSERT_TRUE(holder);
    auto answer = turn_count();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), transcript::IN_USE_TEXT);
}

TEST_F(ReaderTest, MemorySavedInAShownConversationIsRecordedAndSent) {
    tool_turn(CID, {});
    auto saved = open_transcripts::record_memory_saved(workspaces_root(), key(), CID, {"Likes tests.", "Uses C++."});
    ASSERT_TRUE(saved) << saved.error();
    const auto notes = records_of("note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["rsn"], "memory_saved");
    // Braces around plain strings build a JSON array; an object would need key and value pairs.
    EXPECT_EQ(notes[0]["facts"], (json{"Likes tests.", "Uses C++."}));
    const auto events = session_events_named("note");
    ASSERT_EQ(events.size(), 1u);
    // The event takes its `seq` from the record's `s`, tying what the window shows to what the log
    // holds. Its id ends in "memory" where a turn's id has its query.
    EXPECT_EQ(events[0], (json{{"event", "note"},
                               {"id", LABEL + "__" + CID + "__memory"},
                               {"seq", notes[0]["s"]},
                               {"reason", "memory_saved"},
                               {"facts", {"Likes tests.", "Uses C++."}}}));
}

TEST_F(ReaderTest, MemorySavedForARetiredWriterIsRecordedWithoutAnEvent) {
    tool_turn(CID, {});
    // The writer is marked but stays in the map, so the save still finds it; the mark is what
    // holds the event back.
    open_transcripts::state().writers.with([](auto& writers) { writers.at(CID).retired = true; });
    ASSERT_TRUE(open_transcripts::record_memory_saved(workspaces_root(), key(), CID, {"A fact."}));
    EXPECT_EQ(records_of("note").size(), 1u);
    EXPECT_TRUE(session_events_named("note").empty());
}

TEST_F(ReaderTest, MemorySavedWithoutAWriterUsesATemporaryOne) {
    write_closed_log();
    ASSERT_TRUE(open_transcripts::record_memory_saved(workspaces_root(), key(), CID, {"A fact."}));
    const auto notes = records_of("note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["facts"], json{"A fact."});
    EXPECT_TRUE(session_events_named("note").empty());
    EXPECT_FALSE(writer_open());
    // Opening the store succeeds only if the temporary writer has released the log's lock.
    EXPECT_TRUE(transcript::TranscriptStore::open(workspaces_root(), key(), CID, config::VERSION, 1));
}

// A replay that never finished (the sidecar ended mid-replay) is followed by the memory notice of
// what was learnt. The notice is this run's own, like a live request: the replay is closed before
// it, so the next history load does not take the log for a half-finished replay and clear the
// notice away. Both ways in: the registered writer, and a temporary one after it was retired.
TEST_F(ReaderTest, MemorySavedAfterAnUnfinishedReplayClosesTheReplaySoTheNoticeStays) {
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered writer" : "temporary writer");
        // The second pass needs an empty log; records left by the first would otherwise appear in
        // `kinds` as well.
        std::filesystem::remove_all(conversation_dir());
        open_transcripts::state().writers.with([](auto& writers) { writers.clear(); });
        // `tool_turn` closes the turn but sends nothing that ends the replay, which leaves it
        // unfinished.
        tool_turn(CID, {}, /*replay=*/true);
        if (!registered) open_transcripts::state().writers.with([](auto& writers) { writers.clear(); });

        ASSERT_TRUE(open_transcripts::record_memory_saved(workspaces_root(), key(), CID, {"Likes tests."}));

        std::vector<std::string> kinds;
        for (const auto& r : log_records()) {
            std::string t = r.value("t", "?");
            // Start and end of a replay share the kind "rpl" and differ in `done`, so the flag is
            // added to the name to make their order visible.
            if (t == "rpl") t += r.at("done").get<bool>() ? ":done" : ":start";
            kinds.push_back(t);
        }
        // "rpl:done" has to stand before "note": a notice written inside the replay would be
        // cleared away with it at the next history load.
        EXPECT_EQ(kinds, (std::vector<std::string>{"sess", "rpl:start", "turn", "blk", "end", "rpl:done", "note"}));
        // In the registered pass the writer still holds the log, and `Writer::open` below could
        // not take it.
        open_transcripts::state().writers.with([](auto& writers) { writers.clear(); });
        auto writer = transcript::Writer::open(workspaces_root(), key(), CID, std::string(config::VERSION), 1);
        ASSERT_TRUE(writer) << writer.error().text();
        auto replay = writer->needs_replay();
        // Checks that the question could be answered at all; the line after it checks that the
        // answer is no.
        ASSERT_TRUE(replay);
        EXPECT_FALSE(*replay);
        ASSERT_EQ(records_of("note").size(), 1u);
        EXPECT_EQ(records_of("note")[0]["facts"], json{"Likes tests."});
    }
}

TEST_F(ReaderTest, MemorySavedWithoutALogRecordsNothing) {
    // Saving succeeds although there is nowhere to record the fact, and it does not create a log
    // for it.
    ASSERT_TRUE(open_transcripts::record_memory_saved(workspaces_root(), key(), CID, {"A fact."}));
    EXPECT_FALSE(std::filesystem::exists(conversation_dir()));
}

TEST_F(ReaderTest, MemorySavedWhileAnotherCopyHoldsTheLogFails) {
    write_closed_log();
    auto holder = transcript::TranscriptStore::open(workspaces_root(), key(), CID, config::VERSION, 1);
    ASSERT_TRUE(holder);
    auto saved = open_transcripts::record_memory_saved(workspaces_root(), key(), CID, {"A fact."});
    // Unlike a missing log, a locked one is reported to the caller, with the same text a read
    // gives.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), transcript::IN_USE_TEXT);
}

}  // namespace
}  // namespace hooks2_test
