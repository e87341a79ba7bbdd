// What a Save's conversations said since the previous Save: transcripts written through the real
// transcript store (requests, agent turns with text, thinking and tool blocks, notices), read
// back by `collect` in slices, merged within the statement and character limits, and the whole
// reading with its reasons, failing steps, agent labels and log lines.
#include "activity_capture/before_entries.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "config/config.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "transcript/decode.h"
#include "transcript/transcript.h"

namespace {
namespace before_entries_test {

using activity_capture::Boundary;
using activity_capture::SaveContext;
using activity_capture::before_entries::read_conversation;
using activity_capture::conversation::agent_text;
using activity_capture::conversation::collect;
using activity_capture::conversation::Contribution;
using activity_capture::conversation::Conversation;
using activity_capture::conversation::merge;
using activity_capture::conversation::Message;
using activity_capture::conversation::Role;
using activity_capture::conversation::Said;
using activity_capture::entry::MissingReason;
using activity_capture::requests_step::Step;
namespace tr = transcript;

// Hashed into the path each Log opens and also passed to `read_conversation`; the two must be the
// same folder, or the reading would look for the logs under another hash.
const std::string FOLDER = "/home/zoe/project";
const std::string CID_A = "0b6f1c4e-2a53-4c1e-9a55-3b1f1e3e7c01";
const std::string CID_B = "7d2a4b9e-1f3c-4e8a-b6d5-0c9e8f7a6b02";
// No test writes a log under this id, so it stands for a saved conversation that has no
// transcript.
const std::string CID_NONE = "5c1d7e2f-3a4b-4c5d-8e6f-7a8b9c0d1e03";

// One conversation's log in the account's transcript folder, turn by turn.
class Log {
public:
    // The turn counter starts at 0 whatever the store already holds, so records are appended only
    // to a conversation that is still empty. A second Log on a written conversation serves just to
    // hold it open.
    Log(const std::filesystem::path& root, const std::string& cid)
        : store_(std::move(tr::TranscriptStore::open(root, private_folders::project_hash_str(FOLDER), cid,
                                                     config::VERSION, 1)
                               .value())) {}
    // Each turn takes the next sequence number and a turn id made from it, so the third turn is 3
    // and "t3". Times are given freely and are not checked against the order of the calls.
    void request(std::uint64_t at, std::string text, tr::Origin origin = tr::Origin::user) {
        const auto s = ++seq_;
        append(tr::RequestRecord{s, "t" + std::to_string(s), at, origin, std::nullopt, std::move(text), std::nullopt, {}});
    }
    // An agent turn; each block is (kind "text", "think" or "tool", its text).
    void agent(std::uint64_t at, std::string provider, std::optional<std::string> model,
               const std::vector<std::pair<std::string, std::string>>& blocks) {
        // Taken once and shared by the open, block and end records, since the number is what ties
        // them to one turn.
        const auto s = ++seq_;
        const std::string id = "t" + std::to_string(s);
        append(tr::TurnOpenRecord{s, id, at, std::move(provider), std::move(model), std::nullopt});
        // Block ids restart at "b1" in every turn; they are told apart across turns by the
        // sequence number.
        int n = 0;
        // A "tool" block ignores its text, and a kind outside the three leaves the body at its
        // default, so a misspelt kind would not fail here.
        for (const auto& [kind, text] : blocks) {
            tr::BlockBody body;
            if (kind == "text") body.value = tr::BlockBody::Text{text};
            if (kind == "think") body.value = tr::BlockBody::Thinking{text};
            if (kind == "tool")
                body.value = tr::BlockBody::Tool{"Bash", std::nullopt, tr::ToolStatus::ok, std::nullopt, std::nullopt};
            append(tr::BlockRecord{s, "b" + std::to_string(++n), 0, true, std::nullopt, false, body});
        }
        // The turn ends one tick after it opened. The tests expect the opening time in the
        // statement and in the agent facts, so the two times must differ for a mix-up to show.
        append(tr::TurnEndRecord{s, id, at + 1, tr::TurnStatus::complete, std::nullopt, std::nullopt, std::nullopt});
    }
    // A notice uses up a sequence number like any other turn, which is why it counts towards a
    // slice although it yields no statement.
    void notice(std::uint64_t at) {
        const auto s = ++seq_;
        append(tr::NoticeRecord{s, "t" + std::to_string(s), at, "interrupted", {}});
    }
    tr::TranscriptStore& store() { return store_; }

private:
    // ASSERT_TRUE needs a function returning void and leaves only this one: after a failed append
    // the test is marked failed, but the caller goes on with its next record.
    void append(const tr::Record& record) { ASSERT_TRUE(store_.append(record)); }
    // Lives as long as the Log, so the conversation stays held until the Log is destroyed.
    tr::TranscriptStore store_;
    std::uint64_t seq_ = 0;
};

class ConversationReading : public ::testing::Test {
protected:
    void SetUp() override {
        // The managed states are shared by the whole process, so what an earlier test left is
        // cleared before a fresh transcript state goes in.
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        const auto data = dir_.path() / "data";
        // The path is captured by value because the function is called long after this local has
        // gone.
        accounts::data_dir.set([data]() -> tolvane::Result<std::filesystem::path> { return data; });
        // Derived from the same data directory that the override returns, so the logs the tests
        // write and the ones `read_conversation` opens lie in one place.
        root_ = private_folders::root_in(data).value();
    }
    // Undoes both process-wide settings. Without it a later test would still be pointed at this
    // test's temporary directory.
    void TearDown() override {
        accounts::data_dir.reset();
        tolvane::managed::clear();
    }
    // A log written and closed again, so the reading opens the store itself.
    template <class Fill>
    void write(const std::string& cid, Fill&& fill) {
        // The local Log is destroyed on return, which releases the store. Kept alive, it would
        // make the reading fail as in ALogHeldElsewhereMakesTheReadingIncomplete.
        Log log(root_, cid);
        fill(log);
    }
    SaveContext context(Boundary since, std::vector<activity_capture::SavedConversation> conversations) const {
        SaveContext c;
        c.since = since;
        c.session = "Fix the docs";
        // Differs from most labels the tests give their conversations, so the result shows whether
        // the reading replaced this list or kept it.
        c.agents = {"claude (default)"};
        c.conversations = std::move(conversations);
        return c;
    }

