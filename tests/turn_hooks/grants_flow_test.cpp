// Answers and always-allowed grants through the whole road in the process: sends that record
// their permission mode, the fake's asks through the reader and the event hook to the windows,
// the `answer` command through the dispatcher, and the answer lines the fake receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "open_transcripts/open_transcripts.h"
#include "support/hook_override.h"
#include "support/sidecar_harness.h"
#include "turn_hooks/grants.h"

namespace {
namespace grants_flow_test {

using nlohmann::json;
using testing_support::HookOverride;
using testing_support::SidecarHarness;
using CheckpointHook = tolvane::Result<checkpoint::CreateCheckpointResult>(
    const std::string&, const std::filesystem::path&, const std::vector<std::string>&, const std::string&);
namespace hooks = turn_hooks;

// Runs permission asks from end to end: a turn is started in a fake sidecar process, its ask
// arrives as a window event, and the test answers it through the `answer` command or lets a
// remembered grant do so. Results are read in four places: the answer lines the fake received, the
// gate records in the log, the requests still waiting in the open writer, and each window's set of
// allowed keys. Events and lines arrive from another process, so tests wait for one before they
// read what depends on it. Request ids are counted by the fake over all conversations, so a test
// waits for one ask before starting the next turn.
constexpr const char* W1 = SidecarHarness::W1;
constexpr const char* W2 = SidecarHarness::W2;
const std::string C = SidecarHarness::C;
const std::string D = SidecarHarness::D;
// A third conversation of the same workspace, open in "w1".
const std::string E = "3c9a1f0e-6b2d-4e7a-8f15-9d0c2b4a6e81";
// The key that the fake's `ask-permission` puts on its ask for the command `ls`.
const std::string KEY = "Bash(ls:*)";

// Builds the exact line the fake should have received, with its keys in byte order. The provider
// is fixed to "claude", so an answer that names no provider needs its own text, with null in that
// place.
std::string answer_line(const std::string& conversation, const std::string& request_id,
                        const std::string& decision = "allow") {
    return R"({"answers":null,"cmd":"answer","conversationId":")" + conversation + R"(","decision":")" + decision +
           R"(","provider":"claude","requestId":")" + request_id + R"("})";
}

// An ask that waits for its answer after the fake's stdin was closed, so any write to it fails.
std::string ask_after_closed_stdin() {
    // The stdin is closed before the ask is made, so by the time a test sees the ask, the answer
    // can no longer be written.
    const json steps = json::array({json{{"open", json::object()}},
                                    json{{"invocation", json::object()}},
                                    json{{"tool", {{"name", "Bash"}, {"status", "run"}}}},
                                    json{{"closeStdin", true}},
                                    json{{"ask", {{"wait", true}, {"payload", {{"toolName", "Bash"}, {"grantKey", KEY}}}}}}});
    return "@fake " + steps.dump();
}

class GrantsFlow : public ::testing::Test {
protected:
    // E goes both into the window's conversations and into its open ones. It shares window and
    // folder with C, so a turn in "plan" can run beside one in "default" under the same grants.
    GrantsFlow() {
        h.app().windows.with([](std::map<std::string, tolvane::WindowState>& windows) {
            tolvane::Conversation e;
            e.id = E;
            e.title = "New chat";
            e.setup.provider = "claude";
            auto& w1 = windows.at(W1);
            w1.conversations.conversations.push_back(e);
            w1.conversations.open.push_back(E);
        });
    }

    // A fake whose stdin the core gave up on runs until it is killed; its readers must end before
    // the harness goes.
    ~GrantsFlow() override {
        // Members are destroyed after this body, so the harness is still whole here and the kill
        // comes before its teardown. If no fake was started there is no pid and nothing to kill.
        if (!kill_fake) return;
        if (auto pid = h.fake_pid(0)) ::kill(*pid, SIGKILL);
    }

