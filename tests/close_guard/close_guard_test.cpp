// The close guard in process: real window records on a running loop, questions answered by a
// scripted client of the dialog host, a recording stop, and the account switch's record.
#include "close_guard/close_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dialog/scripted_dialog_host.h"
#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "commands/commands.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "platform/loop.h"
#include "platform/windows.h"
#include "support/command_call.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace close_guard_test {

using dialog_testing::AskedQuestion;
using dialog_testing::Reply;
using testing_support::HookOverride;
using testing_support::LoopThread;
using testing_support::poll_until;

// "settings" is left out on purpose: SetUp opens it as a window but gives it no record in
// app->windows. TearDown walks this same list to empty the working chats, so a test that gives
// another label chats has to clear them itself.
const std::vector<std::string> LABELS = {"main", "window-b", "window-c", "window-d", "window-e", "window-f"};

// Builds the options JSON a question must carry, to be compared as a whole. The body is a fixed
// first sentence plus `message`, so the quit wording gives "A chat is still working. Quitting will
// stop the current response." The confirm button comes first and "Cancel" second; swapping them
// would fail the comparison.
nlohmann::json question_options(const char* title, const char* message, const char* confirm) {
    return {{"level", "warning"},
            {"title", title},
            {"body", std::string("A chat is still working. ") + message},
            {"buttons", {confirm, "Cancel"}}};
}

// Compares the whole message and the exact level, so a longer line that merely contains the text
// does not count.
bool logged(const testing_support::LogCapture& logs, const std::string& message, logging::Level level) {
    const auto lines = logs.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& line) { return line.message == message && line.level == level; });
}

// An app whose workspace windows "main" to "window-f" are registered and open, plus "settings";
// the window-event hook hands close requests to the guard and clears a destroyed window's chats,
// as the shell does. Stops are recorded; those listed in `failing_stops` fail.
class CloseGuard : public ::testing::Test {
protected:
    // Both hooks are replaced as soon as the fixture is built, before SetUp starts a loop, so the
    // guard reaches these lambdas instead of the real stop and save.
    CloseGuard()
        : stops_(close_guard::stop_chat,
                 [this](const std::string& label, const std::string& id) -> tolvane::Status {
                     // The test thread reads `stopped` through stops() while the guard may be
                     // calling this hook on another thread.
                     std::lock_guard<std::mutex> lock(mutex);
                     // The call is recorded before the failure is decided, so a stop that fails
                     // still shows up in stops() at its place in the order.
                     stopped.push_back(label + "/" + id);
                     if (failing_stops.count(id)) return tolvane::fail("Conversation " + id + " no longer exists");
                     return {};
                 }),
          saves_(persistence::save_windows, [this] { ++saves; }) {}

    // State, commands and event hook are all in place before the loop is started at the end, so
    // the first window event already finds its hook.
    void SetUp() override {
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        {
            // The inner block gives the windows lock back before the rest of the setup. Indexing
            // with a new label inserts a default record for it.
            auto windows = app->windows.lock();
            for (const auto& label : LABELS) (*windows)[label];
        }
        close_guard::register_commands(commands);
        // The destroyed branch is what empties a closed window's list; the tests that look at
        // in_window after a close depend on it.
        platform::set_window_event_hook([](platform::WindowEvent& event) {
            if (event.kind() == platform::WindowEventKind::close_requested) close_guard::on_close_requested(event);
            if (event.kind() == platform::WindowEventKind::destroyed) close_guard::WorkingChats::set(event.label(), {});
        });
        std::vector<platform::WindowConfig> configs;
        for (const auto& label : LABELS) configs.push_back(LoopThread::window_config(label));
        configs.push_back(LoopThread::window_config("settings"));
        loop = std::make_unique<LoopThread>(configs);
        ASSERT_TRUE(loop->ready());
    }
    // The loop goes first, so that it no longer delivers events when the hook is removed. The
    // working chats and accounts::SWITCH outlive the fixture object, and what is left in them
    // would show up in the next test.
    void TearDown() override {
        loop.reset();
        platform::set_window_event_hook(nullptr);
        for (const auto& label : LABELS) close_guard::WorkingChats::set(label, {});
        accounts::SWITCH.with([](accounts::Switch& s) { s = {}; });
        tolvane::managed::clear();
    }

