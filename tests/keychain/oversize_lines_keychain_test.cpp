// Lines past the core's caps through the built app, with a sign-in in the real keychain and the
// tests' fake sidecar: a text block longer than a transcript line is cut, its turn closes and the
// chat goes on (the later exchanges survive a restart, each answer in its own turn, also when they
// come while the big line is still being read); a stdout line of gigabytes without a line feed is
// read and dropped without the app's memory passing the line cap, and the chat goes on after it.
//
// Each test moves hundreds of MiB through the app (a 256 MiB record written, read back, shown):
// they run one at a time, as every keychain test does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keychain/keychain_fixture.h"
#include "keychain/signed_in_app.h"
#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/installed_harness.h"
#include "support/memory_use.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace oversize_lines_keychain_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::FakeSidecar;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "u-oversize";
// The transcript's longest line and the stdout reader's longest line.
constexpr std::uint64_t RECORD_CAP = std::uint64_t{256} << 20;
constexpr std::uint64_t OUTPUT_CAP = RECORD_CAP + (std::uint64_t{1} << 20);
// The big block of the issue: a little over the record cap, within the stdout cap.
constexpr std::uint64_t BIG_TEXT = 268'500'000;
const std::string CUT_MARK = "\xE2\x80\xA6[cut ";

// A signed-in home with the claude harness and a folder; the app started on it with the fake.
struct Chat {
    TempHome home;
    FakeSidecar fake;
    fs::path folder = home.root() / "Site";
    std::map<std::string, std::string> env;
    std::optional<AppProcess> app;
    std::string conversation;

    Chat() {
        EXPECT_TRUE(keychain_testing::sign_in(home, ACCOUNT, {{"userId", ACCOUNT}, {"exp", 4102444800}}, "rt"));
        testing_support::install_claude_harness(home);
        testing_support::write_file(folder / "index.md", "# Site\n");
        env = fake.env();
        env["GIT_CONFIG_NOSYSTEM"] = "1";
        start();
    }

    // Starts the app and opens the folder; the folder's chat is the one the test uses.
    void start() {
        app.emplace(home, env, std::chrono::seconds(60));
        call_ok(*app, "main", "set_working_directory", ordered_json{{"path", folder.string()}});
        const ordered_json init = call_ok(*app, "main", "get_window_init", ordered_json::object());
        const std::string active = init.value("active_conversation_id", "");
        if (conversation.empty()) conversation = active;
        EXPECT_EQ(active, conversation) << init.dump();
    }

    void restart() {
        (void)app->terminate(std::chrono::seconds(60));
        app.reset();
        start();
    }

    std::string logs() const { return testing_support::read_folder(home.app_data() / "logs"); }
    bool wait_log(const std::string& fragment, std::chrono::milliseconds limit = 240s) const {
        return testing_support::poll_until([&] { return logs().find(fragment) != std::string::npos; }, limit, 100ms);
    }

    // Sends a message whose turn runs `steps`, then writes a log line "done <tag>" once the app
    // has read everything before it (one reader, lines in order).
    void send(const std::string& tag, json steps) {
        steps.push_back({{"emit", {{"event", "log"}, {"level", "info"}, {"message", "done " + tag}}}});
        call_ok(*app, "main", "send_chat_message",
                ordered_json{{"conversationId", conversation}, {"message", "@fake " + steps.dump()}, {"provider", "claude"}});
    }
    bool wait_done(const std::string& tag) const { return wait_log("[sidecar] done " + tag + "\n"); }

    ordered_json read_slice(ordered_json args) const {
        args["conversationId"] = conversation;
        return call_ok(*app, "main", "read_slice", args, 300s);
    }
    // Through a bridge client of its own: a slice holding the big turn is far more than the
    // command line's captured output takes.
    ordered_json read_big_slice(json args) const {
        args["conversationId"] = conversation;
        auto client = app->client();
        auto answer = client.call("read_slice", args, 300s);
        EXPECT_TRUE(answer && answer->ok) << (answer ? answer->frame.substr(0, 300) : answer.error());
        if (!answer || !answer->ok) return ordered_json{{"turns", ordered_json::array()}};
        return ordered_json(std::move(answer->value));
    }
};

json answer_steps(const std::string& text) {
    return json::array({{{"open", json::object()}},
                        {{"emit", {{"event", "block"}, {"block", "b1"}, {"kind", "text"}, {"text", text}, {"final", true}}}},
                        {{"close", json::object()}}});
}

json big_steps() {
    return json::array({{{"open", json::object()}}, {{"bigText", {{"block", "b1"}, {"bytes", BIG_TEXT}}}}, {{"close", json::object()}}});
}