    // A send as the chat send makes it: the request recorded, the mode kept under the query id,
    // then the `query` line with that mode.
    std::string start(const std::string& label, const std::string& conversation, const std::string& mode,
                      const std::string& prompt) {
        // The mode is kept before the query goes out because the ask can come back at once, and
        // the mode decides whether a grant applies to it.
        const std::string q = h.next_query_id(label, conversation);
        EXPECT_TRUE(h.record_request(q, prompt, label, conversation));
        hooks::grants::keep_send_mode(label, conversation, q, mode);
        json query = h.query(q, prompt);
        query["permissionMode"] = mode;
        EXPECT_TRUE(h.send({query}));
        return q;
    }

    // Returns null when no ask arrives in time. Reading a key from that gives null again, so the
    // caller's own checks fail without ending the process.
    json wait_ask(const std::string& label, const std::string& id) {
        auto ask = h.wait_window_event(label, "ask", id);
        EXPECT_TRUE(ask) << "no ask " << id << " reached " << label;
        return ask ? ask->value : json();
    }

    testing_support::CommandAnswer answer(const std::string& label, json record) {
        return h.call(label, "answer", {{"answer", std::move(record)}});
    }

    // Keeps the answers out of all lines the fake recorded, in the order it received them. The
    // match is on text, so it relies on the lines being written without spaces.
    std::vector<std::string> answer_lines() {
        std::vector<std::string> lines;
        for (const auto& line : h.fake().record_lines())
            if (line.find(R"("cmd":"answer")") != std::string::npos) lines.push_back(line);
        return lines;
    }