    // A host whose clients answer each window's question from `replies` (held when absent).
    std::shared_ptr<dialog_testing::ScriptedDialogHost> host_with_clients(std::set<std::string> clients) {
        return std::make_shared<dialog_testing::ScriptedDialogHost>(
            std::move(clients), [this](const AskedQuestion& q) {
                // `replies` is looked up when a question arrives, not when the host is built, so a
                // test may change an answer between two questions. The lock covers that change.
                std::lock_guard<std::mutex> lock(mutex);
                auto found = replies.find(q.window);
                return found == replies.end() ? Reply::hold() : found->second;
            });
    }
    // Returns a copy made under the lock, so the caller can compare it while the hook goes on
    // recording.
    std::vector<std::string> stops() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }
    static bool switching() {
        return accounts::SWITCH.with([](accounts::Switch& s) { return s.switching; });
    }

    testing_support::TempHome home;
    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
    std::unique_ptr<LoopThread> loop;
    std::mutex mutex;
    // Guarded by `mutex`. Entries have the form "window-b/c1", in the order the stops were called.
    std::vector<std::string> stopped;
    std::set<std::string> failing_stops;
    // Guarded by `mutex` once questions can arrive. A window without an entry leaves its question
    // open, and the test can then answer it by id.
    std::map<std::string, Reply> replies;
    // Atomic because the save hook raises it without taking `mutex` and a test reads it from its
    // own thread.
    std::atomic<int> saves{0};

private:
    // The lambdas in these two overrides use `mutex`, `stopped`, `failing_stops` and `saves`.
    // Declared last, the overrides are built after those members and destroyed before them.
    HookOverride<tolvane::Status(const std::string&, const std::string&)> stops_;
    HookOverride<void()> saves_;
};