    // Fixture members are destroyed after TearDown, so the directory still exists while the
    // managed states are being cleared.
    testing_support::TempDir dir_;
    std::filesystem::path root_;
};

TEST_F(ConversationReading, CollectReadsBackToTheBoundaryAcrossSlices) {
    // Collect gets this very store rather than opening one, so the log may stay open during the
    // reading.
    Log log(root_, CID_A);
    // 93 turns: the boundary lies in the second slice of 50.
    for (std::uint64_t i = 0; i < 30; ++i) log.request(1000 + i, "  ask " + std::to_string(i) + "\n");
    // Lies inside the boundary and has text, so only its origin can keep it out of the statements.
    log.request(1030, "from the app", tr::Origin::system);
    log.notice(1031);
    // Thinking and tool blocks are passed over, " first " is trimmed, and "\n" is empty once
    // trimmed and so adds no separator. What remains is "first" and "second", joined by a blank
    // line.
    log.agent(1032, "claude", "m1", {{"think", "hmm"}, {"text", " first "}, {"tool", ""}, {"text", "\n"}, {"text", "second"}});
    // The newest 50 turns are all notices, so the first slice gives no statement and reading must
    // still go on. The second slice holds the other 43: 10 notices, the agent turn, a notice, the
    // system request and the 30 requests.
    for (std::uint64_t i = 0; i < 60; ++i) log.notice(2000 + i);  // notices fill a slice, say nothing
    // The boundary is inclusive: the request at 1001 is kept and the one at 1000 is not. That
    // leaves 29 requests and one agent turn, 30 statements.
    auto read = collect(log.store(), 1001);
    ASSERT_TRUE(read) << read.error();
    // Newest first: the agent's text, then requests 29 … 1 (1000 is before the boundary); the
    // system request and the notices add nothing.
    ASSERT_EQ(read->said.size(), 30u);
    EXPECT_EQ(read->said[0], (Said{"first\n\nsecond", 1032, true}));
    EXPECT_EQ(read->said[1], (Said{"ask 29", 1029, false}));
    EXPECT_EQ(read->said.back(), (Said{"ask 1", 1001, false}));
    // Stops the test here if there are no facts, as the checks below dereference them.
    ASSERT_TRUE(read->facts);
    EXPECT_EQ(read->facts->provider, "claude");
    EXPECT_EQ(read->facts->model, std::optional<std::string>("m1"));
    EXPECT_EQ(read->facts->at, 1032u);
}

TEST_F(ConversationReading, CollectStopsAtFortyStatementsOrTheCharacterBudget) {
    Log log(root_, CID_A);
    // With boundary 0 nothing is too old, so only the count can end the reading: from r44 down,
    // the fortieth statement is r5.
    for (std::uint64_t i = 0; i < 45; ++i) log.request(100 + i, "r" + std::to_string(i));
    auto forty = collect(log.store(), 0);
    ASSERT_TRUE(forty);
    EXPECT_EQ(forty->said.size(), 40u);
    EXPECT_EQ(forty->said.back().text, "r5");

    Log big(root_, CID_B);
    // "é" is two bytes but one character: 12,000 characters each; the second passes 23,999.
    std::string half;
    // Counted in bytes, one such text would already be 24,000 long and the reading would end after
    // a single statement, so the size of 2 below also proves that characters are counted.
    for (int i = 0; i < 12000; ++i) half += "é";
    big.request(1, "oldest");
    big.request(2, half);
    big.request(3, half);
    // The newest text brings the count to 12,000 and the next to 24,000, where reading stops
    // before "oldest".
    auto cut = collect(big.store(), 0);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->said.size(), 2u);
}

TEST_F(ConversationReading, OldAgentTurnStillGivesTheFactsButNoStatement) {
    Log log(root_, CID_A);
    log.agent(10, "codex", std::nullopt, {{"text", "old answer"}});
    log.request(50, "new ask");
    // The agent turn at 10 lies before the boundary of 20. It adds no statement, but its provider
    // is still wanted because no newer agent turn has given one.
    auto read = collect(log.store(), 20);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->said, (std::vector<Said>{{"new ask", 50, false}}));
    ASSERT_TRUE(read->facts);
    EXPECT_EQ(read->facts->provider, "codex");
    // A turn that names no model leaves the field empty; no default is filled in.
    EXPECT_EQ(read->facts->model, std::nullopt);
}

