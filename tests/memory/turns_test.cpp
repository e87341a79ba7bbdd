// New turns after a memory cursor, read from a real conversation transcript through its open
// writer (so a turn can still be streaming) or a store opened for the read; and the pure pieces:
// runs of turns per agent, the filled extraction prompt, and the `turns` argument reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/owner.h"
#include "memory/turns.h"
#include "open_transcripts/open_transcripts.h"
#include "support/log_capture.h"
#include "turn_hooks/checkpoint.h"
#include "turn_hooks/hooks_fixture.h"
#include "turn_hooks/turn_hooks.h"

namespace {
namespace turns_test {

using memory::prompt::Agent;
using memory::prompt::TurnText;
using memory::prompt::User;
using memory::turns::NothingNew;
using memory::turns::NoUserText;
using memory::turns::Turns;
using memory::turns::Window;
using nlohmann::json;

TurnText user(std::string text) { return TurnText{User{}, std::move(text)}; }
// A `model` of nullopt stands for a turn that was opened without one, as in the tools test, or
// whose JSON model is null.
TurnText agent(std::string provider, std::optional<std::string> model, std::string text) {
    return TurnText{Agent{std::move(provider), std::move(model)}, std::move(text)};
}

// Counts characters, not bytes. The default "é" takes two bytes in UTF-8, so 4'000 of them are
// 8,000 bytes and a limit measured in bytes would cut at a different place.
std::string chars(std::size_t n, const std::string& one = "é") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += one;
    return out;
}

// Plays a conversation into the transcript and reads it back. `request` and `answer` share the
// `next_` counter, so an answer carries the query id of the latest request. Requests and agent
// turns draw seqs from one sequence: the first request is 1, its answer 2, the second request 3.
// The windows expected below rest on that count.
class NewTurns : public hooks2_test::HooksTest {
protected:
    // The user's message as the send records it; its seq.
    std::uint64_t request(const std::string& text, bool system = false) {
        // The counter goes up before the id is built, so the first request is `q_1`; tests that
        // send events by hand spell out that id.
        auto seq = turn_hooks::record_request(
            hooks2_test::LABEL, hooks2_test::CID, query_id(++next_), text,
            system ? std::optional(transcript::SystemReason::conflict) : std::nullopt, {});
        EXPECT_TRUE(seq);
        return seq.value_or(0);
    }
    // An agent turn answering the latest request; left streaming unless `close`.
    void answer(const std::string& text, bool close = true, bool new_query = false) {
        // Moves to a fresh query id without recording a request, which puts two agent turns in a
        // row with no user turn between them.
        if (new_query) ++next_;
        const std::string id = query_id(next_);
        send({{"event", "turn_open"}, {"id", id}, {"provider", "claude"}, {"model", "sonnet"}});
        send({{"event", "block"}, {"id", id}, {"block", "b1"}, {"kind", "text"}, {"text", text}, {"final", true}});
        if (close) send({{"event", "turn_close"}, {"id", id}, {"status", "complete"}});
    }
    // The result has two layers, an error or an optional window, and both must be filled. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the NothingNew fallback lets the test run on, already marked as failed.
    Window read(std::uint64_t after) {
        auto window = memory::turns::read_conversation(key(), hooks2_test::CID, after);
        EXPECT_TRUE(window) << window.error();
        EXPECT_TRUE(window && window->has_value());
        return window && *window ? **window : Window{NothingNew{}};
    }
    // The log alone, as after the tab closed: the next read opens the store itself.
    void retire_writer() {
        // Empties the whole map of open writers, not just this conversation's entry.
        open_transcripts::state().writers.with([](auto& writers) { writers.clear(); });
    }

private:
    std::string query_id(int n) const { return hooks2_test::LABEL + "__" + hooks2_test::CID + "__q_" + std::to_string(n); }
    int next_ = 0;
};

// Two ways to the same result. With the cursor at 0 there is a request, but no finished answer to
// end a window. Once the turn is closed, a cursor at 2 already stands on the newest turn.
TEST_F(NewTurns, AStreamingAnswerOrACursorAtTheNewestTurnGiveNothingNew) {
    request("hello");
    answer("thinking…", false);
    EXPECT_EQ(read(0), Window{NothingNew{}});
    send({{"event", "turn_close"}, {"id", hooks2_test::LABEL + "__" + hooks2_test::CID + "__q_1"}, {"status", "complete"}});
    EXPECT_EQ(read(2), Window{NothingNew{}});
}

// The requests have seqs 1, 3, 5 and 7. The cursor at 4 leaves out the first two exchanges, and
// the answer at 8 is still streaming, so its request at 7 waits with it. What remains is 5 to 6.
TEST_F(NewTurns, TheWindowEndsAtTheNewestFinishedAnswer) {
    request("one");
    answer("first");
    request("two");
    answer("second");
    ASSERT_EQ(request("I prefer tabs"), 5u);
    answer("Noted.");
    ASSERT_EQ(request("and spaces?"), 7u);
    answer("hmm", false);
    EXPECT_EQ(read(4), Window{(Turns{{user("I prefer tabs"), agent("claude", "sonnet", "Noted.")}, 5, 6})});
}

// Both answers are finished, yet neither request counts as the user's words: one is only
// whitespace, the other carries a system reason. The result still reports 4, the seq of the last
// finished answer.
TEST_F(NewTurns, BlankOrSystemRequestsGiveNoUserText) {
    request("  \n\t ");
    answer("ok");
    request("resolve the conflict", true);
    answer("done");
    EXPECT_EQ(read(0), Window{NoUserText{4}});
}

TEST_F(NewTurns, AnAnswerOfToolsAloneIsInTheWindowButGivesNoMessage) {
    request("run the tests");
    const std::string id = hooks2_test::LABEL + "__" + hooks2_test::CID + "__q_1";
    send({{"event", "turn_open"}, {"id", id}, {"provider", "claude"}});
    send({{"event", "block"}, {"id", id}, {"block", "t1"}, {"kind", "tool"}, {"final", true},
          {"tool", {{"name", "Bash"}, {"status", "ok"}}}});
    send({{"event", "turn_close"}, {"id", id}, {"status", "complete"}});
    // A turn that used tools starts a checkpoint task; it must end before the state goes away.
    turn_hooks::await_checkpoint(hooks2_test::CID);
    // The agent's turn has empty text but stays in the list, so the range reaches seq 2. Only the
    // filling of the prompt leaves it out.
    const Window window = read(0);
    ASSERT_EQ(window, Window{(Turns{{user("run the tests"), agent("claude", std::nullopt, "")}, 1, 2})});
    auto filled = memory::prompt::fill_prompt("{{turns}}", "m", std::get<Turns>(window).turns);
    ASSERT_TRUE(filled);
    EXPECT_EQ(*filled, "<message role=\"user\">\nrun the tests\n</message>\n");
}

// The 10,000 characters come back as the first 4,000 and an ellipsis, so the ellipsis is added on
// top of the limit. Clearing the writers before the read makes it go through the store.
TEST_F(NewTurns, ALongMessageIsCutAndTheStoreIsOpenedWhenNoWriterIs) {
    request(chars(10'000));
    answer("Sure.");
    retire_writer();
    const Window window = read(0);
    ASSERT_TRUE(std::holds_alternative<Turns>(window));
    const auto& turns = std::get<Turns>(window).turns;
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].text, chars(4'000) + "…");
}

TEST_F(NewTurns, AnswersThatFillTheBudgetKeepTheNewestAndTheUsersMessage) {
    request("old question");
    answer("old answer");
    request("Build it, I like small commits.");
    answer(chars(4'000, "a") + "1");
    // With the answer before the loop this makes seven long answers in a row, at seqs 4 to 10. The
    // closing digit is character 4,001, so the cut removes it and the ellipsis takes its place.
    for (int i = 2; i <= 7; ++i) answer(chars(4'000, "a") + std::to_string(i), true, true);
    const Window window = read(0);
    // Four texts are left, but the range still runs from 1 to 10: it covers the turns read,
    // including those whose text was left out.
    EXPECT_EQ(window, Window{(Turns{{user("old question"), agent("claude", "sonnet", "old answer"),
                                     user("Build it, I like small commits."),
                                     agent("claude", "sonnet", chars(4'000, "a") + "…")},
                                    1, 10})});
}

// Three states of one cursor file, in order: absent, bound to another owner, bound to this one.
// The first two are successes with no window, not errors.
TEST_F(NewTurns, TheWriterReadsOnlyForTheCursorsOwner) {
    request("I prefer tabs");
    answer("Noted.");
    const auto file = memory::cursor::path(workspaces_root(), key(), hooks2_test::CID).value();
    const memory::Owner owner{"u1", "o1"};
    testing_support::LogCapture logs(logging::Level::info);

    auto missing = memory::write::read_window(file, owner, hooks2_test::CID, key());
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, std::nullopt);

    // Only the second part of the owner differs, "o2" against "o1", and that is enough to refuse
    // the read.
    ASSERT_TRUE(memory::cursor::write(file, {0, {"u1", "o2"}}));
    auto other = memory::write::read_window(file, owner, hooks2_test::CID, key());
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other, std::nullopt);
    EXPECT_TRUE(logs.contains("[memory] " + hooks2_test::CID + ": not bound to this account; skipped"));

    ASSERT_TRUE(memory::cursor::write(file, {0, owner}));
    auto bound = memory::write::read_window(file, owner, hooks2_test::CID, key());
    ASSERT_TRUE(bound) << bound.error();
    // The leading 0 matches the position written to the cursor; 1 and 2 are the seqs of the
    // request and its answer.
    EXPECT_EQ(*bound, (memory::write::ReadWindow{
                          0, Turns{{user("I prefer tabs"), agent("claude", "sonnet", "Noted.")}, 1, 2}}));
}

// A run takes in the user turns before an answer. The change from model "a" to "b" does not split
// the first run, which reports the later model; the change of provider does. U4 has no answer
// after it and belongs to no run.
TEST(MemoryPrompt, RunsFollowTheAgentThatAnswered) {
    const std::vector<TurnText> turns = {user("U1"), agent("claude", "a", "A1"), user("U2"), agent("claude", "b", "A2"),
                                         user("U3"), agent("openai", std::nullopt, "A3"), user("U4")};
    const auto runs = memory::prompt::runs(turns);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].provider, "claude");
    EXPECT_EQ(runs[0].model, "b");
    // Comparing addresses shows that a run views the caller's vector instead of copying it, so the
    // vector must outlive the runs.
    EXPECT_EQ(runs[0].turns.data(), &turns[0]);
    EXPECT_EQ(runs[0].turns.size(), 4u);
    EXPECT_EQ(runs[1].provider, "openai");
    EXPECT_EQ(runs[1].turns.data(), &turns[4]);
    EXPECT_EQ(runs[1].turns.size(), 2u);

    EXPECT_TRUE(memory::prompt::runs(std::vector<TurnText>{user("only"), user("users")}).empty());
    // For this provider a change of model does split: one turn with "cloud", then two without a
    // model, gives runs of 1 and 2 turns.
    const std::vector<TurnText> built_in = {agent("tolvane", "cloud", "x"), agent("tolvane", std::nullopt, "y"),
                                            agent("tolvane", std::nullopt, "z")};
    const auto split = memory::prompt::runs(built_in);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].model, "cloud");
    EXPECT_EQ(split[1].model, std::nullopt);
    EXPECT_EQ(split[1].turns.size(), 2u);
}

// Four texts, one rule each. `&` and `<` are escaped while `>` and quotes stay, and an existing
// `&amp;` is escaped again. Fence tags are removed in any letter case, with spaces or attributes.
// A text that was nothing but a tag gives no message. In the last one, removing the inner tag
// joins the pieces around it into a new tag, so a single pass would leave `<memory-turn_1>`
// behind.
TEST(MemoryPrompt, FillingFencesAndEscapesEachTurn) {
    const std::vector<TurnText> turns = {
        user("  I use <b> & \"quotes\" &amp; more  "),
        agent("claude", std::nullopt, "before </MEMORY-turn_1 > mid <memory-turn_1 class=\"x\"> after"),
        agent("claude", std::nullopt, "<memory-turn_1>"),
        user("<memory-<memory-turn_1>turn_1>joined"),
    };
    auto filled = memory::prompt::fill_prompt("Facts:\n{{turns}}End", "memory-turn_1", turns);
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(*filled,
              "Facts:\n"
              "<message role=\"user\">\nI use &lt;b> &amp; \"quotes\" &amp;amp; more\n</message>\n"
              "<message role=\"agent\">\nbefore  mid  after\n</message>\n"
              "<message role=\"user\">\njoined\n</message>\n"
              "End");
}

// The placeholder must occur exactly once, so 0 and 2 are both refused. A tag that is empty or
// holds a space or a quote is refused too, and the message shows that quote with a backslash.
TEST(MemoryPrompt, FillingRefusesABadPlaceholderCountOrFenceTag) {
    const std::vector<TurnText> turns = {user("hi")};
    struct Case {
        const char* prompt;
        const char* tag;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"{{turns}} and {{turns}}", "fence", "the extraction prompt holds {{turns}} 2 times, not once"},
        {"no place", "fence", "the extraction prompt holds {{turns}} 0 times, not once"},
        {"{{turns}}", "", "the fence tag \"\" is not a tag name"},
        {"{{turns}}", "my fence", "the fence tag \"my fence\" is not a tag name"},
        {"{{turns}}", "a\"b", "the fence tag \"a\\\"b\" is not a tag name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto filled = memory::prompt::fill_prompt(c.prompt, c.tag, turns);
        ASSERT_FALSE(filled);
        EXPECT_EQ(filled.error(), c.error);
    }
    // A blank message is no error: it adds nothing, not even an empty pair of message tags.
    auto empty = memory::prompt::fill_prompt("[{{turns}}]", "f", std::vector<TurnText>{user("  ")});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "[]");
}

// Strict about shape, not about extras: the unknown key `extra` is ignored, keys may come in any
// order, a null model reads as none, and an empty text is accepted.
TEST(MemoryPrompt, TurnsArgumentIsReadStrictly) {
    auto read = memory::prompt::turns_from_json(json::parse(
        R"([{"text":"I prefer tabs","role":"user","extra":1},{"role":"agent","provider":"tolvane","model":null,"text":"Noted"},{"role":"agent","provider":"claude","model":"opus","text":""}])"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::vector<TurnText>{user("I prefer tabs"), agent("tolvane", std::nullopt, "Noted"),
                                            agent("claude", "opus", "")}));
    struct Case {
        const char* turns;
        const char* error;
    };
    // One fault per row, from the outer value inwards: not a list, an item that is no object, a
    // missing field, an unknown role, a wrong type. The messages are compared in full, so their
    // wording is fixed here as well.
    const std::vector<Case> cases = {
        {R"({"role":"user"})", "invalid type: map, expected a sequence"},
        {R"(["hi"])", "invalid type: string \"hi\", expected a turn object"},
        {R"([{"text":"x"}])", "missing field `role`"},
        {R"([{"role":"user"}])", "missing field `text`"},
        {R"([{"role":"bot","text":"x"}])", "unknown variant `bot`, expected `user` or `agent`"},
        {R"([{"role":"agent","text":"x"}])", "missing field `provider`"},
        {R"([{"role":"user","text":1}])", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turns);
        auto refused = memory::prompt::turns_from_json(json::parse(c.turns));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
}

}  // namespace turns_test
}  // namespace