    // Polls until at least `count` answers have arrived, or gives up at the harness's timeout.
    // More than `count` also passes, so a test that needs an exact number compares the size
    // itself.
    bool wait_answer_lines(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + testing_support::harness_timeout;
        while (answer_lines().size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // An ask writes one gate record and each resolution adds another under the same `id`. The last
    // record is therefore the newest, and the size tells how many resolutions were written: 1
    // means none yet.
    std::vector<json> gates(const std::string& conversation) const {
        std::vector<json> out;
        for (const auto& record : h.log_records(conversation))
            if (record.value("t", "") == "gate") out.push_back(record);
        return out;
    }

    // The request ids waiting in the conversation's open writer.
    std::vector<std::string> waiting(const std::string& label, const std::string& conversation) {
        // Reads the writer's own view, which can differ from the log: after a failed delivery the
        // ask waits again here while its resolution stays recorded.
        auto r = open_transcripts::route(label, conversation);
        EXPECT_TRUE(r);
        auto ids = open_transcripts::with_route(*r, label, [](open_transcripts::OpenWriter& open) {
            std::vector<std::string> out;
            for (const auto& [id, gate] : open.writer.waiting()) out.push_back(id);
            return out;
        });
        return ids ? *ids : std::vector<std::string>{};
    }

    // Gives no value both when the writer cannot be reached and when no mode is kept. The
    // conversation has to be one the window knows.
    std::optional<std::string> send_mode(const std::string& label, const std::string& conversation) {
        auto mode = open_transcripts::with_route(*open_transcripts::route(label, conversation), label,
                                      [](open_transcripts::OpenWriter& open) { return open.send_mode; });
        return mode ? *mode : std::nullopt;
    }

    // The lambda returns a copy of the set, so nothing refers to the shared windows once the call
    // is over.
    std::set<std::string> allowed(const std::string& label) {
        return h.app().windows.with([&](auto& windows) { return windows.at(label).always_allowed; });
    }

    // Declared first, so it is destroyed last: the checkpoint override below ends before the
    // harness goes.
    SidecarHarness h;
    // Set by the tests that close the fake's stdin, before they start the turn, so that the fake
    // is killed even when a test stops early.
    bool kill_fake = false;
    // Turns that ran a tool commit a checkpoint; none is needed here.
    HookOverride<CheckpointHook> no_checkpoints{
        checkpoint::checkpoint_changes,
        [](const std::string&, const std::filesystem::path&, const std::vector<std::string>&, const std::string&) {
            return tolvane::Result<checkpoint::CreateCheckpointResult>(checkpoint::CreateCheckpointResult{});
        }};
};

TEST_F(GrantsFlow, AlwaysAllowAnswersTheWorkspacesWaitingAsksAndLaterOnes) {
    const std::string qc = start(W1, C, "default", "@fake ask-permission");
    json ask_c = wait_ask(W1, qc);
    EXPECT_EQ(ask_c["requestId"], "ask-1");
    EXPECT_TRUE(ask_c.contains("seq"));
    EXPECT_EQ(ask_c["payload"]["grantKey"], KEY) << "a turn sent in \"default\" offers \"Always allow\"";

    const std::string qd = start(W2, D, "default", "@fake ask-permission");
    EXPECT_EQ(wait_ask(W2, qd)["requestId"], "ask-2");
    // E gets the same ask as C and D, but its mode takes the key off the payload, so the window
    // cannot offer "Always allow".
    const std::string qe = start(W1, E, "plan", "@fake ask-permission");
    json ask_e = wait_ask(W1, qe);
    EXPECT_EQ(ask_e["requestId"], "ask-3");
    EXPECT_FALSE(ask_e["payload"].contains("grantKey")) << "no grant applies in \"plan\"";

    auto answered = answer(W1, {{"conversationId", C}, {"requestId", "ask-1"}, {"decision", "allow"},
                                {"alwaysAllow", true}, {"provider", "claude"}});
    ASSERT_TRUE(answered.ok) << answered.value;
    EXPECT_EQ(answered.value, json(nullptr));

    // The user's answer, then the waiting ask of D answered by the core.
    ASSERT_TRUE(wait_answer_lines(2));
    EXPECT_EQ(answer_lines()[0], answer_line(C, "ask-1"));
    EXPECT_EQ(answer_lines()[1], answer_line(D, "ask-2"));
    // The card comes under an id of its own, ending in `__grant`, not under the turn's query id,
    // so this wait cannot match the ask D's window has already received.
    auto card = h.wait_window_event(W2, "ask", "w2__" + D + "__grant");
    ASSERT_TRUE(card) << "D's window got no card";
    const json gate_d = gates(D).back();
    // The object is compared whole: the card repeats the ask and adds `resolved`, and its `seq` is
    // the turn number from the gate record.
    EXPECT_EQ(card->value, (json{{"block", "t1"},
                                 {"event", "ask"},
                                 {"id", "w2__" + D + "__grant"},
                                 {"kind", "permission"},
                                 {"payload", {{"grantKey", KEY}, {"input", {{"command", "ls"}}}, {"toolName", "Bash"}}},
                                 {"requestId", "ask-2"},
                                 {"resolved", {{"decision", "allow"}}},
                                 {"seq", gate_d["s"]}}));
    EXPECT_EQ(gate_d["res"]["dec"], "allow");
    // The turn waits for its answer, so its close shows that the fake accepted the line.
    ASSERT_TRUE(h.wait_window_event(W2, "turn_close", qd)) << "D's turn did not go on";

    // C's own gate holds the user's resolution; every window on the folder remembers the key.
    const json gate_c = gates(C).back();
    EXPECT_EQ(gate_c["res"]["dec"], "allow");
    EXPECT_TRUE(gate_c.contains("done"));
    // The user answered in "w1" alone, yet the key is in the set of "w2" too, because both windows
    // are on the same folder.
    EXPECT_EQ(allowed(W1), std::set<std::string>{KEY});
    EXPECT_EQ(allowed(W2), std::set<std::string>{KEY});

    // E runs in "plan": still waiting, nothing sent for it, no card.
    EXPECT_EQ(waiting(W1, E), std::vector<std::string>{"ask-3"});
    EXPECT_EQ(gates(E).size(), 1u);
    // A timeout of zero checks without waiting that no such event is there.
    EXPECT_FALSE(h.wait_window_event(W1, "ask", "w1__" + E + "__grant", std::chrono::milliseconds(0)));

    // A later ask with the key in C is answered without the user.
    ASSERT_TRUE(h.wait_window_event(W1, "turn_close", qc));
    const std::string qc2 = start(W1, C, "default", "@fake ask-permission");
    json later = wait_ask(W1, qc2);
    EXPECT_EQ(later["requestId"], "ask-4");
    // Here the ask itself arrives already resolved, unlike D's, which was waiting when the grant
    // was given and so needed a separate card.
    EXPECT_EQ(later["resolved"], (json{{"decision", "allow"}}));
    EXPECT_EQ(later["payload"]["grantKey"], KEY) << "the key stays where grants apply";
    EXPECT_TRUE(later.contains("seq"));
    ASSERT_TRUE(wait_answer_lines(3));
    EXPECT_EQ(answer_lines()[2], answer_line(C, "ask-4"));
    auto closed = h.wait_window_event(W1, "turn_close", qc2);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->value["status"], "complete");
    // Counted after the turn has closed: one answer by the user and two by the grant, for D and
    // for C's second ask.
    EXPECT_EQ(answer_lines().size(), 3u) << "E's ask was never answered";
}

TEST_F(GrantsFlow, AnUndeliveredAnswerPutsTheAskBackToWait) {
    kill_fake = true;
    const std::string q = start(W1, C, "default", ask_after_closed_stdin());
    EXPECT_EQ(wait_ask(W1, q)["requestId"], "ask-1");
    const json record = {{"conversationId", C}, {"requestId", "ask-1"}, {"decision", "allow"}, {"alwaysAllow", true}};

    // The write fails and empties the slot; the gate waits again, and nothing is remembered.
    auto first = answer(W1, record);
    ASSERT_FALSE(first.ok);
    // Only the start is compared, since the rest is the reason given for the failed write.
    EXPECT_TRUE(first.value.get<std::string>().starts_with("Failed to send to sidecar: ")) << first.value;
    EXPECT_EQ(waiting(W1, C), std::vector<std::string>{"ask-1"});
    EXPECT_TRUE(allowed(W1).empty());

    // With the slot empty: no sidecar is started, and the ask is resolved once more.
    auto second = answer(W1, record);
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.value, "The sidecar is not running; cannot answer");
    // One start line, the one from the turn itself, shows that answering did not start a second
    // sidecar.
    EXPECT_EQ(h.fake().start_lines().size(), 1u);
    EXPECT_EQ(waiting(W1, C), std::vector<std::string>{"ask-1"});
    // This warning would mean that the second try found no gate, that is, that the first failure
    // had not put the ask back.
    EXPECT_TRUE(h.log_lines_with("[transcript] no gate waits for request").empty());

