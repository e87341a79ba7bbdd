// The close and quit guard through the built app: two bridge clients of a window, one reporting
// working chats and pressing the close button or the quit item, the other answering the question
// as the user would; the chats are stopped by the app's own stop (no sidecar runs).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/dialog_questions.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace close_guard_e2e_test {

using namespace std::chrono_literals;
using nlohmann::json;
using bridge::Client;
using testing_support::AppProcess;
using testing_support::TempHome;

json ok_call(Client& client, const std::string& command, const json& args = json::object()) {
    auto answer = client.call(command, args, 20s);
    EXPECT_TRUE(answer) << command << ": " << (answer ? "" : answer.error());
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->ok) << command << ": " << answer->value.dump();
    return answer->value;
}

bool window_open(Client& client, const std::string& label) {
    auto dump = client.dump_windows(20s);
    EXPECT_TRUE(dump && dump->ok);
    if (!dump) return false;
    for (const json& record : dump->value)
        if (record["label"] == label) return true;
    return false;
}

void answer(Client& client, const json& question, const json& value) {
    const json frame = {{"key", client.key()}, {"dialog", question["dialog"]}, {"answer", value}};
    ASSERT_TRUE(client.send_raw(frame.dump() + "\n"));
}

json expected_options(const char* title, const char* message, const char* confirm) {
    return {{"level", "warning"},
            {"title", title},
            {"body", std::string("A chat is still working. ") + message},
            {"buttons", {confirm, "Cancel"}}};
}

// The window record `label` of the windows dump (null when there is none).
json window_record(Client& client, const std::string& label) {
    auto dump = client.dump_windows(20s);
    EXPECT_TRUE(dump && dump->ok);
    if (!dump) return nullptr;
    for (const json& record : dump->value)
        if (record["label"] == label) return record;
    return nullptr;
}

std::string log_text(const TempHome& home) {
    return testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs");
}

class CloseGuardE2e : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::record_current_account(home, "guarded");
        app = std::make_unique<AppProcess>(home);
        caller = std::make_unique<Client>(app->client("main"));
        user = std::make_unique<Client>(app->client("main"));
        // A second window keeps the app running when "main" goes.
        other_label = ok_call(*caller, "create_window").get<std::string>();
        other = std::make_unique<Client>(app->client(other_label));
    }

    TempHome home;
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<Client> caller, user, other;
    std::string other_label;
};

TEST_F(CloseGuardE2e, ACloseWithWorkingChatsAsksThenStopsThemInOrderAndCloses) {
    EXPECT_TRUE(ok_call(*caller, "set_working_chats", {{"conversationIds", {"c1", "c2"}}}).is_null());
    const json close_options = expected_options(
        "Close this window?", "Closing this window will stop the current response.", "Stop and Close");

    auto pressed = caller->close_window(20s);
    ASSERT_TRUE(pressed && pressed->ok) << (pressed ? pressed->value.dump() : pressed.error());
    json question = testing_support::next_dialog_question(*user);
    EXPECT_EQ(question["kind"], "message");
    EXPECT_EQ(question["options"], close_options);
    EXPECT_TRUE(window_open(*other, "main"));

    // Cancel: the window stays, and the next press asks again.
    answer(*user, question, "Cancel");
    pressed = caller->close_window(20s);
    ASSERT_TRUE(pressed && pressed->ok);
    question = testing_support::next_dialog_question(*user);
    EXPECT_EQ(question["options"], close_options);
    EXPECT_TRUE(window_open(*other, "main"));

    answer(*user, question, "Stop and Close");
    ASSERT_TRUE(testing_support::poll_until([&] { return !window_open(*other, "main"); }));
    // The app's stop knows neither conversation: each failure is logged in the order of the list,
    // and the close goes on.
    std::string logs;
    ASSERT_TRUE(testing_support::poll_until([&] {
        logs = log_text(home);
        return logs.find("conversation c2 before the close") != std::string::npos;
    }));
    const auto first = logs.find("could not stop the chat in conversation c1 before the close: Conversation c1 no longer exists");
    const auto second = logs.find("could not stop the chat in conversation c2 before the close: Conversation c2 no longer exists");
    ASSERT_NE(first, std::string::npos) << logs;
    ASSERT_NE(second, std::string::npos) << logs;
    EXPECT_LT(first, second);
    EXPECT_TRUE(window_open(*other, other_label));
}

