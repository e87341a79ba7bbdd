// The last turn of a conversation: which turns count and what outcome the last one gives, the
// growing window over the newest turns (with a scripted slice reader that records every read),
// and filling views from real transcripts through the transcript hooks' reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "conversations/conversation_view.h"
#include "conversations/last_turn.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "transcript/transcript.h"

namespace {

namespace fs = std::filesystem;
using conversations::LastTurn;
using conversations::TurnOutcome;
using transcript::AgentStatus;
using transcript::AskKind;
using transcript::Turn;

// ---- Turns made to order ------------------------------------------------------------------------

Turn request(std::uint64_t seq) {
    transcript::RequestTurn t;
    t.seq = seq;
    return Turn{t};
}

// The reason decides how last_turn treats the notice: "memory_saved" is passed over, "interrupted"
// gives a failed outcome, and a reason such as "conflict" counts as settled.
Turn notice(std::uint64_t seq, const std::string& reason) {
    transcript::NoticeTurn t;
    t.seq = seq;
    t.reason = reason;
    return Turn{t};
}

// An empty ask gives a plain tool call, and resolved then has no effect. A resolved ask keeps its
// kind but carries an "allow" answer, so it no longer waits for the user. Children are nested
// blocks, used to show that an ask below the top level is not looked at.
transcript::Block tool(std::optional<AskKind> ask, bool resolved = false, std::vector<transcript::Block> children = {}) {
    transcript::ToolBlock b;
    b.id = "tool";
    b.children = std::move(children);
    if (ask) {
        transcript::Ask a;
        a.kind = *ask;
        if (resolved) a.resolved = transcript::Resolved{"allow", std::nullopt};
        b.ask = a;
    }
    return transcript::Block{b};
}

transcript::Block text() { return transcript::Block{transcript::TextBlock{false, "t", "hello", false}}; }

// The status and the top-level blocks together decide whether the turn counts and with what
// outcome.
Turn agent(std::uint64_t seq, AgentStatus status, std::vector<transcript::Block> blocks = {}) {
    transcript::AgentTurn t;
    t.seq = seq;
    t.status = status;
    t.blocks = std::move(blocks);
    return Turn{t};
}

// ---- last_turn ----------------------------------------------------------------------------------

TEST(LastTurn, PicksTheNewestTurnThatCountsAndItsOutcome) {
    using S = AgentStatus;
    struct Case {
        const char* what;
        std::vector<Turn> turns;
        std::optional<LastTurn> expected;
    };
    // The rows pin these rules. A streaming turn counts only while a top-level ask is pending;
    // otherwise the turn before it decides, so request 5 followed by a plain streaming turn 6
    // gives 5, settled. The first pending ask names the outcome, except that a failed turn stays
    // failed. An aborted turn is settled unless an ask is pending, and an "interrupted" notice
    // after it gives failed. The greatest seq wins wherever it stands in the list, and between
    // equal seqs the later entry wins.
    const std::vector<Case> cases = {
        {"nothing", {}, std::nullopt},
        {"only saved memory", {notice(1, "memory_saved"), notice(2, "memory_saved")}, std::nullopt},
        {"a request", {request(1)}, LastTurn{1, TurnOutcome::settled}},
        {"saved memory after a request", {request(1), notice(2, "memory_saved")}, LastTurn{1, TurnOutcome::settled}},
        {"streaming without an ask", {request(5), agent(6, S::streaming, {text(), tool(std::nullopt)})},
         LastTurn{5, TurnOutcome::settled}},
        {"streaming on a permission", {request(5), agent(6, S::streaming, {text(), tool(AskKind::permission)})},
         LastTurn{6, TurnOutcome::permission}},
        {"streaming on a plan", {request(5), agent(6, S::streaming, {tool(AskKind::plan)})},
         LastTurn{6, TurnOutcome::plan}},
        {"a question, first pending ask wins",
         {request(5), agent(6, S::streaming,
                            {tool(AskKind::plan, true), tool(AskKind::question), tool(AskKind::permission)})},
         LastTurn{6, TurnOutcome::question}},
        {"streaming with only a resolved ask", {request(5), agent(6, S::streaming, {tool(AskKind::permission, true)})},
         LastTurn{5, TurnOutcome::settled}},
        {"an ask nested in a tool block",
         {request(5), agent(6, S::streaming, {tool(std::nullopt, false, {tool(AskKind::permission)})})},
         LastTurn{5, TurnOutcome::settled}},
        {"an ask nested in a complete turn",
         {request(5), agent(6, S::complete, {tool(std::nullopt, false, {tool(AskKind::question)})})},
         LastTurn{6, TurnOutcome::settled}},
        {"complete", {request(5), agent(6, S::complete, {text()})}, LastTurn{6, TurnOutcome::settled}},
        {"failed with a pending ask", {request(5), agent(6, S::failed, {tool(AskKind::permission)})},
         LastTurn{6, TurnOutcome::failed}},
        {"aborted", {request(5), agent(6, S::aborted)}, LastTurn{6, TurnOutcome::settled}},
        {"aborted then interrupted", {request(5), agent(6, S::aborted), notice(7, "interrupted")},
         LastTurn{7, TurnOutcome::failed}},
        {"aborted with a pending ask", {agent(6, S::aborted, {tool(AskKind::question)})},
         LastTurn{6, TurnOutcome::question}},
        {"another notice", {request(5), notice(6, "conflict")}, LastTurn{6, TurnOutcome::settled}},
        {"a notice whose reason only starts like one", {notice(6, "interrupted ")}, LastTurn{6, TurnOutcome::settled}},
        {"the greatest seq, not the last in the list", {request(9), agent(4, S::failed)}, LastTurn{9, TurnOutcome::settled}},
        {"equal seqs: the later one decides", {agent(3, S::failed), request(3)}, LastTurn{3, TurnOutcome::settled}},
        {"equal seqs the other way", {request(3), agent(3, S::failed)}, LastTurn{3, TurnOutcome::failed}},
    };
    // The row's label is printed on a mismatch, since one loop runs the whole table.
    for (const auto& c : cases) EXPECT_EQ(conversations::last_turn(c.turns), c.expected) << c.what;
}

// ---- the growing window -------------------------------------------------------------------------

// Answers the newest `limit` turns of a fixed list and records every limit it was asked for.
class ScriptedSlices : public transcript::ReadSlices {
public:
    explicit ScriptedSlices(std::vector<Turn> turns) : turns_(std::move(turns)) {}

