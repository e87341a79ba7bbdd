// The close guard: the conversations with a running response per window (as each window's page
// reports them), and the question asked before such a window closes or the app quits. Confirming a
// close stops the window's working chats one after another, then destroys the window; confirming
// a quit exits with code 0; refusing a close drops a pending account switch.
//
// Dialogs are questions to the bridge clients of a window (`platform::ask_dialog`, kind
// "message"): the close question goes to the window being closed, the quit question to the window
// whose chat is working (the focused one among them first), brought to the front when it is not
// focused (a minimised window would ask unseen); with no working window open, to the focused
// workspace window, "main", the focused window or any open window. A dialog no client answers
// (none attached, or the client went away) counts as a refusal and is logged as the warning "could
// not ask to confirm the close: system dialog bridge unavailable". The answer arrives through a
// callback, so the main thread never waits for it.
//
// Thread-safety: the working-chats record has one lock, held only for one operation and never with
// another lock; its functions may be called from any thread. `on_close_requested`, `request_quit`,
// `ask` and the commands run on the main thread; `confirm_later` and `stop_chats_and_close` may be
// called from any thread and do their work in pool tasks. The hooks may be set from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "platform/windows.h"

namespace tolvane {
class Commands;
}

namespace close_guard {

// The process-wide record: window label -> the ids of its conversations with a running response,
// in the order the page sent them. An entry's list is never empty.
struct WorkingChats {
    // Replaces window `label`'s list; an empty list removes the label's entry.
    static tolvane::Hook<void(const std::string& label, const std::vector<std::string>& conversation_ids)> set;
    // A copy of the label's list; empty when it has no entry.
    static std::vector<std::string> in_window(const std::string& label);
    // The number of windows with at least one working chat.
    static std::size_t window_count();
};

// The two questions.
struct Question {
    std::string title;
    std::string message;
    std::string confirm_label;
};
// "Close this window?", "Closing this window will stop the current response.", "Stop and Close".
const Question& close_question();
// "Quit Tolvane?", "Quitting will stop the current response.", "Stop and Quit".
const Question& quit_question();
// "A chat is still working." + " " + `message`: the dialog's body.
std::string dialog_body(const std::string& message);

// Called with every close request. A window without working chats closes as the platform does it;
// otherwise the close is prevented and the close question is scheduled (`confirm_later` to that
// window): yes starts `stop_chats_and_close`, no calls `account_switch::close_refused`.
extern tolvane::Hook<void(platform::WindowEvent& request)> on_close_requested;

// The menu's quit: with no working chat anywhere, `platform::exit(0)` at once; otherwise the quit
// question (to the working window, brought to the front; see above), yes exits with code 0 (no
// chat is stopped), no changes nothing.
void request_quit();

// Schedules `question` to window `window` and returns at once: a pool task posts one job to the
// main thread, which calls `ask`; `action` runs on the main thread with the answer. When the post
// fails, the warning "could not ask to confirm the close: dispatch to main thread failed: <error>"
// is logged and nothing else happens.
void confirm_later(std::string window, Question question, std::function<void(bool confirmed)> action);

// Asks window `window`'s clients (main thread): a warning-level message dialog with the title, the
// body of `dialog_body` and the buttons [confirm label, "Cancel"]. `answered` gets true only for
// the confirm label; every other answer gives false, and no answer (the dialog cancelled) gives
// false after the "system dialog bridge unavailable" warning. `answered` runs on the main thread.
void ask(const std::string& window, const Question& question, std::function<void(bool confirmed)> answered);

// In a pool task: reads window `label`'s list now, stops each chat in order with `stop_chat`
// (a failure logged as the warning "could not stop the chat in conversation <id> before the
// close: <error>", the next goes on), then destroys the window (a failure to hand the destroy to
// the main loop logged as "could not close the window after confirmation: <error>"). The window's
// entry is left for the shell's destroy handling.
void stop_chats_and_close(const std::string& label);

// One chat's stop, awaited before the next starts.
// Default: `stop_turn::stop_turn`.
extern tolvane::Hook<tolvane::Status(const std::string& label, const std::string& conversation_id)> stop_chat;

// Registers `set_working_chats` (argument `conversationIds`: the calling window's list; null).
void register_commands(tolvane::Commands& commands);

}  // namespace close_guard