// A slice's turns as short texts: "you: <tag>" (the message is a step list ending in "done
// <tag>"), "<status>: <text of its blocks>" (a long text as its length, its first bytes and its
// last 40), "note: <reason>".
std::vector<std::string> turns_of(const ordered_json& slice) {
    std::vector<std::string> out;
    for (const auto& turn : slice.at("turns")) {
        const std::string role = turn.value("role", "");
        if (role == "request") {
            const std::string text = turn.at("text").get<std::string>();
            const std::size_t at = text.find("\"done ");
            out.push_back("you: " + (at == std::string::npos ? text : text.substr(at + 6, text.find('"', at + 1) - at - 6)));
        } else if (role == "agent") {
            std::string said;
            for (const auto& block : turn.value("blocks", ordered_json::array())) {
                const std::string text = block.value("text", "");
                said += text.size() > 100 ? std::to_string(text.size()) + " bytes " + text.substr(0, 3) + "..." +
                                                text.substr(text.size() - 40)
                                          : text;
            }
            out.push_back(turn.value("status", "?") + ": " + said);
        } else {
            out.push_back("note: " + turn.value("reason", ""));
        }
    }
    return out;
}

// The slice of the whole chat but the big turn's text: the later turns read apart from it.
void expect_later_exchanges(const Chat& chat) {
    EXPECT_EQ(turns_of(chat.read_slice({{"limit", 6}})),
              (std::vector<std::string>{"you: later 1", "complete: later answer 1", "you: later 2",
                                        "complete: later answer 2", "you: later 3", "complete: later answer 3"}));
}

TEST(OversizeLinesKeychain, ABlockPastTheRecordCapIsCutItsTurnClosesAndLaterExchangesSurviveARestart) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    Chat chat;
    chat.send("hello", answer_steps("first answer"));
    ASSERT_TRUE(chat.wait_done("hello")) << chat.logs();
    testing_support::reset_peak(chat.app->pid());
    const std::uint64_t before = testing_support::status_bytes(chat.app->pid(), "VmHWM:");
    chat.send("big", big_steps());
    ASSERT_TRUE(chat.wait_done("big")) << chat.logs().substr(0, 20000);
    // What one line of 268.5 MB costs the app at its peak (reported, not a goal of this test),
    // and that it gives the memory back once the turn is closed.
    const std::uint64_t grown = testing_support::status_bytes(chat.app->pid(), "VmHWM:") - before;
    const std::uint64_t kept_after = testing_support::status_bytes(chat.app->pid(), "VmRSS:");
    RecordProperty("app_peak_growth_bytes", std::to_string(grown));
    std::cerr << "the app's resident peak grew by " << grown << " bytes over the big line; resident after: "
              << kept_after << " bytes, before: " << before << "\n";
    if (!testing_support::resident_size_counts_sanitizer_shadow && !testing_support::resident_size_counts_freed_blocks) {
        EXPECT_LT(kept_after, before + (std::uint64_t{128} << 20));
    }
    // Three ordinary exchanges one second apart; every turn reuses the block id b1.
    for (int i = 1; i <= 3; ++i) {
        std::this_thread::sleep_for(1s);
        chat.send("later " + std::to_string(i), answer_steps("later answer " + std::to_string(i)));
        ASSERT_TRUE(chat.wait_done("later " + std::to_string(i)));
    }
    const std::string logs = chat.logs();
    EXPECT_EQ(logs.find("not recorded"), std::string::npos) << logs.substr(0, 20000);
    const std::string cut_warning = "[transcript] text of block b1 in turn 4 cut to fit a transcript line of " +
                                    std::to_string(RECORD_CAP) + " bytes: ";
    const std::size_t warned = logs.find(cut_warning);
    EXPECT_NE(warned, std::string::npos) << logs.substr(0, 20000);
    std::uint64_t kept = 0;
    if (warned != std::string::npos) {
        const std::size_t at = warned + cut_warning.size();
        kept = std::stoull(logs.substr(at, logs.find(' ', at) - at));
        EXPECT_GT(kept, RECORD_CAP - 200);
        EXPECT_EQ(logs.substr(warned, logs.find('\n', warned) - warned),
                  cut_warning + std::to_string(kept) + " of its " + std::to_string(BIG_TEXT) + " bytes kept");
    }

    chat.restart();
    expect_later_exchanges(chat);
    // The big turn is closed, its text cut to what a line holds and marked.
    const std::string marker = CUT_MARK + std::to_string(BIG_TEXT - kept) + " bytes]";
    EXPECT_EQ(turns_of(chat.read_big_slice({{"before", 5}, {"limit", 4}})),
              (std::vector<std::string>{"you: hello", "complete: first answer", "you: big",
                                        "complete: " + std::to_string(kept + marker.size()) + " bytes xxx..." +
                                            std::string(40 - marker.size(), 'x') + marker}));
    // Its diagnostic says what was cut.
    const ordered_json diagnostics = call_ok(*chat.app, "main", "read_diagnostics", ordered_json{{"conversationId", chat.conversation}, {"from", 1}, {"to", 20}});
    ASSERT_EQ(diagnostics.at("malformed").size(), 1u) << diagnostics.dump();
    const auto& bad = diagnostics.at("malformed")[0];
    EXPECT_EQ(bad.at("seq"), 4);
    EXPECT_EQ(bad.at("event"), "block");
    EXPECT_EQ(bad.at("message"), "text of block b1 cut to fit a transcript line of " + std::to_string(RECORD_CAP) +
                                     " bytes: " + std::to_string(kept) + " of its " + std::to_string(BIG_TEXT) +
                                     " bytes kept; here is the start of what was left out");
    // The chat goes on.
    chat.send("after", answer_steps("after answer"));
    ASSERT_TRUE(chat.wait_done("after"));
    EXPECT_EQ(turns_of(chat.read_slice({{"limit", 2}})),
              (std::vector<std::string>{"you: after", "complete: after answer"}));
}