    tolvane::Result<transcript::Slice, transcript::TranscriptError> read_slice(std::optional<std::uint64_t> before,
                                                                               std::uint32_t limit) override {
        // The window grows by asking for more turns from the end, not by paging backwards, so a
        // cursor here would mean a different scan.
        EXPECT_EQ(before, std::nullopt) << "every read starts from the end";
        // Recorded before the failure check, so a read that fails still shows up in limits.
        limits.push_back(limit);
        // fail_at counts reads from 1: with 3, two reads succeed and the third returns the error.
        if (fail_at && limits.size() == *fail_at) {
            return tolvane::Err{transcript::TranscriptError{transcript::TranscriptError::Json{"bad line"}}};
        }
        // A limit of 0 is read as 1, and the count is capped at the list's size. With four turns,
        // limit 2 gives the last two and has_more true; limit 4 gives them all and has_more false,
        // which is what ends a scan that found nothing.
        const std::size_t n = std::min<std::size_t>(std::max<std::uint32_t>(limit, 1), turns_.size());
        transcript::Slice slice;
        slice.turns.assign(turns_.end() - static_cast<std::ptrdiff_t>(n), turns_.end());
        slice.has_more = n < turns_.size();
        return slice;
    }

    std::vector<std::uint32_t> limits;
    std::optional<std::size_t> fail_at;

private:
    std::vector<Turn> turns_;
};

// The request has seq 1 and the notices follow from seq 2, so three notices give four turns, of
// which only the oldest counts.
std::vector<Turn> request_then_saved_memory(std::size_t notices) {
    std::vector<Turn> turns = {request(1)};
    for (std::size_t i = 0; i < notices; ++i) turns.push_back(notice(i + 2, "memory_saved"));
    return turns;
}

TEST(LastOutcomeSlice, GrowsTheWindowOneTurnAtATimeUntilATurnCounts) {
    ScriptedSlices slices(request_then_saved_memory(3));
    auto slice = conversations::last_outcome_slice(slices);
    ASSERT_TRUE(slice) << slice.error().text();
    // Windows of one, two and three turns hold nothing but saved-memory notices; the fourth
    // reaches the request and stops the scan.
    EXPECT_EQ(slices.limits, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(slice->turns.size(), 4u);
    EXPECT_EQ(conversations::last_turn(slice->turns), (LastTurn{1, TurnOutcome::settled}));
}

TEST(LastOutcomeSlice, StopsAtTheFirstReadWhenTheNewestTurnCounts) {
    ScriptedSlices slices({request(1), agent(2, AgentStatus::complete), request(3)});
    auto slice = conversations::last_outcome_slice(slices);
    ASSERT_TRUE(slice);
    // Two older turns remain and has_more is true, yet no second read follows, because request 3
    // already counts.
    EXPECT_EQ(slices.limits, std::vector<std::uint32_t>{1});
}

TEST(LastOutcomeSlice, StopsAtTheStartOfATranscriptWithNothingThatCounts) {
    // With no turns at all one read is still needed to learn that the transcript is empty, hence
    // the lower bound of 1 below. With four notices the fourth read covers the whole list and
    // has_more turns false.
    for (std::size_t notices : {0, 1, 4}) {
        ScriptedSlices slices(std::vector<Turn>(notices, notice(1, "memory_saved")));
        auto slice = conversations::last_outcome_slice(slices);
        ASSERT_TRUE(slice);
        EXPECT_EQ(slices.limits.size(), std::max<std::size_t>(notices, 1)) << notices;
        EXPECT_EQ(conversations::last_turn(slice->turns), std::nullopt);
    }
}

TEST(LastOutcomeSlice, AReadErrorEndsTheScan) {
    ScriptedSlices slices(request_then_saved_memory(5));
    slices.fail_at = 3;
    auto slice = conversations::last_outcome_slice(slices);
    ASSERT_FALSE(slice);
    // The failing third read is the last one: the error is returned at once, without a retry or a
    // wider window.
    EXPECT_EQ(slices.limits, (std::vector<std::uint32_t>{1, 2, 3}));
    ScriptedSlices again(request_then_saved_memory(5));
    again.fail_at = 1;
    // read_last_slice runs the same scan but hands back its error as text, here with the "json: "
    // prefix that marks the kind of error.
    auto text = conversations::read_last_slice(again);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "json: bad line");
}

// ---- real transcripts ---------------------------------------------------------------------------

class TranscriptTurns : public ::testing::Test {
protected:
    void SetUp() override {
        // The account has to be set first, because the root below is built from its data
        // directory.
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        root = private_folders::root_in(accounts::data_dir().value()).value();
        // The same folder is later passed to read_last_turns, so the logs written under this key
        // are the ones it finds.
        key = private_folders::project_hash_str(folder.string());
    }
    void TearDown() override {
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }

