// Command calls, per-call channels, events to the UI, URL-scheme handlers and dialogs.
//
// Each kind of registration has its own lock (`handler_mutex`, `sinks_mutex`, `schemes_mutex`,
// `dialogs_mutex`); none is held while outside code runs (a handler, a sink, a responder's
// delivery, a dialog's callback), and none is taken while holding another.
#include "platform/calls.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include "config/access_table.h"
#include "json/json.h"
#include "logging/logging.h"
#include "platform/access.h"
#include "platform/detail.h"
#include "platform/host.h"
#include "platform/loop.h"
#include "platform/windows.h"

namespace platform {
namespace {

// Carries requests from the UI to the code registered to serve them, and carries answers, events
// and dialogs back. A command call moves to the main thread, passes the window and access checks,
// and reaches a plugin or the handler; its answer returns through a responder. A URL request goes
// straight to its scheme's handler on the calling thread, and a dialog waits in a map under its id
// until an answer or a cancel takes it out. The registrations live in one shared state object:
// what a step needs is copied or moved out under a lock and run after unlocking.
constexpr std::string_view TARGET = "tolvane_desktop_lib::platform";
constexpr std::string_view CHANNEL_PREFIX = "__CHANNEL__:";

// An exception_ptr gives no access to its message, so the exception is thrown again to be caught
// by type. `error` must not be null; the callers pass std::current_exception() from inside a catch
// block.
void log_failure(const std::string& what, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logging::error(TARGET, what + " failed: " + e.what());
    } catch (...) {
        logging::error(TARGET, what + " failed with an unknown exception");
    }
}

// Runs outside code that must not take the caller down with it.
template <class F>
void run_guarded(const std::string& what, F&& fn) noexcept {
    try {
        // A result of `fn` is dropped. A caller that needs one writes it to a captured variable,
        // as ask_dialog does with `asked`.
        fn();
    } catch (...) {
        log_failure(what, std::current_exception());
    }
}

// A dialog still waiting for its answer. Whoever removes it from the map owns `done` and must
// finish it.
struct OpenDialog {
    std::string window;
    std::function<void(std::optional<Json>)> done;
};

struct Calls {
    std::mutex handler_mutex;
    CommandHandler handler;

    std::mutex sinks_mutex;
    // Shared ownership keeps a sink alive while deliver_event walks its copy of the list, even if
    // it is removed meanwhile; it may then still get that event.
    std::vector<std::shared_ptr<EventSink>> sinks;

    std::mutex schemes_mutex;
    // Keys are in lower case: register_scheme and fetch both pass the name through lower().
    std::map<std::string, SchemeHandler> schemes;