TEST(ConversationMerge, FollowsTheTable) {
    // The model name carries the time, so facts_at(5) gives "m5" and a mix-up between
    // contributions would be visible.
    const auto facts_at = [](std::uint64_t at) {
        return std::optional<activity_capture::conversation::AgentFacts>({"claude", "m" + std::to_string(at), at});
    };
    // Nothing said at all, with or without facts.
    EXPECT_TRUE(std::holds_alternative<activity_capture::conversation::NothingSaid>(merge({})));
    // Facts alone do not make a conversation: without a statement the answer is the same as for an
    // empty list.
    EXPECT_TRUE(std::holds_alternative<activity_capture::conversation::NothingSaid>(
        merge({Contribution{{}, facts_at(5), "claude (m5)"}})));
    // Statements without facts.
    EXPECT_TRUE(std::holds_alternative<activity_capture::conversation::NoProvider>(
        merge({Contribution{{{"hi", 1, false}}, std::nullopt, "x"}})));
    // Interleaved by time, oldest first; equal facts times: the later contribution wins.
    auto merged = merge({Contribution{{{"a3", 3, true}, {"a1", 1, false}}, facts_at(3), "A"},
                         Contribution{{{"b2", 2, false}, {"b1", 1, true}},
                                      activity_capture::conversation::AgentFacts{"codex", "mB", 3}, "B"}});
    // Guards the `std::get` below, which throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<Conversation>(merged));
    // Newest first the merged list is a3, b2, a1, b1, where a1 precedes b1 at the equal time 1
    // because its contribution comes first. Turned around it reads b1, a1, b2, a3.
    const auto& conversation = std::get<Conversation>(merged);
    // Equal times keep the list order newest first, so they read reversed once turned around.
    EXPECT_EQ(conversation.messages, (std::vector<Message>{{"b1", Role::agent},
                                                            {"a1", Role::person},
                                                            {"b2", Role::person},
                                                            {"a3", Role::agent}}));
    // Both facts carry the time 3, so provider and model are what show that the later contribution
    // won.
    EXPECT_EQ(conversation.facts.provider, "codex");
    EXPECT_EQ(conversation.facts.model, std::optional<std::string>("mB"));
    EXPECT_EQ(conversation.facts.at, 3u);
}