// Each set replaces the window's whole list, and an empty list removes the window from the count:
// "main" and "window-b" make 2, and emptying "main" leaves 1. The calls name no window, and their
// chats land under "main".
TEST_F(CloseGuard, SetWorkingChatsKeepsOneNonEmptyListPerWindow) {
    auto set = testing_support::call_command(commands, "set_working_chats", {{"conversationIds", {"c1", "c2"}}});
    ASSERT_TRUE(set.ok) << set.value;
    EXPECT_TRUE(set.value.is_null());
    EXPECT_EQ(close_guard::WorkingChats::in_window("main"), (std::vector<std::string>{"c1", "c2"}));
    close_guard::WorkingChats::set("window-b", {"x"});
    EXPECT_EQ(close_guard::WorkingChats::window_count(), 2u);

    ASSERT_TRUE(testing_support::call_command(commands, "set_working_chats", {{"conversationIds", {"c2"}}}).ok);
    EXPECT_EQ(close_guard::WorkingChats::in_window("main"), (std::vector<std::string>{"c2"}));
    ASSERT_TRUE(
        testing_support::call_command(commands, "set_working_chats", {{"conversationIds", nlohmann::json::array()}}).ok);
    EXPECT_TRUE(close_guard::WorkingChats::in_window("main").empty());
    EXPECT_EQ(close_guard::WorkingChats::window_count(), 1u);
    EXPECT_TRUE(close_guard::WorkingChats::in_window("settings").empty());

    // Neither refused call may touch the stored lists, so the count is still 1 at the end. For the
    // wrong kind only the start of the message is compared, as the reader supplies the rest.
    auto missing = testing_support::call_command(commands, "set_working_chats");
    EXPECT_EQ(missing.value, "command set_working_chats missing required key conversationIds");
    auto wrong = testing_support::call_command(commands, "set_working_chats", {{"conversationIds", "c1"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value.get<std::string>().rfind("invalid args `conversationIds` for command `set_working_chats`", 0), 0u)
        << wrong.value;
    EXPECT_EQ(close_guard::WorkingChats::window_count(), 1u);
}

// "window-b" had a chat and lost it again, while "settings" never had one. Both must close on the
// request alone, which shows that the guard goes by the present list and not by an earlier one.
TEST_F(CloseGuard, AWindowWithoutWorkingChatsClosesWithoutAQuestion) {
    auto host = host_with_clients({"main", "window-b"});
    dialog_testing::DialogHostScope scope(host);
    close_guard::WorkingChats::set("window-b", {"c1"});
    close_guard::WorkingChats::set("window-b", {});
    platform::request_close("window-b");
    platform::request_close("settings");
    ASSERT_TRUE(poll_until([] { return !platform::window_exists("window-b") && !platform::window_exists("settings"); }));
    // Running an empty task on the loop gives work queued there time to finish before the check
    // that nothing was asked.
    loop->post_and_wait([] {});
    EXPECT_TRUE(host->asked().empty());
    EXPECT_TRUE(stops().empty());
}

// The answer has to equal the button text exactly: "Stop and Close" closes, while "stop and close"
// is refused just like "Cancel". A cancelled dialog and a window without a client also leave the
// window open, and these two log the bridge warning as well.
TEST_F(CloseGuard, TheCloseQuestionAndEachAnswer) {
    struct Case {
        const char* window;
        bool has_client;
        Reply reply;
        bool closes;
        bool bridge_warning;
    };
    const Case cases[] = {
        {"window-b", true, Reply::answer("Stop and Close"), true, false},
        {"window-c", true, Reply::answer("Cancel"), false, false},
        {"window-d", true, Reply::answer("stop and close"), false, false},
        {"window-e", true, Reply::cancel(), false, true},
        {"window-f", false, Reply::hold(), false, true},
    };
    // No question has been asked yet, so `replies` can be filled here without the lock.
    std::set<std::string> clients;
    for (const Case& c : cases) {
        if (c.has_client) clients.insert(c.window);
        replies[c.window] = c.reply;
    }
    auto host = host_with_clients(clients);
    dialog_testing::DialogHostScope scope(host);
    // The failure sits in the middle of c1, c2, c3: c3 must still be stopped and the window must
    // still close.
    failing_stops = {"c2"};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        // A new capture for each case, so the warning from "window-e" cannot satisfy the check for
        // "window-f".
        testing_support::LogCapture logs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped.clear();
        }
        // Saves add up over the cases, so a refusal is measured as one more than this starting
        // value.
        const int saves_before = saves;
        // The switch is marked as running beforehand, which makes the outcome visible: a refused
        // close resets the flag, a confirmed one leaves it set.
        accounts::SWITCH.with([](accounts::Switch& s) { s = {true, std::nullopt}; });
        close_guard::WorkingChats::set(c.window, {"c1", "c2", "c3"});
        // The host keeps the questions of earlier cases, so the wait is for one more than it has
        // now.
        const std::size_t asked_before = host->asked().size();
        platform::request_close(c.window);
        ASSERT_TRUE(host->wait_for(asked_before + 1));
        const AskedQuestion question = host->asked().back();
        EXPECT_EQ(question.window, c.window);
        EXPECT_EQ(question.kind, "message");
        EXPECT_EQ(question.options, question_options("Close this window?",
                                                     "Closing this window will stop the current response.",
                                                     "Stop and Close"));
        if (c.closes) {
            ASSERT_TRUE(poll_until([&] { return !platform::window_exists(c.window); }));
            const std::string w = c.window;
            EXPECT_EQ(stops(), (std::vector<std::string>{w + "/c1", w + "/c2", w + "/c3"}));
            EXPECT_TRUE(logged(logs, "could not stop the chat in conversation c2 before the close: Conversation c2 no longer exists",
                               logging::Level::warn));
            EXPECT_TRUE(switching()) << "a confirmed close leaves the switch to the shell";
            EXPECT_TRUE(close_guard::WorkingChats::in_window(c.window).empty());
        } else {
            // The cleared flag is the sign that the refusal is being handled. The empty task then
            // lets the loop finish before the saves and the window are checked.
            ASSERT_TRUE(poll_until([] { return !switching(); }));
            loop->post_and_wait([] {});
            EXPECT_TRUE(platform::window_exists(c.window));
            EXPECT_TRUE(stops().empty());
            EXPECT_EQ(saves, saves_before + 1) << "close_refused saves the window list";
            EXPECT_EQ(close_guard::WorkingChats::in_window(c.window), (std::vector<std::string>{"c1", "c2", "c3"}));
        }
        // Checked in both outcomes, so the three windows that got a plain answer must show no
        // warning.
        EXPECT_EQ(logged(logs, "could not ask to confirm the close: system dialog bridge unavailable",
                         logging::Level::warn),
                  c.bridge_warning);
    }
}

