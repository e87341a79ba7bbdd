// Command calls as the framework hands them to the core, events to windows, per-call channels,
// URL-scheme handlers and dialogs.
//
// A call carries its name, a JSON object of arguments or raw bytes, the request headers, the
// calling window's label, the origin of the calling page, and a responder that answers exactly
// once from any thread. Calls are delivered on the main thread. The access check comes first
// (platform/access.h): a call it refuses is answered "Command <name> not allowed by ACL". Then a
// plugin command ("plugin:<plugin>|<command>") goes to its plugin (platform/plugins.h) and every
// other call to the one command handler; a call nobody handles is answered "Command <name> not
// found".
// Thread-safety: responders, channels, `emit`, `emit_to`, scheme responders and dialog callbacks
// may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_table.h"
#include "ground/result.h"

namespace platform {

using Json = nlohmann::json;
// A command's answer: keys stay in the order the handler wrote them (a `Json` converts, its keys
// then in byte order), so an answer reaches the UI as its record is laid out.
using Answer = nlohmann::ordered_json;
using Headers = std::map<std::string, std::string>;
using Bytes = std::vector<std::uint8_t>;

// The app's own origin; the access rules judge calls by the origin a client reports.
inline constexpr const char* APP_ORIGIN = "tolvane://localhost";

struct Call;

// Answers one call once. Copies share the answer: the first answer wins, later ones are ignored.
// A call whose every responder copy is dropped unanswered is answered with an error ("command
// <name> ended without an answer" once `deliver_call` has seen it), so a caller never waits for
// ever. `Deliver` runs on the answering thread; what it throws is logged.
class Responder {
public:
    using Deliver = std::function<void(bool ok, const Answer& value)>;
    // Takes a successful answer whose value is already compact JSON text (see `ok_json`).
    using DeliverJson = std::function<void(std::shared_ptr<const std::string> json)>;
    Responder() = default;
    explicit Responder(Deliver deliver);
    // A caller that can send a value's text as it is (the bridge) gives `deliver_json` too.
    Responder(Deliver deliver, DeliverJson deliver_json);
    void ok(const Answer& value) const;
    void err(const Answer& value) const;  // a text for every command but one
    // A successful answer already written as compact JSON text (a large listing written while it
    // was walked): handed on as it is, never held as a value too. A responder without
    // `deliver_json` reads the text back (no depth limit) and answers the value; text that does
    // not read answers an error ("the answer could not be read as JSON: ...").
    void ok_json(std::string json) const;
    bool answered() const;

private:
    friend void deliver_call(Call call);  // names the command for the unanswered error
    struct State;
    std::shared_ptr<State> state_;
};

// Where a channel's messages go (the calling client).
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    virtual void channel_message(std::uint32_t channel, const Json& message) = 0;
};

// A per-call channel. Messages reach only the calling page, in the order sent; after the caller
// is gone, `send` answers false.
class Channel {
public:
    Channel() = default;
    Channel(std::weak_ptr<ChannelSink> sink, std::uint32_t id) : sink_(std::move(sink)), id_(id) {}
    bool send(const Json& message) const;
    std::uint32_t id() const { return id_; }

private:
    std::weak_ptr<ChannelSink> sink_;
    std::uint32_t id_ = 0;
};

struct Call {
    std::string name;
    // Either JSON arguments (an object) or raw bytes.
    std::optional<Json> args;
    std::optional<Bytes> body;
    Headers headers;
    std::string window;
    std::string origin = APP_ORIGIN;
    std::weak_ptr<ChannelSink> channels;
    Responder responder;
    // The access-table entries that granted a plugin command (set by the access check; empty
    // for the app's own commands, which need no grant from its own pages).
    std::vector<config::CommandEntry> access;

    bool has_raw_body() const { return body.has_value(); }
    // A channel from its reference value ("__CHANNEL__:N"); any other value fails with
    // "invalid channel value `<value>`, expected a string in the `__CHANNEL__:ID` format".
    tolvane::Result<Channel> channel(const Json& reference) const;
};

// Returns whether it handled the call's name.
using CommandHandler = std::function<bool(Call&)>;
void set_command_handler(CommandHandler handler);
// Delivers a call on the main thread (posting it there when needed). In order: a window that does
// not exist answers "window <label> not found"; the access check may refuse it; then its plugin
// or the command handler runs; an unhandled name answers "Command <name> not found".
void deliver_call(Call call);

// Events to the UI: to every window, or to one.
class EventSink {
public:
    virtual ~EventSink() = default;
    // `window` is absent for an event to every window.
    virtual void deliver(const std::optional<std::string>& window, std::string_view event,
                         const Json& payload) = 0;
};
void add_event_sink(std::shared_ptr<EventSink> sink);
void remove_event_sink(const std::shared_ptr<EventSink>& sink);
void emit(std::string_view event, const Json& payload);
void emit_to(const std::string& window, std::string_view event, const Json& payload);

// Asynchronous URL-scheme handlers: the handler gets the request and a responder, and answers once
// from any thread. The handler runs on the thread that calls `fetch`. A request for an
// unregistered scheme answers 404, a handler that throws 500, and one whose every responder copy
// is dropped unanswered 500 as well (a web view never waits for ever).
struct SchemeRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    Bytes body;
    std::string window;
};
struct SchemeResponse {
    int status = 200;
    Headers headers;
    Bytes body;
};
class SchemeResponder {
public:
    using Deliver = std::function<void(SchemeResponse)>;
    SchemeResponder() = default;
    explicit SchemeResponder(Deliver deliver);
    void respond(SchemeResponse response) const;  // the first answer wins

private:
    struct State;
    std::shared_ptr<State> state_;
};
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;
void register_scheme(const std::string& scheme, SchemeHandler handler);
void fetch(SchemeRequest request, SchemeResponder responder);

// Native dialogs, shown by the window host when windows are shown and it draws that kind
// (platform/host.h `shows_dialog`), else answered by a client attached to the window (or
// cancelled when none answers).
// `kind` is the dialog's kind ("pick_folder", "pick_file", "pick_files", "message", "ask",
// "confirm"); the answer is the client's value, or absent when cancelled. `done` runs exactly
// once, on the thread that answers or cancels. Destroying a window cancels its open dialogs.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    // Returns false when no client can answer for that window.
    virtual bool ask(const std::string& window, std::uint64_t id, const std::string& kind,
                     const Json& options) = 0;
};
void set_dialog_host(std::shared_ptr<DialogHost> host);
void ask_dialog(const std::string& window, const std::string& kind, const Json& options,
                std::function<void(std::optional<Json>)> done);
// The host delivers an answer (absent: cancelled). Unknown ids are ignored.
void answer_dialog(std::uint64_t id, std::optional<Json> answer);
// Cancels every open dialog of a window (its client went away).
void cancel_dialogs(const std::string& window);

}  // namespace platform
