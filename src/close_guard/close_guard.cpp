// The close guard: the working-chats record, the close and quit questions and the confirmed close.
#include "close_guard/close_guard.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "account_switch/account_switch.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "platform/loop.h"
#include "stop_turn/stop_turn.h"
#include "tasks/tasks.h"
#include "workspace_windows/workspace_windows.h"

namespace close_guard {
namespace {
// Asks before a window close or an app quit would cut off a chat that is still working. The
// set_working_chats command keeps a record, shared under one mutex, of the working conversations
// of each window. A close request or a quit reads that record and goes ahead at once when it is
// empty for that window, or for the whole app. Otherwise the question travels from confirm_later
// through a task to ask on the main thread, and the answer comes back there as a bool. A confirmed
// close stops the chats before it destroys the window.
constexpr std::string_view GUARD_TARGET = "tolvane_desktop_lib::close_guard";
constexpr std::string_view CANCEL_LABEL = "Cancel";

struct WorkingChatsRecord {
    std::mutex mutex;
    // Window label to its working conversation ids. No entry holds an empty list, which lets
    // window_count return the map's size as the number of windows with a working chat.
    std::map<std::string, std::vector<std::string>> by_window;
};
WorkingChatsRecord& working_chats_record() {
    static WorkingChatsRecord record;
    return record;
}

bool window_is_focused(const std::string& label) {
    // A failed focus query counts as not focused, so the search for a window moves on instead of
    // stopping.
    const tolvane::Result<bool> focused = platform::is_focused(label);
    return focused && *focused;
}

// The window whose clients hear the quit question, among the open windows: the window with a
// working chat (the focused one first, else the first in creation order), which is what the
// question is about; else the focused workspace window, "main", the focused window, any window.
// None only when no window is open.
std::optional<std::string> quit_question_window() {
    // With A, B and C open in that order and chats working in B and C, a focused C is picked; with
    // A focused instead, B is, as the first working one.
    const std::vector<std::string> open = platform::window_labels();
    std::optional<std::string> working;
    for (const std::string& label : open) {
        if (WorkingChats::in_window(label).empty()) continue;
        if (window_is_focused(label)) return label;
        if (!working) working = label;
    }
    if (working) return working;
    if (auto* app = tolvane::managed::try_get<tolvane::AppState>())
        if (auto focused = tolvane::focused_workspace_window(*app)) return focused->first;
    if (platform::window_exists("main")) return std::string("main");
    for (const std::string& label : open)
        if (window_is_focused(label)) return label;
    if (!open.empty()) return open.front();
    return std::nullopt;
}

// Shows the window that asks the question: a minimised or hidden window would ask unseen.
void bring_to_front(const std::string& label) {
    if (window_is_focused(label)) return;
    // A failure here or in the focus call below is only logged: the question is still asked in
    // that window.
    if (auto restored = platform::unminimize(label); !restored)
        logging::warn(GUARD_TARGET, "could not show the window " + logging::outside_value(label) +
                                        " that asks to confirm the quit: " + logging::outside_value(restored.error()));
    if (auto focused = platform::focus(label); !focused)
        logging::warn(GUARD_TARGET, "could not show the window " + logging::outside_value(label) +
                                        " that asks to confirm the quit: " + logging::outside_value(focused.error()));
}
}  // namespace

tolvane::Hook<void(const std::string&, const std::vector<std::string>&)> WorkingChats::set{
    [](const std::string& label, const std::vector<std::string>& conversation_ids) {
        auto& record = working_chats_record();
        std::lock_guard<std::mutex> lock(record.mutex);
        // Each call replaces the window's whole list, and an empty one removes the entry; kept as
        // an empty list it would still count in window_count and make request_quit ask for
        // nothing.
        if (conversation_ids.empty())
            record.by_window.erase(label);
        else
            record.by_window[label] = conversation_ids;
    }};

std::vector<std::string> WorkingChats::in_window(const std::string& label) {
    auto& record = working_chats_record();
    std::lock_guard<std::mutex> lock(record.mutex);
    auto found = record.by_window.find(label);
    // Returns a copy, so callers can walk the ids after the lock is released while set changes the
    // record.
    return found == record.by_window.end() ? std::vector<std::string>{} : found->second;
}

std::size_t WorkingChats::window_count() {
    auto& record = working_chats_record();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.by_window.size();
}

const Question& close_question() {
    static const Question question{"Close this window?", "Closing this window will stop the current response.",
                                   "Stop and Close"};
    return question;
}

const Question& quit_question() {
    static const Question question{"Quit Tolvane?", "Quitting will stop the current response.", "Stop and Quit"};
    return question;
}

// For the quit question this gives "A chat is still working. Quitting will stop the current
// response."
std::string dialog_body(const std::string& message) { return "A chat is still working. " + message; }

tolvane::Hook<void(platform::WindowEvent&)> on_close_requested{[](platform::WindowEvent& request) {
    const std::string label = request.label();
    if (WorkingChats::in_window(label).empty()) return;
    // The close has to be refused within this handler, since the answer arrives only after it has
    // returned.
    request.prevent_close();
    confirm_later(label, close_question(), [label](bool confirmed) {
        if (confirmed)
            stop_chats_and_close(label);
        else
            account_switch::close_refused();
    });
}};

void request_quit() {
    // This counts every recorded window, while quit_question_window looks only at open ones; an
    // entry for a window no longer open still brings the question, shown in one of the fallback
    // windows.
    if (WorkingChats::window_count() == 0) {
        platform::exit(0);
        return;
    }
    const std::optional<std::string> window = quit_question_window();
    // With no window open, the question goes nowhere and counts as refused (the warning says so).
    if (window) bring_to_front(*window);
    confirm_later(window.value_or("main"), quit_question(), [](bool confirmed) {
        if (confirmed) platform::exit(0);
    });
}

void confirm_later(std::string window, Question question, std::function<void(bool)> action) {
    tasks::spawn(
        [window = std::move(window), question = std::move(question), action = std::move(action)] {
            // Work posted while no loop runs would wait for a loop that may never come.
            if (!platform::loop_running()) {
                // The action is not called on this path, so callers can't count on hearing a
                // refusal.
                logging::warn(GUARD_TARGET,
                              "could not ask to confirm the close: dispatch to main thread failed: "
                              "the main loop is not running");
                return;
            }
            tasks::post_main([window, question, action] { ask(window, question, action); });
        },
        "close guard question");
}

void ask(const std::string& window, const Question& question, std::function<void(bool)> answered) {
    // Both button labels are plain strings, so nlohmann::json keeps them as an array, while the
    // outer list of key and value pairs becomes an object.
    const nlohmann::json options = {
        {"level", "warning"},
        {"title", question.title},
        {"body", dialog_body(question.message)},
        {"buttons", {question.confirm_label, CANCEL_LABEL}},
    };
    platform::ask_dialog(
        window, "message", options,
        [confirm = question.confirm_label, answered = std::move(answered)](std::optional<nlohmann::json> answer) {
            // Only the exact text of the confirm button, such as "Stop and Close", confirms.
            // Cancel, any other text, a value that is not a string and a missing answer all leave
            // this false, and the action still hears it.
            bool confirmed = false;
            if (!answer)
                logging::warn(GUARD_TARGET, "could not ask to confirm the close: system dialog bridge unavailable");
            else
                confirmed = answer->is_string() && answer->get<std::string>() == confirm;
            // The answer arrives on the thread that gave it; the action belongs to the main thread.
            tasks::post_main([answered, confirmed] { answered(confirmed); });
        });
}

tolvane::Hook<tolvane::Status(const std::string&, const std::string&)> stop_chat{
    [](const std::string& label, const std::string& conversation_id) {
        return stop_turn::stop_turn(label, conversation_id);
    }};

void stop_chats_and_close(const std::string& label) {
    tasks::spawn(
        [label] {
            // The ids are a snapshot taken when the task runs. A chat that fails to stop is logged
            // and the loop goes on, so it does not keep the window open.
            for (const std::string& id : WorkingChats::in_window(label)) {
                if (tolvane::Status stopped = stop_chat(label, id); !stopped)
                    logging::warn(GUARD_TARGET, "could not stop the chat in conversation " + logging::outside_value(id) +
                                                    " before the close: " + logging::outside_value(stopped.error()));
            }
            // Checked after the stops, because the loop may have ended while they ran.
            if (!platform::loop_running()) {
                logging::warn(GUARD_TARGET,
                              "could not close the window after confirmation: the main loop is not running");
                return;
            }
            platform::destroy(label);
        },
        "close guard stop and close");
}

void register_commands(tolvane::Commands& commands) {
    commands.add("set_working_chats", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto ids = call.required<std::vector<std::string>>("conversationIds");
        // The list is filed under the calling window's own label, so a window reports only its own
        // chats, and must send the full list each time.
        WorkingChats::set(call.window(), ids);
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace close_guard
