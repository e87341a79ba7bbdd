// `load_session_history` on the whole road: a provider session's history is asked for only when
// the log cannot show the chat, replayed into the log between its markers, asked for again after
// a replay that was cut short (the log cleared first), and never again once the user's own turns
// follow; a conversation without a session is marked as replayed; and the command's failures.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "persistence/persistence.h"
#include "sidecar/harness_paths.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/poll.h"
#include "support/sidecar_harness.h"

namespace {
namespace load_session_history_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::SidecarHarness;

const std::string C = SidecarHarness::C;
const std::string W1 = SidecarHarness::W1;
const std::string HIST = W1 + "__" + C + "__hist";
const std::string IN_USE = "This chat is in use by another copy of Tolvane. Quit the other copy, then try again.";
const std::string CUT_SHORT = "[transcript] " + C + ": a replay was cut short; the log is cleared for the next one";

json two_exchanges() {
    return json::array({{{"request", "First question"}, {"response", "First answer"}, {"uuid", "u1"}},
                        {{"request", "Second question"}, {"response", "Second answer"}, {"uuid", "u2"}}});
}


std::size_t replay_dones(const SidecarHarness& h, const std::string& window = W1) {
    std::size_t n = 0;
    for (const auto& e : h.window_events(window))
        if (e.value.value("event", "") == "replay_done") ++n;
    return n;
}

// The `history` lines the fake received.
std::vector<std::string> history_lines(SidecarHarness& h) {
    std::vector<std::string> out;
    for (auto& line : h.fake().record_lines())
        if (line.find("\"cmd\":\"history\"") != std::string::npos) out.push_back(line);
    return out;
}

// The log's records as "t" (and "rpl:<done>" for the replay markers), in file order.
std::vector<std::string> kinds(const SidecarHarness& h, const std::string& conversation = C) {
    std::vector<std::string> out;
    for (const auto& r : h.log_records(conversation)) {
        std::string t = r.value("t", "?");
        if (t == "rpl") t += r.at("done").get<bool>() ? ":done" : ":start";
        out.push_back(t);
    }
    return out;
}

std::string bound_session(SidecarHarness& h, const std::string& provider, const std::string& conversation = C,
                          const std::string& window = W1) {
    return h.app().windows.with([&](auto& windows) {
        auto* c = windows.at(window).conversation_mut(conversation);
        if (!c) return std::string("<no conversation>");
        auto it = c->provider_sessions.find(provider);
        return it == c->provider_sessions.end() ? std::string("<none>") : it->second;
    });
}

// The providers' programs as if installed: the history request is sent with the provider's
// program, as the chat's send is.
struct ProgramsInstalled {
    testing_support::HookOverride<tolvane::Result<std::filesystem::path>(const std::string&)> hook{
        sidecar::resolve_harness, [](const std::string& harness) -> tolvane::Result<std::filesystem::path> {
            return fs::path("/opt/" + harness + "/bin/" + harness);
        }};
};

const std::vector<std::string> REPLAYED_TWICE = {"sess", "rpl:start", "req", "turn", "blk", "end",
                                                 "req",  "turn",      "blk", "end",  "rpl:done"};
const std::vector<std::string> REPLAYED_ONCE_CUT = {"sess", "rpl:start", "req", "turn", "blk", "end"};

TEST(LoadSessionHistory, ReplaysAHeaderOnlyLogOnceAndThenOnlyTellsTheWindow) {
    ProgramsInstalled programs;
    SidecarHarness h;
    h.fake().set_history({{"S", two_exchanges()}});
    // Reading the first slice leaves a log that holds only its header.
    ASSERT_TRUE(h.call(W1, "read_slice", {{"conversationId", C}}).ok);
    ASSERT_EQ(kinds(h), std::vector<std::string>{"sess"});

    auto first = h.call(W1, "load_session_history", {{"conversationId", C}, {"sessionId", "S"}});
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, true);
    EXPECT_EQ(bound_session(h, "claude"), "S");

    ASSERT_TRUE(h.wait_window_event(W1, "replay_done", HIST));
    ASSERT_TRUE(h.wait_log_record("rpl", 1));
    const auto histories = history_lines(h);
    ASSERT_EQ(histories.size(), 1u);
    EXPECT_EQ(histories[0], R"({"cmd":"history","id":")" + HIST +
                                R"(","provider":"claude","sessionId":"S","workingDir":")" + h.workspace().string() +
                                R"("})");
    EXPECT_EQ(kinds(h), REPLAYED_TWICE);
    const auto records = h.log_records();
    EXPECT_EQ(records[2]["txt"], "First question");
    EXPECT_EQ(records[6]["txt"], "Second question");

    // Done: the next load only tells the window.
    const auto lines_before = h.fake().record_lines().size();
    auto second = h.call(W1, "load_session_history", {{"conversationId", C}});
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value, false);
    ASSERT_TRUE(testing_support::poll_until([&] { return replay_dones(h) == 2; }));
    EXPECT_EQ(h.fake().record_lines().size(), lines_before);
    EXPECT_EQ(kinds(h), REPLAYED_TWICE);
}