    // Each try writes its resolution before the delivery fails, and neither is taken out again:
    // one ask and two resolutions make three records.
    const auto recorded = gates(C);
    ASSERT_EQ(recorded.size(), 3u) << "the ask and two resolutions";
    EXPECT_FALSE(recorded[0].contains("res"));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(recorded[i]["id"], recorded[0]["id"]);
        EXPECT_EQ(recorded[i]["res"]["dec"], "allow");
    }
    // The key is remembered only once the answer has gone out, so two failed tries leave the set
    // empty.
    EXPECT_TRUE(allowed(W1).empty());
}

TEST_F(GrantsFlow, AnAutomaticAnswerThatCannotBeDeliveredShowsTheAskWaitingAgain) {
    // The grant has to be there before the turn starts, so that the ask is answered without the
    // user.
    h.app().windows.with([](auto& windows) { windows.at(W1).always_allowed.insert(KEY); });
    kill_fake = true;
    const std::string q = start(W1, C, "default", ask_after_closed_stdin());

    json forwarded = wait_ask(W1, q);
    // The window first sees the ask as already allowed, because it is forwarded with the decision
    // although the delivery then fails.
    EXPECT_EQ(forwarded["resolved"], (json{{"decision", "allow"}}));
    auto card = h.wait_window_event(W1, "ask", "w1__" + C + "__grant");
    ASSERT_TRUE(card) << "no card told the window the ask waits again";
    // The card repeats the ask without `resolved`; with the same request id and `seq` it refers to
    // the ask already shown and tells the window that it waits again.
    EXPECT_FALSE(card->value.contains("resolved"));
    EXPECT_EQ(card->value["requestId"], "ask-1");
    EXPECT_EQ(card->value["seq"], forwarded["seq"]);
    EXPECT_TRUE(h.wait_log("[always-allowed] request ask-1 not answered: Failed to send to sidecar: "));
    EXPECT_EQ(waiting(W1, C), std::vector<std::string>{"ask-1"});
    EXPECT_EQ(gates(C).size(), 2u) << "the resolution stays in the log";
}