TEST(OversizeLinesKeychain, LaterTurnsSentWhileTheBigLineIsReadKeepTheirOwnAnswers) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    Chat chat;
    chat.send("hello", answer_steps("first answer"));
    ASSERT_TRUE(chat.wait_done("hello")) << chat.logs();
    chat.send("big", big_steps());
    // The later messages go while the app is still reading the big line; their turns reuse b1.
    for (int i = 1; i <= 3; ++i) {
        std::this_thread::sleep_for(1s);
        chat.send("later " + std::to_string(i), answer_steps("later answer " + std::to_string(i)));
    }
    for (const char* tag : {"big", "later 1", "later 2", "later 3"}) ASSERT_TRUE(chat.wait_done(tag)) << tag;
    EXPECT_EQ(chat.logs().find("not recorded"), std::string::npos) << chat.logs().substr(0, 20000);

    chat.restart();
    const std::vector<std::string> turns = turns_of(chat.read_big_slice({{"limit", 40}}));
    // Every later answer is in a turn of its own after its request, never in the big turn.
    std::vector<std::string> agent_answers;
    for (const std::string& turn : turns) {
        if (turn.find("later answer") != std::string::npos) agent_answers.push_back(turn);
    }
    EXPECT_EQ(agent_answers, (std::vector<std::string>{"complete: later answer 1", "complete: later answer 2",
                                                       "complete: later answer 3"}))
        << ::testing::PrintToString(turns);
    for (int i = 1; i <= 3; ++i) {
        const auto asked = std::find(turns.begin(), turns.end(), "you: later " + std::to_string(i));
        const auto answered = std::find(turns.begin(), turns.end(), "complete: later answer " + std::to_string(i));
        ASSERT_NE(asked, turns.end()) << ::testing::PrintToString(turns);
        EXPECT_LT(asked, answered) << ::testing::PrintToString(turns);
    }
}

TEST(OversizeLinesKeychain, AStdoutLineOfGigabytesWithoutALineFeedIsDroppedWithinTheCapAndTheChatGoesOn) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    Chat chat;
    chat.send("hello", answer_steps("first answer"));
    ASSERT_TRUE(chat.wait_done("hello")) << chat.logs();
    const pid_t app = chat.app->pid();
    testing_support::reset_peak(app);
    const std::uint64_t before = testing_support::status_bytes(app, "VmHWM:");

    // 3 × 512 MiB with no line feed, 4 s apart; then the line ends and the turn goes on.
    constexpr std::uint64_t PART = std::uint64_t{512} << 20;
    json steps = json::array({{{"open", json::object()}},
                              {{"unendedLine", {{"bytes", PART}}}},
                              {{"sleep", 4000}},
                              {{"unendedLine", {{"bytes", PART}}}},
                              {{"sleep", 4000}},
                              {{"unendedLine", {{"bytes", PART}}}},
                              {{"raw", ""}}});
    for (const auto& step : answer_steps("after the flood")) {
        if (!step.contains("open")) steps.push_back(step);
    }
    chat.send("flood", steps);
    ASSERT_TRUE(chat.wait_done("flood")) << chat.logs().substr(0, 20000);
    const std::uint64_t grown = testing_support::status_bytes(app, "VmHWM:") - before;
    RecordProperty("app_peak_growth_bytes", std::to_string(grown));
    std::cerr << "the app's resident peak grew by " << grown << " bytes over the flood\n";
    if (!testing_support::resident_size_counts_sanitizer_shadow && !testing_support::resident_size_counts_freed_blocks) {
        EXPECT_LT(grown, OUTPUT_CAP + OUTPUT_CAP / 4 + (std::uint64_t{64} << 20));
    }
    EXPECT_NE(chat.logs().find("[sidecar] an output line of " + std::to_string(3 * PART) + " bytes is longer than " +
                               std::to_string(OUTPUT_CAP) + " bytes; dropped\n"),
              std::string::npos)
        << chat.logs().substr(0, 20000);
    EXPECT_EQ(turns_of(chat.read_slice({{"limit", 2}})),
              (std::vector<std::string>{"you: flood", "complete: after the flood"}));

    // The chat goes on, also after a restart.
    chat.send("next", answer_steps("next answer"));
    ASSERT_TRUE(chat.wait_done("next"));
    chat.restart();
    EXPECT_EQ(turns_of(chat.read_slice({{"limit", 4}})),
              (std::vector<std::string>{"you: flood", "complete: after the flood", "you: next", "complete: next answer"}));
}

}  // namespace oversize_lines_keychain_test
}  // namespace
