// The core's own crash-report client: it parses the DSN, keeps the process-wide scope (tags, user,
// the last breadcrumbs), turns events and transactions into envelopes and hands them to a
// background sender with a bounded queue. The transport is an interface: the real one POSTs
// envelopes over HTTP, tests record them.
//
// Thread-safety: every member of `Client` may be called from any thread; the scope and the queue
// each have their own lock, never held together. `bound_client`/`bind_client` are safe on any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "platform/stack.h"

namespace observability {

// "http(s)://<public key>@<host>[:port]/<project id>".
struct Dsn {
    std::string text;  // as configured
    std::string scheme;
    std::string public_key;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string project_id;

    // "<scheme>://<host>[:port]/api/<project id>/envelope/"
    std::string envelope_url() const;
    // The value of the X-Sentry-Auth header.
    std::string auth_header() const;
};

// An empty text is no DSN (reports disabled); anything else that does not parse fails with
// "invalid value for DSN".
tolvane::Result<std::optional<Dsn>> parse_dsn(std::string_view text);

enum class Level { debug, info, warning, error, fatal };
std::string_view level_name(Level level);

struct User {
    std::optional<std::string> id;
    std::optional<std::string> email;
};

struct Breadcrumb {
    std::string category{};
    std::string message{};
    Level level = Level::info;
    std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
};

struct ExceptionInfo {
    std::string type;
    std::string value;
};

// What a caller reports. The client adds the id, the time, the release and environment, the
// scope (tags, user, breadcrumbs) and the contexts.
struct Event {
    Level level = Level::error;
    std::optional<std::string> message{};
    std::optional<ExceptionInfo> exception{};
    std::vector<std::string> fingerprint{};
    // On top of the scope's tags (an event tag wins).
    std::map<std::string, std::string> tags{};
    // An object of extra values.
    nlohmann::json extras = nlohmann::json::object();
};

// A span of a transaction (the root span included).
struct Span {
    std::string trace_id;        // 32 hex digits
    std::string span_id;         // 16 hex digits
    std::string parent_span_id;  // empty for a root without a parent
    std::string op;
    std::string description;
    std::string status;  // "ok", "internal_error", or empty when never set
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    nlohmann::json data = nlohmann::json::object();
};

struct Transaction {
    std::string name;
    Span root;
    std::vector<Span> spans;  // finished children
};

// One envelope item: its type ("event" or "transaction") and payload.
struct Envelope {
    std::string event_id;
    std::string type;
    nlohmann::json payload;
    // The reporting thread's return addresses, innermost first, for an event that carries no stack
    // of its own. The sender resolves them into the payload's `threads` (`attach_stack`) before
    // the transport sees the envelope, so the report's caller never waits for the symbol reader.
    std::vector<std::uintptr_t> stack{};
};

// The event's `threads`: one entry, the current thread, `crashed` when `fatal`, with its frames
// oldest first as the service wants them. The frames of this client and its reporting helpers
// (functions under `observability::`) at the inner end are left out; each function name and
// file name goes through `sidecar_exit::redact_for_report` (no home folder, no account name). No
// entry when nothing is left.
std::optional<nlohmann::json> threads_of(const std::vector<platform::StackFrame>& innermost_first, bool fatal);

// Resolves `envelope.stack`, when there is one, into `payload["threads"]` and empties it. A fatal
// event's frames carry function names only (no file or line), so a dying process sends in time.
void attach_stack(Envelope& envelope);

// The wire form: the envelope header line (event_id, dsn when there is one, sent_at), the item
// header line ({"type","length"}) and the payload line. Text that is not valid UTF-8 is repaired
// (U+FFFD) rather than refused: a report about a bad path must still go out.
std::string serialize(const Envelope& envelope, const std::optional<Dsn>& dsn,
                      std::chrono::system_clock::time_point sent_at);

// Sends envelopes; called on the client's sender thread only. Failures stay inside.
class Transport {
public:
    virtual ~Transport() = default;
    virtual void send(const Envelope& envelope) = 0;
};

// POSTs each envelope to the DSN's envelope address with the X-Sentry-Auth header.
std::unique_ptr<Transport> http_transport(Dsn dsn);

struct Options {
    std::optional<Dsn> dsn{};
    std::string release{};
    std::string environment{};
    double sample_rate = 1.0;
    double traces_sample_rate = 0.1;
    std::size_t max_breadcrumbs = 100;
    // An event gets the stack of the thread that reports it.
    bool attach_stacktrace = false;
    // Envelopes waiting to be sent; the oldest is dropped to make room.
    std::size_t queue_capacity = 64;
    // How long closing waits for queued envelopes.
    std::chrono::milliseconds shutdown_timeout{2000};
    // Added to every payload ("os", "device").
    nlohmann::json contexts = nlohmann::json::object();
};

class Client {
public:
    Client(Options options, std::unique_ptr<Transport> transport);
    ~Client();  // closes
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Options& options() const;

    void set_tag(const std::string& key, const std::string& value);
    std::map<std::string, std::string> tags() const;
    // Absent clears the user.
    void set_user(std::optional<User> user);
    std::optional<User> user() const;
    void add_breadcrumb(Breadcrumb breadcrumb);

    // Queues the event; answers its id, or "" when it was sampled out or the client is closed.
    std::string capture(const Event& event);
    void capture_transaction(const Transaction& transaction);

    // Waits until everything queued has been handed to the transport, at most `limit`; answers
    // whether it was.
    bool flush(std::chrono::milliseconds limit);
    // Stops the sender, waiting at most the shutdown time for queued envelopes; later captures
    // are dropped. A send still hanging then is abandoned (its thread ends on its own).
    void close();

    struct State;

private:
    bool enqueue(Envelope envelope);
    std::shared_ptr<State> state_;
};

// The process-wide client that reports go to; null while crash reports are disabled.
std::shared_ptr<Client> bound_client();
// Binds a client (null unbinds); answers the one bound before.
std::shared_ptr<Client> bind_client(std::shared_ptr<Client> client);

// 32 lower-case hex digits (a random UUID without hyphens).
std::string new_event_id();
// 16 lower-case hex digits.
std::string new_span_id();
// "2024-05-01T12:00:00.123456Z"
std::string rfc3339(std::chrono::system_clock::time_point when);
// A draw in [0, 1) against `rate`: true when the item is kept.
bool sample(double rate);

}  // namespace observability