TEST_F(GrantsFlow, AnsweringTwiceWarnsAndStillDelivers) {
    const std::string q = start(W1, C, "default", "@fake ask-permission");
    wait_ask(W1, q);
    const json record = {{"conversationId", C}, {"requestId", "ask-1"}, {"decision", "deny"}, {"alwaysAllow", true}};
    auto first = answer(W1, record);
    ASSERT_TRUE(first.ok) << first.value;
    // Waiting for the turn to close puts the second answer clearly after its end, when no gate can
    // be waiting.
    ASSERT_TRUE(h.wait_window_event(W1, "turn_close", q));

    auto second = answer(W1, record);
    // The request was once asked in this conversation, so the late answer is delivered with a
    // warning. An id never asked here is refused instead.
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(h.log_lines_with("[transcript] no gate waits for request ask-1: answered twice, or after its turn ended")
                  .size(),
              1u);
    ASSERT_TRUE(wait_answer_lines(2));
    // The record names no provider, so the line carries null and `answer_line` does not fit.
    const std::string deny =
        R"({"answers":null,"cmd":"answer","conversationId":")" + C + R"(","decision":"deny","provider":null,"requestId":"ask-1"})";
    EXPECT_EQ(answer_lines(), (std::vector<std::string>{deny, deny}));
    EXPECT_TRUE(allowed(W1).empty()) << "\"Always allow\" with a denial remembers nothing";
}

// A second ask under a request id still waiting is ignored: "Always allow" on the card the user
// saw remembers that card's key and answers that gate.
TEST_F(GrantsFlow, AnAskUnderAWaitingRequestIdIsIgnored) {
    auto ask = [](const std::string& key) {
        return json{{"ask", {{"requestId", "r1"}, {"payload", {{"toolName", "Bash"}, {"grantKey", key}}}}}};
    };
    const json steps = json::array({json{{"open", json::object()}}, ask(KEY), ask("Bash(rm:*)")});
    const std::string q = start(W1, C, "default", "@fake " + steps.dump());
    EXPECT_EQ(wait_ask(W1, q)["payload"]["grantKey"], KEY);
    // The second ask arrives some time after the first. Its drop has to be logged before the gates
    // are counted, or a count of 1 would prove nothing.
    ASSERT_TRUE(h.wait_log("[transcript] ask r1 dropped: an ask under that request id still waits"));
    EXPECT_EQ(gates(C).size(), 1u);

    auto answered = answer(W1, {{"conversationId", C}, {"requestId", "r1"}, {"decision", "allow"},
                                {"alwaysAllow", true}});
    ASSERT_TRUE(answered.ok) << answered.value;
    EXPECT_EQ(allowed(W1), std::set<std::string>{KEY});
    const auto recorded = gates(C);
    ASSERT_EQ(recorded.size(), 2u);
    // The resolution carries the payload of the first ask, so the key remembered is the one the
    // user saw and not "Bash(rm:*)".
    EXPECT_EQ(recorded[1]["pay"]["grantKey"], KEY);
    EXPECT_EQ(recorded[1]["res"]["dec"], "allow");
    EXPECT_TRUE(waiting(W1, C).empty());
}