TEST(LoadSessionHistory, ACutShortReplayIsClearedAndAskedAgainUntilTheUsersOwnTurnFollows) {
    ProgramsInstalled programs;
    SidecarHarness h;
    h.fake().set_history({{"S", two_exchanges()}});
    h.fake().set_cut_replay_after(1);

    // The fake replays one exchange, then ends without `replay_done`.
    auto first = h.call(W1, "load_session_history", {{"conversationId", C}, {"sessionId", "S"}});
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, true);
    ASSERT_TRUE(h.fake().wait_for_start_lines(1));
    ASSERT_TRUE(h.wait_all_finished());
    EXPECT_EQ(kinds(h), REPLAYED_ONCE_CUT);
    EXPECT_TRUE(h.log_lines_with(CUT_SHORT).empty());

    // The next load clears the log back to its header and asks again (a new sidecar, which cuts
    // the replay short again): the log holds that one exchange once, not twice.
    auto second = h.call(W1, "load_session_history", {{"conversationId", C}});
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value, true);
    EXPECT_EQ(h.log_lines_with(CUT_SHORT).size(), 1u);
    ASSERT_TRUE(h.fake().wait_for_start_lines(2));
    ASSERT_TRUE(testing_support::poll_until([&] { return history_lines(h).size() == 2; }));
    ASSERT_TRUE(h.wait_all_finished());
    EXPECT_EQ(kinds(h), REPLAYED_ONCE_CUT);
    EXPECT_EQ(replay_dones(h), 0u);

    // The user's own message after the cut closes the replay first, so it is never cleared away.
    const std::string q = h.next_query_id();
    ASSERT_TRUE(h.record_request(q, "My own question"));
    const auto lines_before = h.fake().record_lines().size();
    auto third = h.call(W1, "load_session_history", {{"conversationId", C}});
    ASSERT_TRUE(third.ok) << third.value;
    EXPECT_EQ(third.value, false);
    ASSERT_TRUE(testing_support::poll_until([&] { return replay_dones(h) == 1; }));
    EXPECT_EQ(h.log_lines_with(CUT_SHORT).size(), 1u);
    EXPECT_EQ(h.fake().record_lines().size(), lines_before);
    EXPECT_EQ(kinds(h), (std::vector<std::string>{"sess", "rpl:start", "req", "turn", "blk", "end", "rpl:done", "req"}));
    EXPECT_EQ(h.log_records().back()["txt"], "My own question");
}

TEST(LoadSessionHistory, WithoutASessionTheLogIsMarkedOnceAndNoSidecarIsAsked) {
    SidecarHarness h;
    for (int round = 1; round <= 2; ++round) {
        auto answer = h.call(W1, "load_session_history", {{"conversationId", C}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, false);
        ASSERT_TRUE(testing_support::poll_until([&] { return replay_dones(h) == static_cast<std::size_t>(round); }));
        EXPECT_EQ(kinds(h), (std::vector<std::string>{"sess", "rpl:done"})) << "round " << round;
    }
    auto done = h.wait_window_event(W1, "replay_done");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value, (json{{"event", "replay_done"}, {"id", HIST}}));
    EXPECT_TRUE(h.fake().start_lines().empty());
    EXPECT_EQ(bound_session(h, "claude"), "<none>");
}

// A session of "w1", active, holding conversation E (and a window "w2" that shows no folder).
constexpr const char* E = "3f9a1c2e-6b7d-4e8f-a012-3456789abcde";

void seed_session(SidecarHarness& h, const fs::path& worktree) {
    h.app().windows.with([&](auto& windows) {
        tolvane::Session session;
        session.id = "s1";
        session.worktree_path = worktree;
        tolvane::Conversation e;
        e.id = E;
        session.conversations.conversations.push_back(e);
        session.conversations.open.push_back(E);
        session.conversations.active_id = E;
        auto& w1 = windows.at(SidecarHarness::W1);
        w1.sessions.push_back(std::move(session));
        w1.active_session_id = "s1";
        windows.at(SidecarHarness::W2).workspace_folder.reset();
    });
}