TEST(ConversationMerge, ThreeConversationsOfThirtyKeepTheFortyNewest) {
    std::vector<Contribution> contributions(3);
    for (std::uint64_t c = 0; c < 3; ++c) {
        // These times are 0, 1 and 2, unrelated to the statement times, so the expected 2 can only
        // come from comparing the facts themselves.
        contributions[c].facts = activity_capture::conversation::AgentFacts{"claude", std::nullopt, c};
        // Counts 29 down to 0, since a contribution lists its statements newest first. The test
        // comes before the decrement, so the unsigned counter is never used after wrapping.
        for (std::uint64_t i = 30; i-- > 0;) {
            const std::uint64_t at = i * 3 + c;  // 0 … 89 over the three
            contributions[c].said.push_back({"s" + std::to_string(at), at, false});
        }
    }
    auto merged = std::get<Conversation>(merge(contributions));
    // 90 statements are merged and the newest 40 kept, times 50 to 89, then put oldest first.
    ASSERT_EQ(merged.messages.size(), 40u);
    EXPECT_EQ(merged.messages.front().text, "s50");
    EXPECT_EQ(merged.messages.back().text, "s89");
    EXPECT_EQ(merged.facts.at, 2u);
}

TEST(ConversationMerge, AStatementOverTheBudgetIsCutWithAnEllipsis) {
    std::string long_text;
    // Alternating two-byte and one-byte characters make a byte count differ from a character
    // count, and a cut at a wrong position change the text.
    for (int i = 0; i < 30000; ++i) long_text += (i % 2 == 0) ? "é" : "x";
    auto merged = std::get<Conversation>(merge({Contribution{{{"newer", 9, false}, {long_text, 1, false}},
                                                             activity_capture::conversation::AgentFacts{"c", {}, 1},
                                                             "c (default)"}}));
    ASSERT_EQ(merged.messages.size(), 2u);
    EXPECT_EQ(merged.messages[1].text, "newer");
    // 24,000 - 5 characters left for the long one, then "…".
    std::string expected;
    // The budget is spent newest first: "newer" takes 5, and the older text keeps its first 23,995
    // characters. The "…" is added on top and not counted.
    for (int i = 0; i < 23995; ++i) expected += (i % 2 == 0) ? "é" : "x";
    EXPECT_EQ(merged.messages[0].text, expected + "…");
}

TEST(ConversationAgentText, JoinsTrimmedTextBlocksOnly) {
    // The first flag of a TextBlock marks thinking, so b2 is left out despite its text. b3 is
    // blank once trimmed and must not leave a doubled separator between "one" and "two".
    tr::AgentTurn turn;
    turn.blocks.push_back({tr::TextBlock{false, "b1", "  one \n", false}});
    turn.blocks.push_back({tr::TextBlock{true, "b2", "thinking", false}});
    turn.blocks.push_back({tr::ToolBlock{}});
    turn.blocks.push_back({tr::TextBlock{false, "b3", " \t ", false}});
    turn.blocks.push_back({tr::TextBlock{false, "b4", "two", false}});
    EXPECT_EQ(agent_text(turn), "one\n\ntwo");
    EXPECT_EQ(agent_text(tr::AgentTurn{}), "");
}