// An answer reaches only the request it names in the conversation it names.
TEST_F(GrantsFlow, AnAnswerForAnotherConversationsRequestIsRefused) {
    const std::string qd = start(W2, D, "default", "@fake ask-permission");
    EXPECT_EQ(wait_ask(W2, qd)["requestId"], "ask-1");

    // The id is waiting, but in D. The check goes by conversation and request together, so nothing
    // is sent and D's ask stays as it was.
    auto elsewhere = answer(W1, {{"conversationId", C}, {"requestId", "ask-1"}, {"decision", "allow"}});
    ASSERT_FALSE(elsewhere.ok);
    EXPECT_EQ(elsewhere.value, "No permission request ask-1 is waiting in this conversation");
    EXPECT_TRUE(answer_lines().empty());
    EXPECT_EQ(waiting(W2, D), std::vector<std::string>{"ask-1"});

    // The sidecar checks the conversation too: a line naming C does not answer D's ask.
    ASSERT_TRUE(h.send({{{"answers", nullptr}, {"cmd", "answer"}, {"conversationId", C}, {"decision", "allow"},
                         {"provider", nullptr}, {"requestId", "ask-1"}}}));
    auto own = answer(W2, {{"conversationId", D}, {"requestId", "ask-1"}, {"decision", "deny"}, {"provider", "claude"}});
    ASSERT_TRUE(own.ok) << own.value;
    auto closed = h.wait_window_event(W2, "turn_close", qd);
    ASSERT_TRUE(closed);
    const json gate = gates(D).back();
    EXPECT_EQ(gate["res"]["dec"], "deny");
    // The fake records a line whether or not it acts on it, so the stray one is at index 0 and D's
    // own answer at index 1.
    ASSERT_TRUE(wait_answer_lines(2));
    EXPECT_EQ(answer_lines()[1], answer_line(D, "ask-1", "deny"));
    bool denied = false;
    // The gate record shows only what the core decided. The word in D's log shows which answer the
    // fake acted on.
    for (const auto& record : h.log_records(D)) denied = denied || record.dump().find(R"("denied")") != std::string::npos;
    EXPECT_TRUE(denied) << "the line naming C answered D's ask";
}

// Only a permission ask's own key is remembered: a question carrying a key remembers nothing.
TEST_F(GrantsFlow, AlwaysAllowOnAQuestionRemembersNothing) {
    // The ask states its kind; the asks in the other tests leave it out and count as permission
    // asks.
    const json steps = json::array(
        {json{{"open", json::object()}},
         json{{"ask", {{"kind", "question"}, {"requestId", "q1"}, {"payload", {{"grantKey", "Bash(*)"}}}}}}});
    const std::string q = start(W1, C, "default", "@fake " + steps.dump());
    wait_ask(W1, q);
    auto answered = answer(W1, {{"conversationId", C}, {"requestId", "q1"}, {"decision", "allow"},
                                {"alwaysAllow", true}});
    ASSERT_TRUE(answered.ok) << answered.value;
    // The question is answered as usual; the flag is the only part without effect.
    EXPECT_EQ(gates(C).back()["res"]["dec"], "allow");
    EXPECT_TRUE(allowed(W1).empty());
}

// Accepting the plan moves the kept mode from "plan", where no grant applies, to "default", so
// later asks of the same turn can use grants.
TEST_F(GrantsFlow, AcceptingAPlanLetsGrantsApplyToTheRestOfTheTurn) {
    const std::string q = start(W1, C, "plan", "@fake ask-plan");
    wait_ask(W1, q);
    EXPECT_EQ(send_mode(W1, C), std::optional<std::string>("plan"));
    auto accepted = answer(W1, {{"conversationId", C}, {"requestId", "ask-1"}, {"decision", "accept"}});
    ASSERT_TRUE(accepted.ok) << accepted.value;
    EXPECT_EQ(send_mode(W1, C), std::optional<std::string>("default"));
}

TEST_F(GrantsFlow, RefusedAnswersWriteNothing) {
    const json record = {{"conversationId", C}, {"requestId", "ask-1"}, {"decision", "allow"}};
    // Nothing asked under the id here: refused before any sidecar is asked for.
    auto nothing_waits = answer(W1, record);
    EXPECT_FALSE(nothing_waits.ok);
    EXPECT_EQ(nothing_waits.value, "No permission request ask-1 is waiting in this conversation");
    // C is not a conversation of "w2".
    auto elsewhere = answer(W2, record);
    EXPECT_FALSE(elsewhere.ok);
    EXPECT_EQ(elsewhere.value, "Conversation not found");
    // `alwaysAllow` may be left out, as in `record`, but a null is refused while the arguments are
    // read, before the command runs.
    json null_flag = record;
    null_flag["alwaysAllow"] = nullptr;
    auto refused = answer(W1, null_flag);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "invalid args `answer` for command `answer`: invalid type: null, expected a boolean");
    // Checked after all three refusals: none started a sidecar and none wrote a gate record.
    EXPECT_TRUE(h.fake().start_lines().empty());
    EXPECT_TRUE(gates(C).empty());
}

}  // namespace grants_flow_test
}  // namespace