// `replies` stays empty, so each question is held open while the list changes. "window-b" is asked
// about c1 and c2 but has no chats at the answer: nothing is stopped and it still closes.
// "window-c" stops c9 and then c1, the new list in its own order, and not c2.
TEST_F(CloseGuard, AConfirmedCloseStopsTheChatsListedWhenTheUserAnswers) {
    auto host = host_with_clients({"window-b", "window-c"});
    dialog_testing::DialogHostScope scope(host);
    const struct {
        const char* window;
        std::vector<std::string> at_answer;
        std::vector<std::string> expected_stops;
    } cases[] = {{"window-b", {}, {}}, {"window-c", {"c9", "c1"}, {"window-c/c9", "window-c/c1"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped.clear();
        }
        close_guard::WorkingChats::set(c.window, {"c1", "c2"});
        const std::size_t asked_before = host->asked().size();
        platform::request_close(c.window);
        ASSERT_TRUE(host->wait_for(asked_before + 1));
        close_guard::WorkingChats::set(c.window, c.at_answer);
        // Stands in for the user's click, addressed to the newest question by its id.
        platform::answer_dialog(host->asked().back().id, nlohmann::json("Stop and Close"));
        ASSERT_TRUE(poll_until([&] { return !platform::window_exists(c.window); }));
        EXPECT_EQ(stops(), c.expected_stops);
    }
}

// No reply is scripted, so the first question is still open when the second request arrives. The
// requests are not merged into one question, and the window stays until an answer comes.
TEST_F(CloseGuard, EveryCloseRequestAsksItsOwnQuestion) {
    auto host = host_with_clients({"window-b"});
    dialog_testing::DialogHostScope scope(host);
    close_guard::WorkingChats::set("window-b", {"c1"});
    platform::request_close("window-b");
    platform::request_close("window-b");
    ASSERT_TRUE(host->wait_for(2));
    loop->post_and_wait([] {});
    EXPECT_TRUE(platform::window_exists("window-b"));
    EXPECT_EQ(host->asked().size(), 2u);
}

// "main" has a client, so a question would have been recorded if the guard had asked one.
TEST_F(CloseGuard, QuitWithoutWorkingChatsExitsAtOnce) {
    auto host = host_with_clients({"main"});
    dialog_testing::DialogHostScope scope(host);
    loop->post_and_wait([] { close_guard::request_quit(); });
    EXPECT_EQ(loop->wait_for_exit(), 0);
    EXPECT_TRUE(host->asked().empty());
}

// The quit question goes to a window whose chat is working, whichever window has the focus (the
// focused one when it is working itself), and that window comes to the front to ask it: a
// minimised window would ask unseen. Cancelling changes nothing; confirming exits with code 0.
TEST_F(CloseGuard, QuitAsksTheWorkingWindowAndExitsOnlyWhenConfirmed) {
    // "settings" has no client here, though it has the focus in the third round.
    auto host = host_with_clients({"main", "window-b", "window-c", "window-e"});
    dialog_testing::DialogHostScope scope(host);
    const nlohmann::json quit_options =
        question_options("Quit Tolvane?", "Quitting will stop the current response.", "Stop and Quit");
    // Takes the lock because the loop is running and the host may be reading `replies` at the same
    // time.
    const auto reply = [&](const std::string& window, Reply answer) {
        std::lock_guard<std::mutex> lock(mutex);
        replies[window] = std::move(answer);
    };
    // A window whose focus cannot be told counts as not focused.
    const auto focused = [](const std::string& label) {
        const auto is = platform::is_focused(label);
        return is && *is;
    };
    close_guard::WorkingChats::set("window-c", {"c1"});
    reply("window-c", Reply::answer("Cancel"));
    reply("window-e", Reply::answer("Cancel"));

    // The focus goes to a window without working chats, so picking the focused window would give
    // the wrong answer here.
    ASSERT_TRUE(platform::focus("window-b"));
    loop->post_and_wait([] { close_guard::request_quit(); });
    ASSERT_TRUE(host->wait_for(1));
    EXPECT_EQ(host->asked()[0].window, "window-c");
    EXPECT_EQ(host->asked()[0].options, quit_options);
    EXPECT_TRUE(focused("window-c"));

    // Two windows work: the focused one of them asks.
    close_guard::WorkingChats::set("window-e", {"c2"});
    ASSERT_TRUE(platform::focus("window-e"));
    loop->post_and_wait([] { close_guard::request_quit(); });
    ASSERT_TRUE(host->wait_for(2));
    EXPECT_EQ(host->asked()[1].window, "window-e");
    // A Cancel wrongly taken as consent would end the loop a moment later. The pause and the empty
    // task leave time for that, and the zero timeout then only looks whether an exit code exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop->post_and_wait([] {});
    EXPECT_FALSE(loop->wait_for_exit(std::chrono::milliseconds(0)).has_value());

    // "main" closed, the working window minimised, Settings focused: the working window asks.
    close_guard::WorkingChats::set("window-e", {});
    // Destroyed from the loop's own thread, and waited for, so "main" is gone before the next quit
    // request.
    loop->post_and_wait([] { platform::destroy("main"); });
    ASSERT_TRUE(platform::minimize("window-c"));
    ASSERT_TRUE(platform::focus("settings"));
    loop->post_and_wait([] { close_guard::request_quit(); });
    ASSERT_TRUE(host->wait_for(3));
    EXPECT_EQ(host->asked()[2].window, "window-c");
    const auto shown = platform::window("window-c");
    ASSERT_TRUE(shown.has_value());
    EXPECT_FALSE(shown->minimized);
    EXPECT_TRUE(shown->focused);

    // "window-c" has answered "Cancel" so far. Replacing its reply makes the fourth question the
    // first one to be confirmed.
    reply("window-c", Reply::answer("Stop and Quit"));
    loop->post_and_wait([] { close_guard::request_quit(); });
    ASSERT_TRUE(host->wait_for(4));
    EXPECT_EQ(host->asked()[3].window, "window-c");
    EXPECT_EQ(loop->wait_for_exit(), 0);
    EXPECT_TRUE(stops().empty()) << "quitting stops no chat one by one";
}

// A plain TEST without the fixture, since the fixture would start a loop. It therefore brings its
// own stop hook.
TEST(CloseGuardWithoutLoop, NothingIsAskedOrDestroyedWhenTheMainLoopIsNotRunning) {
    ASSERT_FALSE(platform::loop_running());
    std::vector<std::string> stopped;
    std::mutex mutex;
    HookOverride<tolvane::Status(const std::string&, const std::string&)> stops(
        close_guard::stop_chat, [&](const std::string& label, const std::string& id) -> tolvane::Status {
            std::lock_guard<std::mutex> lock(mutex);
            stopped.push_back(label + "/" + id);
            return {};
        });
    testing_support::LogCapture logs;
    std::atomic<bool> acted{false};
    // When the question cannot be put on the main thread, the callback is not called at all,
    // neither with true nor with false. Only the log tells of the failure.
    close_guard::confirm_later("main", close_guard::close_question(), [&](bool) { acted = true; });
    ASSERT_TRUE(poll_until([&] {
        return logs.contains("could not ask to confirm the close: dispatch to main thread failed: "
                             "the main loop is not running");
    }));

    // "window-z" was never opened. Its chats are stopped in list order all the same, and only the
    // close that follows fails for want of a loop. The log line is awaited first, so the stops are
    // over when `stopped` is compared.
    close_guard::WorkingChats::set("window-z", {"c1", "c2"});
    close_guard::stop_chats_and_close("window-z");
    ASSERT_TRUE(poll_until([&] {
        return logs.contains("could not close the window after confirmation: the main loop is not running");
    }));
    EXPECT_EQ(stopped, (std::vector<std::string>{"window-z/c1", "window-z/c2"}));
    EXPECT_FALSE(acted);
    // There is no TearDown here and "window-z" is not in LABELS, so the shared list is emptied by
    // hand.
    close_guard::WorkingChats::set("window-z", {});
}

}  // namespace close_guard_test
}  // namespace