    transcript::TranscriptStore open(const std::string& id) {
        auto store = transcript::TranscriptStore::open(root, key, id, "test", 1);
        // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a
        // store; EXPECT_TRUE records the error text instead.
        EXPECT_TRUE(store) << store.error().text();
        return std::move(store).value();
    }
    static void append(transcript::TranscriptStore& store, const transcript::Record& record) {
        auto appended = store.append(record);
        // A failed assertion leaves only this helper; the calling test is marked as failed but
        // runs on.
        ASSERT_TRUE(appended) << appended.error().text();
    }
    // The id and the time are derived from the seq, so req(3) is "r3" at time 3 and records stay
    // distinct within a log.
    static transcript::RequestRecord req(std::uint64_t s) {
        transcript::RequestRecord r;
        r.s = s;
        r.id = "r" + std::to_string(s);
        r.at = s;
        r.txt = "question";
        return r;
    }
    static transcript::NoticeRecord note(std::uint64_t s, const std::string& reason) {
        transcript::NoticeRecord n;
        n.s = s;
        n.id = "n" + std::to_string(s);
        n.at = s;
        n.rsn = reason;
        return n;
    }
    // Passing a last turn gives the view an old value, which lets a test tell a cleared view from
    // one that was not touched.
    static tolvane::ConversationInit view(const std::string& id, std::optional<LastTurn> last = std::nullopt) {
        tolvane::ConversationInit v;
        v.id = id;
        v.last_turn = last;
        return v;
    }