    std::mutex dialogs_mutex;
    std::shared_ptr<DialogHost> dialog_host;
    // Ids only grow, so the map's key order is the order of asking, which cancel_dialogs_where
    // relies on.
    std::map<std::uint64_t, OpenDialog> dialogs;
    // Raised before use, so the first id is 1. Both routes of ask_dialog draw from it under
    // `dialogs_mutex`, so their ids cannot clash.
    std::uint64_t last_dialog_id = 0;
};

// Never destroyed: detached threads may still answer calls while the process ends.
Calls& state() {
    static Calls* c = new Calls;
    return *c;
}

// Writes compact text. Bytes that are not valid UTF-8 become the replacement character; the
// default error handler would throw on them.
std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

SchemeResponse text_response(int status, const std::string& text) {
    SchemeResponse response;
    response.status = status;
    response.headers["Content-Type"] = "text/plain; charset=utf-8";
    response.body.assign(text.begin(), text.end());
    return response;
}

// Returns a copy, so the lock is free again before a sink runs and a sink may add or remove sinks
// from inside `deliver`.
std::vector<std::shared_ptr<EventSink>> current_sinks() {
    std::lock_guard<std::mutex> l(state().sinks_mutex);
    return state().sinks;
}

void deliver_event(const std::optional<std::string>& window, std::string_view event,
                   const Json& payload) {
    for (const auto& sink : current_sinks())
        run_guarded("event sink", [&] { sink->deliver(window, event, payload); });
}

// Looking up and erasing under one lock is what makes a dialog finish once: if two threads bring
// the same id, one gets the entry and the other nullopt.
std::optional<OpenDialog> take_dialog(std::uint64_t id) {
    std::lock_guard<std::mutex> l(state().dialogs_mutex);
    auto it = state().dialogs.find(id);
    if (it == state().dialogs.end()) return std::nullopt;
    OpenDialog dialog = std::move(it->second);
    state().dialogs.erase(it);
    return dialog;
}

void finish_dialog(const std::function<void(std::optional<Json>)>& done, std::optional<Json> answer) {
    if (done) run_guarded("dialog callback", [&] { done(std::move(answer)); });
}

// Cancels the open dialogs `which` selects, in the order they were asked.
template <class Which>
void cancel_dialogs_where(Which which) {
    // Gathered under the lock and finished after it, since a callback may ask another dialog,
    // which takes `dialogs_mutex` again.
    std::vector<OpenDialog> cancelled;
    {
        std::lock_guard<std::mutex> l(state().dialogs_mutex);
        auto& dialogs = state().dialogs;
        for (auto it = dialogs.begin(); it != dialogs.end();) {
            if (which(it->second)) {
                cancelled.push_back(std::move(it->second));
                // Erasing invalidates the iterator to the erased entry, so the loop goes on from
                // the one erase returns.
                it = dialogs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& dialog : cancelled) finish_dialog(dialog.done, std::nullopt);
}

// Plugin commands go to their plugins, never to the command handler.
bool run_handler(Call& call) {
    if (call.name.starts_with("plugin:")) return detail::dispatch_plugin_call(call);
    CommandHandler handler;
    {
        std::lock_guard<std::mutex> l(state().handler_mutex);
        // Works on a copy, so the handler can be replaced while it runs, even by itself.
        handler = state().handler;
    }
    return handler && handler(call);
}

// On the main thread: the window check, the access check, the plugin or the handler, and the
// answers of the framework itself.
void run_call(Call call) {
    // Tested when the call runs, not when it was queued, so a window destroyed in between is
    // caught here.
    if (!window_exists(call.window)) {
        call.responder.err("window " + call.window + " not found");
        return;
    }
    // Must stay ahead of run_handler: besides refusing, the check fills `call.access` for plugin
    // commands.
    if (auto refused = access::check(config::access_table(), call)) {
        call.responder.err(*refused);
        return;
    }
    bool handled = false;
    try {
        handled = run_handler(call);
    } catch (const std::exception& e) {
        // If the handler had already answered before it threw, this answer is ignored and the
        // first one stands.
        call.responder.err(e.what());
        return;
    } catch (...) {
        call.responder.err("command " + call.name + " failed with an unknown exception");
        return;
    }
    // A handler that returns true need not have answered yet: it may keep a copy of the responder
    // and answer later from another thread.
    if (!handled) call.responder.err("Command " + call.name + " not found");
}

}  // namespace

// ---- Responder ----

struct Responder::State {
    std::mutex m;
    // Goes from false to true once and is never reset; whoever sets it is the one that delivers.
    bool answered = false;
    Deliver deliver;
    DeliverJson deliver_json;
    std::string command;  // named by deliver_call

    ~State() {
        // Runs when the last responder copy is gone, so no other thread can reach the state and no
        // lock is needed. The error goes through `deliver` even when `deliver_json` was given.
        if (answered || !deliver) return;
        std::string text = command.empty() ? std::string("the command ended without an answer")
                                           : "command " + command + " ended without an answer";
        run_guarded("call answer", [&] { deliver(false, Answer(text)); });
    }

    void answer(bool ok, const Answer& value) {
        Deliver d;
        {
            std::lock_guard<std::mutex> l(m);
            if (answered) return;
            answered = true;
            d = std::move(deliver);
            // A moved-from std::function is left in an unspecified state, so it is emptied
            // explicitly. What the callback captured is then freed after the answer, not when the
            // last responder copy goes.
            deliver = nullptr;
            deliver_json = nullptr;
        }
        // Called after unlocking, so the callback may use this responder again, for example ask
        // `answered()`, without a deadlock.
        if (d) run_guarded("call answer", [&] { d(ok, value); });
    }

    void answer_json(std::string json) {
        Deliver d;
        DeliverJson dj;
        {
            std::lock_guard<std::mutex> l(m);
            if (answered) return;
            answered = true;
            d = std::move(deliver);
            dj = std::move(deliver_json);
            deliver = nullptr;
            deliver_json = nullptr;
        }
        if (dj) {
            run_guarded("call answer", [&] { dj(std::make_shared<const std::string>(std::move(json))); });
            return;
        }
        if (!d) return;
        // Read back without a depth limit: the reader keeps its own stack.
        auto value = json::parse_ordered(json, json::ReadOptions{.max_depth = std::numeric_limits<std::size_t>::max()});
        // Gives the text's memory up before delivery, so that a large answer is not held as text
        // and as a value at once.
        json.clear();
        json.shrink_to_fit();
        if (value) {
            run_guarded("call answer", [&] { d(true, *value); });
        } else {
            // `answered` is already set, so this error is the call's one answer, although the
            // handler reported success.
            run_guarded("call answer", [&] {
                d(false, Answer("the answer could not be read as JSON: " + value.error().text()));
            });
        }
    }
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

Responder::Responder(Deliver deliver, DeliverJson deliver_json) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
    state_->deliver_json = std::move(deliver_json);
}

void Responder::ok_json(std::string json) const {
    if (state_) state_->answer_json(std::move(json));
}

void Responder::ok(const Answer& value) const {
    if (state_) state_->answer(true, value);
}

void Responder::err(const Answer& value) const {
    if (state_) state_->answer(false, value);
}

// True once an answer has been accepted, which can be shortly before its delivery has finished. A
// default-made responder has no state and answers false.
bool Responder::answered() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> l(state_->m);
    return state_->answered;
}

// ---- Channels ----

bool Channel::send(const Json& message) const {
    // The strong reference keeps the sink alive until channel_message returns. False covers both a
    // sink that is gone and one that throws.
    auto sink = sink_.lock();
    if (!sink) return false;
    try {
        sink->channel_message(id_, message);
        return true;
    } catch (...) {
        log_failure("channel message", std::current_exception());
        return false;
    }
}

tolvane::Result<Channel> Call::channel(const Json& reference) const {
    if (reference.is_string()) {
        const auto& text = reference.get_ref<const std::string&>();
        if (text.starts_with(CHANNEL_PREFIX)) {
            const char* first = text.data() + CHANNEL_PREFIX.size();
            const char* last = text.data() + text.size();
            std::uint32_t id = 0;
            auto [end, ec] = std::from_chars(first, last, id);
            // The digits must fill the rest of the text. "__CHANNEL__:42" gives id 42;
            // "__CHANNEL__:42x" stops at the x, so `end` is not `last`; "__CHANNEL__:4294967296"
            // is out of range for 32 bits; all but the first fall through to the error.
            if (first != last && ec == std::errc() && end == last) return Channel(channels, id);
        }
    }
    std::string shown = reference.is_string() ? reference.get<std::string>() : json_text(reference);
    return tolvane::fail("invalid channel value `" + shown +
                         "`, expected a string in the `__CHANNEL__:ID` format");
}

// ---- Calls ----

void set_command_handler(CommandHandler handler) {
    std::lock_guard<std::mutex> l(state().handler_mutex);
    state().handler = std::move(handler);
}

void deliver_call(Call call) {
    // The name is stored before the call is queued, so a queued job that is destroyed without
    // running still yields an error naming its command. A name already set is kept.
    if (auto& s = call.responder.state_) {
        std::lock_guard<std::mutex> l(s->m);
        if (s->command.empty()) s->command = call.name;
    }
    // On the main thread the call runs at once, so its answer can arrive before deliver_call
    // returns.
    if (on_main_thread()) {
        run_call(std::move(call));
        return;
    }
    post([call = std::move(call)]() mutable { run_call(std::move(call)); });
}

// ---- Events ----

void add_event_sink(std::shared_ptr<EventSink> sink) {
    if (!sink) return;
    std::lock_guard<std::mutex> l(state().sinks_mutex);
    auto& sinks = state().sinks;
    // Sinks are compared by pointer, so adding one twice still delivers each event to it once.
    if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) sinks.push_back(std::move(sink));
}