TEST_F(CloseGuardE2e, ACloseWithoutWorkingChatsIsImmediate) {
    ok_call(*other, "set_working_chats", {{"conversationIds", {"c1"}}});
    ok_call(*other, "set_working_chats", {{"conversationIds", json::array()}});
    auto pressed = other->close_window(20s);
    ASSERT_TRUE(pressed && pressed->ok);
    EXPECT_TRUE(testing_support::poll_until([&] { return !window_open(*caller, other_label); }));
    EXPECT_EQ(log_text(home).find("could not stop the chat"), std::string::npos);
}

// The question is about the working chat: its window asks it, though "main" has the focus.
TEST_F(CloseGuardE2e, QuitWithAWorkingChatInAnotherWindowAsksAndExitsWithZero) {
    ok_call(*other, "set_working_chats", {{"conversationIds", {"c1"}}});
    auto focused = caller->focus_window(20s);
    ASSERT_TRUE(focused && focused->ok);
    auto picked = caller->pick_menu_item("quit", 20s);
    ASSERT_TRUE(picked && picked->ok) << (picked ? picked->value.dump() : picked.error());
    const json question = testing_support::next_dialog_question(*other);
    EXPECT_EQ(question["kind"], "message");
    EXPECT_EQ(question["options"],
              expected_options("Quit Tolvane?", "Quitting will stop the current response.", "Stop and Quit"));
    answer(*other, question, "Stop and Quit");
    const auto status = app->wait_for_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the app still runs";
    EXPECT_EQ(status->code, 0) << status->text();
    EXPECT_EQ(log_text(home).find("could not stop the chat"), std::string::npos);
}

// With "main" closed, the quit question goes to the window whose chat is working, though it is not
// focused (Settings has the focus, or the working window is minimised), and that window comes to
// the front to ask it.
TEST_F(CloseGuardE2e, WithMainClosedQuitAsksTheWindowWhoseChatIsWorking) {
    ok_call(*other, "set_working_chats", {{"conversationIds", {"c1"}}});
    ok_call(*other, "open_settings");
    Client settings = app->client("settings");
    Client other_user = app->client(other_label);
    auto closed = caller->close_window(20s);  // no chat works in "main": it closes at once
    ASSERT_TRUE(closed && closed->ok);
    ASSERT_TRUE(testing_support::poll_until([&] { return !window_open(*other, "main"); }));
    const json quit_options =
        expected_options("Quit Tolvane?", "Quitting will stop the current response.", "Stop and Quit");

    for (const std::string how : {"settings focused", "working window minimised"}) {
        SCOPED_TRACE(how);
        auto moved = how == "settings focused" ? settings.focus_window(20s) : other->minimize_window(20s);
        ASSERT_TRUE(moved && moved->ok);
        EXPECT_FALSE(window_record(settings, other_label).value("focused", true));
        auto picked = settings.pick_menu_item("quit", 20s);
        ASSERT_TRUE(picked && picked->ok) << (picked ? picked->value.dump() : picked.error());
        const json question = testing_support::next_dialog_question(other_user);
        ASSERT_FALSE(question.is_null()) << log_text(home);
        EXPECT_EQ(question["options"], quit_options);
        const json record = window_record(settings, other_label);
        EXPECT_TRUE(record.value("focused", false)) << record.dump();
        EXPECT_FALSE(record.value("minimized", true)) << record.dump();
        if (how == "settings focused") {
            answer(other_user, question, "Cancel");
            EXPECT_TRUE(app->running());
        } else {
            answer(other_user, question, "Stop and Quit");
        }
    }
    const auto status = app->wait_for_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the app still runs";
    EXPECT_EQ(status->code, 0) << status->text();
    EXPECT_EQ(log_text(home).find("system dialog bridge unavailable"), std::string::npos) << log_text(home);
}

}  // namespace close_guard_e2e_test
}  // namespace