    testing_support::TempHome home;
    // This fixture never creates the folder; its path only serves to derive the key.
    const fs::path folder = "/tmp/last-turn-folder";
    fs::path root;
    std::string key;
};

TEST_F(TranscriptTurns, FillsEachViewFromItsTranscript) {
    {
        // The stores live only in this block, so they are destroyed before the views are filled.
        auto a = open("a");
        append(a, req(1));
        // Five notices lie on top of the request, so the window has to grow to six turns before
        // one counts.
        for (std::uint64_t s = 2; s <= 6; ++s) append(a, note(s, "memory_saved"));
        auto b = open("b");
        append(b, req(1));
        append(b, note(2, "interrupted"));
        auto empty = open("empty");
        (void)empty;
    }
    testing_support::LogCapture logs;
    // Seq 99 is in none of the logs, so a view that still shows it was not updated.
    const LastTurn stale{99, TurnOutcome::plan};
    std::vector<tolvane::ConversationInit> views = {view("a"), view("b", stale), view("empty", stale),
                                                    view("no-log", stale)};
    conversations::read_last_turns(folder, views);
    EXPECT_EQ(views[0].last_turn, (LastTurn{1, TurnOutcome::settled}));
    EXPECT_EQ(views[1].last_turn, (LastTurn{2, TurnOutcome::failed}));
    EXPECT_EQ(views[2].last_turn, std::nullopt) << "an empty log has no last turn";
    EXPECT_EQ(views[3].last_turn, std::nullopt) << "no log: no last turn";
    EXPECT_FALSE(logs.contains("no last turn")) << "a conversation without a log is normal";
    EXPECT_FALSE(fs::exists(root / key / "conversations" / "no-log")) << "reading creates nothing";

    // last_seq gives the seq of the last turn that counts, not of the last record: log "a" ends at
    // seq 6 but yields 1.
    EXPECT_EQ(conversations::last_seq(folder, "a"), 1u);
    EXPECT_EQ(conversations::last_seq(folder, "b"), 2u);
    EXPECT_EQ(conversations::last_seq(folder, "empty"), std::nullopt);
    EXPECT_EQ(conversations::last_seq(folder, "no-log"), std::nullopt);
    EXPECT_EQ(conversations::last_seq("/tmp/another-folder", "a"), std::nullopt) << "another workspace key";
}

TEST_F(TranscriptTurns, TheThreeCollectionFormsFillEveryView) {
    {
        auto a = open("a");
        append(a, req(3));
        auto b = open("b");
        append(b, req(4));
    }
    tolvane::SessionInfo s1, s2;
    // Chat "b" is listed in both sessions, and each session's own copy of the view has to be
    // filled.
    s1.conversations = {view("a"), view("b")};
    s2.conversations = {view("b")};
    std::vector<tolvane::SessionInfo> sessions = {s1, s2};
    conversations::read_last_turns(folder, sessions);
    EXPECT_EQ(sessions[0].conversations[0].last_turn, (LastTurn{3, TurnOutcome::settled}));
    EXPECT_EQ(sessions[0].conversations[1].last_turn, (LastTurn{4, TurnOutcome::settled}));
    EXPECT_EQ(sessions[1].conversations[0].last_turn, (LastTurn{4, TurnOutcome::settled}));

    std::vector<tolvane::ConversationInit> own = {view("b")};
    // s1 was copied into the list above, so its own views still have no last turn; what is checked
    // below can only come from the second call.
    sessions = {s1};
    conversations::read_last_turns(folder, own, sessions);
    EXPECT_EQ(own[0].last_turn, (LastTurn{4, TurnOutcome::settled}));
    EXPECT_EQ(sessions[0].conversations[0].last_turn, (LastTurn{3, TurnOutcome::settled}));
}

TEST_F(TranscriptTurns, WithoutAFolderNothingIsTouched) {
    {
        auto a = open("a");
        append(a, req(3));
    }
    const LastTurn stale{7, TurnOutcome::question};
    std::vector<tolvane::ConversationInit> views = {view("a", stale), view("b")};
    // Log "a" holds request 3, so a lookup would have replaced the old value. Without a folder the
    // view keeps it, unlike a missing log, which clears it.
    conversations::read_last_turns(std::nullopt, views);
    EXPECT_EQ(views[0].last_turn, stale);
    EXPECT_EQ(views[1].last_turn, std::nullopt);
}

TEST_F(TranscriptTurns, AnUnreadableTranscriptLeavesTheViewAsItWasAndWarnsOncePerView) {
    // The path is spelled out by hand, because the store's append could not produce a malformed
    // log.
    const fs::path log = root / key / "conversations" / "broken" / "transcript" / "log.jsonl";
    fs::create_directories(log.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the line is in the file
    // before it is read.
    std::ofstream(log) << "this is not a transcript\n";
    testing_support::LogCapture logs;
    const LastTurn stale{7, TurnOutcome::question};
    // Two views of one chat, with and without an old value, show that a read error changes neither
    // and that the warning comes per view, not per chat.
    std::vector<tolvane::ConversationInit> views = {view("broken", stale), view("broken")};
    conversations::read_last_turns(folder, views);
    EXPECT_EQ(views[0].last_turn, stale);
    EXPECT_EQ(views[1].last_turn, std::nullopt);
    std::size_t warnings = 0;
    for (const auto& line : logs.lines()) {
        // Searching backwards from position 0 makes this a prefix test; the error text after the
        // colon is left open.
        if (line.message.rfind("[conversations] no last turn for broken: ", 0) == 0) {
            ++warnings;
            EXPECT_EQ(line.level, logging::Level::warn);
            EXPECT_EQ(line.target, "tolvane_desktop_lib::conversations");
        }
    }
    EXPECT_EQ(warnings, 2u);
    // A read error gives the same empty answer as an empty or missing log, so a caller cannot tell
    // them apart by the result.
    EXPECT_EQ(conversations::last_seq(folder, "broken"), std::nullopt);
}

// A real log read as the open writer reads it: the turn it holds open is still streaming.
class OpenTurnSlices : public transcript::ReadSlices {
public:
    // The store is held by reference and must outlive this reader; records appended later are seen
    // by the next read.
    OpenTurnSlices(transcript::TranscriptStore& store, std::uint64_t open) : store_(store), open_(open) {}
    tolvane::Result<transcript::Slice, transcript::TranscriptError> read_slice(std::optional<std::uint64_t> before,
                                                                               std::uint32_t limit) override {
        // Passing the open seq makes the store report that turn as streaming, though the log has
        // no closing record for it.
        return store_.read_slice(before, limit, open_);
    }

private:
    transcript::TranscriptStore& store_;
    std::uint64_t open_;
};

TEST_F(TranscriptTurns, AStreamingTurnOfARealLogCountsOnlyWhileItsAskWaits) {
    auto store = open("c");
    append(store, req(5));
    transcript::TurnOpenRecord turn;
    turn.s = 6;
    turn.id = "t6";
    turn.at = 6;
    turn.pv = "claude";
    append(store, turn);
    transcript::BlockRecord blk;
    blk.s = 6;
    blk.id = "b1";
    blk.ver = 1;
    // The tool is running and has no gate yet, so turn 6 has nothing waiting for an answer.
    blk.body.value = transcript::BlockBody::Tool{"Bash", std::nullopt, transcript::ToolStatus::run, std::nullopt,
                                                 std::nullopt};
    append(store, blk);
    // These notices take seqs 7 to 9, so the scan must pass over them and over turn 6 before it
    // reaches request 5.
    for (std::size_t i = 0; i < 3; ++i) append(store, note(7 + i, "memory_saved"));

    OpenTurnSlices reading(store, 6);
    auto slice = conversations::read_last_slice(reading);
    ASSERT_TRUE(slice) << slice.error();
    EXPECT_EQ(conversations::last_turn(slice->turns), (LastTurn{5, TurnOutcome::settled}));

    transcript::GateRecord gate;
    gate.s = 6;
    gate.id = "6-b1";
    // The gate names its block by id and its turn by seq; both must match the records above for
    // the ask to land on that tool.
    gate.blk = "b1";
    gate.k = transcript::GateKind::plan;
    gate.at = 7;
    // The gate is written after the notices but belongs to turn 6. It makes that turn count, so
    // the same reader now answers 6 with a plan instead of 5.
    append(store, gate);
    slice = conversations::read_last_slice(reading);
    ASSERT_TRUE(slice) << slice.error();
    EXPECT_EQ(conversations::last_turn(slice->turns), (LastTurn{6, TurnOutcome::plan}));
}

}  // namespace