void remove_event_sink(const std::shared_ptr<EventSink>& sink) {
    std::lock_guard<std::mutex> l(state().sinks_mutex);
    auto& sinks = state().sinks;
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

void emit(std::string_view event, const Json& payload) { deliver_event(std::nullopt, event, payload); }

void emit_to(const std::string& window, std::string_view event, const Json& payload) {
    if (!window_exists(window)) return;
    deliver_event(window, event, payload);
}

// ---- URL schemes ----

struct SchemeResponder::State {
    std::mutex m;
    bool answered = false;
    Deliver deliver;

    ~State() {
        // As with a call's responder, the last copy is gone here, so the fields are read without
        // the lock.
        if (answered || !deliver) return;
        run_guarded("scheme answer", [&] {
            deliver(text_response(500, "the URL-scheme handler ended without an answer"));
        });
    }
};

SchemeResponder::SchemeResponder(Deliver deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

void SchemeResponder::respond(SchemeResponse response) const {
    if (!state_) return;
    Deliver d;
    {
        std::lock_guard<std::mutex> l(state_->m);
        if (state_->answered) return;
        state_->answered = true;
        d = std::move(state_->deliver);
        state_->deliver = nullptr;
    }
    if (d) run_guarded("scheme answer", [&] { d(std::move(response)); });
}

void register_scheme(const std::string& scheme, SchemeHandler handler) {
    std::lock_guard<std::mutex> l(state().schemes_mutex);
    // An empty handler unregisters the scheme.
    if (handler)
        state().schemes[lower(scheme)] = std::move(handler);
    else
        state().schemes.erase(lower(scheme));
}

void fetch(SchemeRequest request, SchemeResponder responder) {
    auto end = request.url.find("://");
    std::string scheme = end == std::string::npos ? std::string() : lower(request.url.substr(0, end));
    SchemeHandler handler;
    if (!scheme.empty()) {
        std::lock_guard<std::mutex> l(state().schemes_mutex);
        auto it = state().schemes.find(scheme);
        if (it != state().schemes.end()) handler = it->second;
    }
    if (!handler) {
        responder.respond(text_response(404, "no handler for " + request.url));
        return;
    }
    try {
        // The responder is passed as a copy, so the catch blocks can still answer. The request is
        // moved away and must not be read after this line.
        handler(std::move(request), responder);
    } catch (const std::exception& e) {
        logging::error(TARGET, std::string("URL-scheme handler failed: ") + e.what());
        responder.respond(text_response(500, e.what()));
    } catch (...) {
        logging::error(TARGET, "URL-scheme handler failed with an unknown exception");
        responder.respond(text_response(500, "the URL-scheme handler failed"));
    }
}

// ---- Dialogs ----

void set_dialog_host(std::shared_ptr<DialogHost> host) {
    std::lock_guard<std::mutex> l(state().dialogs_mutex);
    state().dialog_host = std::move(host);
}

// Either route stores the dialog before anyone is asked, so that even an immediate answer finds
// its id in the map.
void ask_dialog(const std::string& window, const std::string& kind, const Json& options,
                std::function<void(std::optional<Json>)> done) {
    // Shown windows show the dialogs their host draws; the rest go to the bridge's clients.
    if (host::Host* shown = detail::host(); shown && shown->shows_dialog(kind)) {
        std::uint64_t shown_id;
        {
            std::lock_guard<std::mutex> l(state().dialogs_mutex);
            shown_id = ++state().last_dialog_id;
            state().dialogs[shown_id] = OpenDialog{window, std::move(done)};
        }
        // The options are turned into text now, because the job may run after the caller's
        // `options` is gone.
        post([window, shown_id, kind, text = json_text(options)] {
            if (host::Host* h = detail::host()) h->show_dialog(window, shown_id, kind, text);
        });
        return;
    }
    std::uint64_t id;
    std::shared_ptr<DialogHost> host;
    {
        std::lock_guard<std::mutex> l(state().dialogs_mutex);
        host = state().dialog_host;
        id = ++state().last_dialog_id;
        // `done` is moved only when there is a host; without one it must stay intact for the
        // cancel below.
        if (host) state().dialogs[id] = OpenDialog{window, std::move(done)};
    }
    if (!host) {
        finish_dialog(done, std::nullopt);
        return;
    }
    // Stays false when `ask` throws, so a failing host counts as one that cannot answer and the
    // dialog is cancelled.
    bool asked = false;
    run_guarded("dialog host", [&] { asked = host->ask(window, id, kind, options); });
    // The host may already have answered (another thread) by the time it returns.
    if (!asked)
        if (auto dialog = take_dialog(id)) finish_dialog(dialog->done, std::nullopt);
}

void answer_dialog(std::uint64_t id, std::optional<Json> answer) {
    // A second answer, or one that comes after a cancel, finds no entry and does nothing.
    if (auto dialog = take_dialog(id)) finish_dialog(dialog->done, std::move(answer));
}

void cancel_dialogs(const std::string& window) {
    cancel_dialogs_where([&](const OpenDialog& d) { return d.window == window; });
}

namespace detail {
// The id counter is not reset, so a late answer meant for a dialog of the ended loop cannot hit a
// dialog of the next one.
void reset_calls() {
    // A finished loop leaves no dialog waiting; the registrations stay for the next loop.
    cancel_dialogs_where([](const OpenDialog&) { return true; });
}
}  // namespace detail

}  // namespace platform