TEST(LoadSessionHistory, ResolvesTheConversationProviderAndWorkingFolderOrFails) {
    ProgramsInstalled programs;
    SidecarHarness h;
    const fs::path worktree = h.home().root() / "worktree";
    fs::create_directories(worktree);
    seed_session(h, worktree);
    std::atomic<int> saves{0};
    testing_support::HookOverride<void()> saving(persistence::save_windows, [&] { ++saves; });

    struct Case {
        std::string name;
        std::string window;
        json args;
        json answer;  // a boolean, or the error text
        int saves;
        std::string history;  // the `history` line expected last, or empty for none
    };
    const std::string wt = worktree.string();
    const std::vector<Case> cases = {
        {"unknown conversation", W1, {{"conversationId", "nope"}, {"sessionId", "X"}}, false, 0, ""},
        {"unknown window", "w9", {{"conversationId", C}}, "Window state not found", 0, ""},
        // No conversation named: the active session's active conversation, its worktree, and
        // the provider "claude" when E's setup names none.
        {"active conversation", W1, {{"sessionId", "S-e"}}, true, 1,
         std::string(R"({"cmd":"history","id":"w1__)") + E + R"(__hist","provider":"claude","sessionId":"S-e","workingDir":")" + wt + R"("})"},
        // The working folder is the active session's even for the window's own conversation.
        {"given provider", W1, {{"conversationId", C}, {"sessionId", "S-o"}, {"provider", "openai"}}, true, 2,
         std::string(R"({"cmd":"history","id":")") + HIST + R"(","provider":"openai","sessionId":"S-o","workingDir":")" + wt + R"("})"},
        // A window without a folder: bound and saved, then refused.
        {"no working folder", SidecarHarness::W2, {{"conversationId", SidecarHarness::D}, {"sessionId", "S-d"}},
         "No working directory", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = h.call(c.window, "load_session_history", c.args);
        EXPECT_EQ(answer.ok, c.answer.is_boolean()) << answer.value;
        EXPECT_EQ(answer.value, c.answer);
        EXPECT_EQ(saves.load(), c.saves);
        if (!c.history.empty()) {
            ASSERT_TRUE(testing_support::poll_until([&] {
                auto lines = history_lines(h);
                return !lines.empty() && lines.back() == c.history;
            })) << (history_lines(h).empty() ? "no history line" : history_lines(h).back());
        }
    }
    EXPECT_EQ(bound_session(h, "claude", E), "S-e");
    EXPECT_EQ(bound_session(h, "openai"), "S-o");
    EXPECT_EQ(bound_session(h, "claude"), "<none>");
    EXPECT_EQ(bound_session(h, "claude", SidecarHarness::D, SidecarHarness::W2), "S-d");
    EXPECT_EQ(history_lines(h).size(), 2u);
}

TEST(LoadSessionHistory, ALogHeldByAnotherCopyFailsWithTheUserMessageAndStillEndsAMarklessLoad) {
    SidecarHarness h;
    const fs::path log = h.transcript_dir() / "log.jsonl";
    fs::create_directories(log.parent_path());
    testing_support::write_file(log, "");
    const int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    // No session: the marker cannot be written, which is logged; the window is still told.
    auto unmarked = h.call(W1, "load_session_history", {{"conversationId", C}});
    ASSERT_TRUE(unmarked.ok) << unmarked.value;
    EXPECT_EQ(unmarked.value, false);
    EXPECT_EQ(h.log_lines_with("[transcript] replay marker not written: " + IN_USE).size(), 1u);
    ASSERT_TRUE(testing_support::poll_until([&] { return replay_dones(h) == 1; }));

    // With a session: the UI is shown the in-use text as it is.
    auto held = h.call(W1, "load_session_history", {{"conversationId", C}, {"sessionId", "S"}});
    EXPECT_FALSE(held.ok);
    EXPECT_EQ(held.value, "tolvane:user-message:" + IN_USE);
    EXPECT_EQ(bound_session(h, "claude"), "S");
    EXPECT_TRUE(h.fake().start_lines().empty());
    ::close(fd);
}

// The history request is a send like the chat's: the sidecar is told the provider's program first,
// since a harness may need its CLI to read its own history. A program that cannot be found fails
// the load before anything is asked or marked, so the next load asks again.
TEST(LoadSessionHistory, TheSidecarIsToldTheProvidersProgramBeforeTheHistoryRequest) {
    SidecarHarness h;
    h.fake().set_history({{"S", two_exchanges()}});
    std::atomic<bool> installed{false};
    testing_support::HookOverride<tolvane::Result<std::filesystem::path>(const std::string&)> program(
        sidecar::resolve_harness, [&](const std::string& harness) -> tolvane::Result<std::filesystem::path> {
            if (!installed) return tolvane::fail(harness + " CLI not found. Install it first.");
            return fs::path("/opt/" + harness + "/bin/" + harness);
        });

    auto missing = h.call(W1, "load_session_history", {{"conversationId", C}, {"sessionId", "S"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "claude-code CLI not found. Install it first.");
    EXPECT_TRUE(history_lines(h).empty());
    EXPECT_EQ(replay_dones(h), 0u);
    EXPECT_EQ(bound_session(h, "claude"), "S");

    installed = true;
    auto asked = h.call(W1, "load_session_history", {{"conversationId", C}});
    ASSERT_TRUE(asked.ok) << asked.value;
    EXPECT_EQ(asked.value, true);
    ASSERT_TRUE(h.wait_window_event(W1, "replay_done", HIST));
    const auto lines = h.fake().record_lines();
    std::vector<std::string> sends;
    for (const auto& line : lines) {
        const std::string cmd = json::parse(line).value("cmd", "");
        if (cmd == "set_bin" || cmd == "history") sends.push_back(line);
    }
    ASSERT_EQ(sends.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(sends[0], R"({"bin":"/opt/claude-code/bin/claude-code","cmd":"set_bin","provider":"claude"})");
    EXPECT_TRUE(sends[1].starts_with(R"({"cmd":"history","id":")" + HIST)) << sends[1];
    EXPECT_EQ(kinds(h), REPLAYED_TWICE);
}

}  // namespace load_session_history_test
}  // namespace