TEST_F(ConversationReading, ReadConversationFollowsTheTable) {
    // "old" at 100 lies before the boundary used below. Were it counted, A's oldest statement
    // would be older than B's and the order of the agents would flip.
    write(CID_A, [](Log& log) {
        log.request(100, "old");
        log.request(2000, "please fix the docs");
        log.agent(2100, "claude", "m1", {{"text", "Done."}});
    });
    // The agent turn has nothing but thinking, so it makes no statement, yet it still names a
    // provider at 1600. A's turn at 2100 is newer and decides the facts.
    write(CID_B, [](Log& log) {
        log.request(1500, "earlier ask in B");
        log.agent(1600, "codex", "gpt", {{"think", "only thinking"}});
    });
    testing_support::LogCapture logs(logging::Level::info);

    // Both said something since 1000: B's oldest statement is older, so it is listed first.
    auto [read, agents] = read_conversation(
        context(Boundary::from_time(1000), {{CID_A, "claude (m1)"}, {CID_NONE, "x (y)"}, {CID_B, "codex (gpt)"}}),
        FOLDER);
    ASSERT_TRUE(read.conversation);
    EXPECT_EQ(read.conversation->messages, (std::vector<Message>{{"earlier ask in B", Role::person},
                                                                  {"please fix the docs", Role::person},
                                                                  {"Done.", Role::agent}}));
    EXPECT_EQ(read.conversation->facts.provider, "claude");
    EXPECT_EQ(read.missing, std::nullopt);
    // A conversation without a transcript is logged and skipped; it counts neither as a failure
    // nor as a gap.
    EXPECT_FALSE(read.incomplete);
    EXPECT_EQ(read.failed_step, std::nullopt);
    // Ordered by each conversation's oldest statement since the boundary, B at 1500 before A at
    // 2000, not by the order in the context. The one without a transcript gives no label.
    EXPECT_EQ(agents, (std::vector<std::string>{"codex (gpt)", "claude (m1)"}));
    EXPECT_TRUE(logs.contains("[activity-capture] conversation " + CID_NONE +
                              " has no transcript; nothing to read for the requests"));

    // Only conversations without a transcript: nothing said, the context's agents stay.
    auto [none, kept] = read_conversation(context(Boundary::whole_conversation(), {{CID_NONE, "x (y)"}}), FOLDER);
    EXPECT_EQ(none.conversation, std::nullopt);
    EXPECT_EQ(none.missing, std::optional(MissingReason::nothing_said));
    EXPECT_EQ(none.failed_step, std::nullopt);
    EXPECT_EQ(kept, (std::vector<std::string>{"claude (default)"}));
    EXPECT_TRUE(logs.contains(
        "[activity-capture] nothing was said in 'Fix the docs' since its last Save; no requests are asked for"));

    // An unreadable boundary reads nothing.
    auto [unread, same] = read_conversation(context(Boundary::unreadable(), {{CID_A, "claude (m1)"}}), FOLDER);
    // A has statements that could be read, but without a known boundary none may be used, so the
    // reason is "failed" and not "nothing said".
    EXPECT_EQ(unread.missing, std::optional(MissingReason::failed));
    EXPECT_EQ(unread.failed_step, std::optional<Step>(Step::boundary));
    EXPECT_EQ(same, (std::vector<std::string>{"claude (default)"}));
    EXPECT_TRUE(logs.contains("[activity-capture] where the last Save of 'Fix the docs' sits could not be read; "
                              "no requests are asked for"));
}

TEST_F(ConversationReading, RequestsWithoutAnyAgentTurnHaveNoProvider) {
    write(CID_A, [](Log& log) { log.request(5, "just asking"); });
    testing_support::LogCapture logs(logging::Level::info);
    auto [read, agents] = read_conversation(context(Boundary::whole_conversation(), {{CID_A, "claude (m1)"}}), FOLDER);
    EXPECT_EQ(read.missing, std::optional(MissingReason::no_provider));
    // The label comes from the conversation that spoke, even though the reading ends without a
    // provider: statements replace the context's agents, facts are not needed for that.
    EXPECT_EQ(agents, (std::vector<std::string>{"claude (m1)"}));
    EXPECT_TRUE(logs.contains(
        "[activity-capture] no agent turn in 'Fix the docs' names a provider; no requests are asked for"));
}

TEST_F(ConversationReading, ALogHeldElsewhereMakesTheReadingIncomplete) {
    write(CID_A, [](Log& log) { log.request(5, "in A"); });
    write(CID_B, [](Log& log) {
        log.request(6, "in B");
        log.agent(7, "claude", std::nullopt, {{"text", "ok"}});
    });
    testing_support::LogCapture logs(logging::Level::info);
    // Another copy holds A's log: A fails, B still gives a conversation, marked incomplete.
    {
        // Its lifetime is the hold, so both readings below must stay inside this block.
        Log holder(root_, CID_A);
        auto [read, agents] = read_conversation(
            context(Boundary::whole_conversation(), {{CID_A, "claude (m1)"}, {CID_B, "claude (default)"}}), FOLDER);
        ASSERT_TRUE(read.conversation);
        EXPECT_TRUE(read.incomplete);
        EXPECT_EQ(read.failed_step, std::optional<Step>(Step::slice));
        EXPECT_EQ(read.spoke, std::nullopt);
        // Only B's label is listed; A gave no statement that could be read.
        EXPECT_EQ(agents, (std::vector<std::string>{"claude (default)"}));
        EXPECT_TRUE(logs.contains("[activity-capture] couldn't read conversation " + CID_A +
                                  " for the requests: " + std::string(tr::IN_USE_TEXT)));

        // The held one alone said nothing readable: the reason is "failed".
        auto [only, kept] = read_conversation(context(Boundary::whole_conversation(), {{CID_A, "claude (m1)"}}), FOLDER);
        EXPECT_EQ(only.missing, std::optional(MissingReason::failed));
        EXPECT_EQ(only.failed_step, std::optional<Step>(Step::slice));
    }
}

}  // namespace before_entries_test
}  // namespace
