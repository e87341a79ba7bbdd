// The crash-report client: DSN, scope, payloads, envelopes and the background sender.
#include "observability/crash_client.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "ground/utf8.h"
#include "http/http.h"
#include "json/json.h"
#include "logging/logging.h"
#include "sidecar_exit/sidecar_exit.h"

namespace observability {
namespace {

// Reports are built on the calling thread and sent by one background thread per client. The
// capture methods copy the scope into a JSON payload and enqueue it; the sender takes envelopes in
// order, names the frames of their stacks and hands them to the transport with no lock held.
// Client and thread share the State, where one mutex guards the scope and another the queue with
// its flags. close refuses new reports, lets the queue drain, then stops the thread, all against
// one deadline. The bound client is process-wide and has its own mutex.
constexpr std::string_view LOG_TARGET = "tolvane_desktop_lib::observability";

// An empty text fails, so the DSN parser needs no separate test for a missing key, port or
// project. The unsigned char matters: the ctype functions are undefined for negative values.
bool all_of(std::string_view s, int (*pred)(int)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](unsigned char c) { return pred(c) != 0; });
}

bool host_char(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; }

// Repairs every text of a value into valid UTF-8, so the writer never refuses a report.
void repair_texts(nlohmann::json& v) {
    if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        if (!utf8::valid(s)) s = utf8::lossy(s);
    } else if (v.is_object()) {
        // Keys of a JSON object cannot be changed in place, so the object is rebuilt. If two keys
        // become equal after repair, the one visited later wins.
        nlohmann::json repaired = nlohmann::json::object();
        for (auto& [k, child] : v.items()) {
            repair_texts(child);
            repaired[utf8::valid(k) ? k : utf8::lossy(k)] = std::move(child);
        }
        v = std::move(repaired);
    } else if (v.is_array()) {
        for (auto& child : v) repair_texts(child);
    }
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first, so byte 0xa7 becomes "a7".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

nlohmann::json user_json(const User& user) {
    nlohmann::json u = nlohmann::json::object();
    // Unset fields are left out, not sent as null.
    if (user.id) u["id"] = *user.id;
    if (user.email) u["email"] = *user.email;
    return u;
}

nlohmann::json span_json(const Span& s) {
    nlohmann::json j = {{"trace_id", s.trace_id},
                        {"span_id", s.span_id},
                        {"op", s.op},
                        {"start_timestamp", rfc3339(s.start)},
                        {"timestamp", rfc3339(s.end)},
                        {"data", s.data}};
    // A span without a parent, description or status omits the field, so the receiver never sees
    // an empty id.
    if (!s.parent_span_id.empty()) j["parent_span_id"] = s.parent_span_id;
    if (!s.description.empty()) j["description"] = s.description;
    if (!s.status.empty()) j["status"] = s.status;
    return j;
}

// One request per envelope and no retry: a failure is logged at debug level and the report is
// gone.
class HttpTransport final : public Transport {
public:
    explicit HttpTransport(Dsn dsn) : dsn_(std::move(dsn)) {}
    void send(const Envelope& envelope) override {
        http::Request req;
        req.method = "POST";
        req.url = dsn_.envelope_url();
        req.headers = {{"Content-Type", "application/x-sentry-envelope"},
                       {"X-Sentry-Auth", dsn_.auth_header()}};
        // The sending time is taken here, so it can be later than the event's own timestamp by the
        // time spent in the queue.
        req.body = serialize(envelope, dsn_, std::chrono::system_clock::now());
        req.total_timeout = std::chrono::seconds(15);
        req.stall_timeout = std::chrono::seconds(10);
        req.max_body_bytes = 64 * 1024;
        auto r = http::request(req);
        if (!r)
            logging::debug(LOG_TARGET, "crash report not sent: " + r.error());
        else if (r->status < 200 || r->status >= 300)
            logging::debug(LOG_TARGET, "crash report refused with status " + std::to_string(r->status));
    }

private:
    Dsn dsn_;
};

// Goes by the function name, so a frame whose name could not be found does not count as the
// client's own.
bool is_own_frame(const platform::StackFrame& frame) { return frame.function.starts_with("observability::"); }

nlohmann::json frame_json(const platform::StackFrame& frame) {
    std::ostringstream address;
    address << "0x" << std::hex << frame.address;
    nlohmann::json j = {{"instruction_addr", address.str()}};
    // Names and paths can hold personal data such as a home directory, so both pass through the
    // redaction before they enter the payload.
    if (!frame.function.empty()) j["function"] = sidecar_exit::redact_for_report(frame.function);
    if (!frame.file.empty()) j["filename"] = sidecar_exit::redact_for_report(frame.file);
    if (frame.line > 0) j["lineno"] = frame.line;
    return j;
}

// Guards the pointer alone; calls on the client use the client's own locks.
std::mutex bound_mutex;
std::shared_ptr<Client> bound;

}  // namespace

// ---- DSN ----

std::string Dsn::envelope_url() const {
    std::string url = scheme + "://" + host;
    // The port appears only when the DSN named one, which leaves the scheme's default in force
    // otherwise. Project 42 gives the path /api/42/envelope/.
    if (port) url += ":" + std::to_string(*port);
    return url + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
    // The version is joined to its neighbours by literal concatenation, so the macro must expand
    // to a string literal.
    return "Sentry sentry_version=7, sentry_client=tolvane-core/" TOLVANE_VERSION ", sentry_key=" +
           public_key;
}

// Three outcomes: an empty text succeeds with no DSN, a malformed one is an error, and anything
// else yields the parsed parts beside the original text.
tolvane::Result<std::optional<Dsn>> parse_dsn(std::string_view text) {
    if (text.empty()) return std::optional<Dsn>();
    const auto invalid = [] { return tolvane::fail("invalid value for DSN"); };
    Dsn dsn;
    dsn.text = std::string(text);
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return invalid();
    dsn.scheme = std::string(text.substr(0, sep));
    if (dsn.scheme != "http" && dsn.scheme != "https") return invalid();
    std::string_view rest = text.substr(sep + 3);

    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return invalid();
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash + 1);

    // The last @ separates user part and host. An @ left in the key is then refused by the
    // alphanumeric test.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return invalid();
    std::string_view userinfo = authority.substr(0, at);
    std::string_view hostport = authority.substr(at + 1);
    // A legacy "<key>:<secret>" user part: only the key is used.
    dsn.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
    if (!all_of(dsn.public_key, std::isalnum)) return invalid();

    // Without a colon the position is npos, and the cut below takes the whole text as the host.
    const auto colon = hostport.find(':');
    std::string_view host = hostport.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](unsigned char c) { return host_char(c); }))
        return invalid();
    dsn.host = std::string(host);
    if (colon != std::string_view::npos) {
        std::string_view port = hostport.substr(colon + 1);
        // Five digits at most keep stoi from overflowing. 99999 passes here and fails the range
        // test below, as does 0.
        if (!all_of(port, std::isdigit) || port.size() > 5) return invalid();
        const int value = std::stoi(std::string(port));
        if (value < 1 || value > 65535) return invalid();
        dsn.port = static_cast<std::uint16_t>(value);
    }

    // One closing slash is tolerated, so "42/" gives project 42. A longer path such as "a/42"
    // fails the digit test.
    if (path.ends_with('/')) path.remove_suffix(1);
    if (!all_of(path, std::isdigit)) return invalid();
    dsn.project_id = std::string(path);
    return std::optional<Dsn>(std::move(dsn));
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
        case Level::fatal: return "fatal";
    }
    // Reached only by a value outside the enumerators, for example one made by a cast.
    return "error";
}

// ---- envelopes ----

std::string serialize(const Envelope& envelope, const std::optional<Dsn>& dsn,
                      std::chrono::system_clock::time_point sent_at) {
    nlohmann::json header = {{"event_id", envelope.event_id}, {"sent_at", rfc3339(sent_at)}};
    if (dsn) header["dsn"] = dsn->text;
    repair_texts(header);
    // The repair works on a copy, which leaves the caller's envelope as it was.
    nlohmann::json payload = envelope.payload;
    repair_texts(payload);
    const std::string body = json::compact(payload);
    // The length counts the bytes of the repaired, written body. It must be taken from the very
    // text appended below, because the receiver uses it to find where the item ends.
    const nlohmann::json item = {{"type", envelope.type}, {"length", body.size()}};
    return json::compact(header) + "\n" + json::compact(item) + "\n" + body + "\n";
}

std::unique_ptr<Transport> http_transport(Dsn dsn) { return std::make_unique<HttpTransport>(std::move(dsn)); }

// ---- stacks ----

std::optional<nlohmann::json> threads_of(const std::vector<platform::StackFrame>& innermost_first, bool fatal) {
    // Skips the client's own frames at the inner end only; own frames further out stay. A stack
    // with nothing else yields no threads entry.
    auto first_other = std::find_if_not(innermost_first.begin(), innermost_first.end(), is_own_frame);
    if (first_other == innermost_first.end()) return std::nullopt;
    nlohmann::json frames = nlohmann::json::array();
    // The report format wants the outermost frame first, so this walks backwards and stops after
    // first_other: own, own, f, main becomes main, f.
    for (auto it = innermost_first.rbegin(); it != std::make_reverse_iterator(first_other); ++it)
        frames.push_back(frame_json(*it));
    nlohmann::json thread = {{"current", true}, {"crashed", fatal}, {"stacktrace", {{"frames", std::move(frames)}}}};
    return nlohmann::json{{"values", nlohmann::json::array({std::move(thread)})}};
}

void attach_stack(Envelope& envelope) {
    // Transactions carry no stack and leave here, as do events captured with stack traces switched
    // off.
    if (envelope.stack.empty()) return;
    const bool fatal = envelope.payload.value("level", "") == level_name(Level::fatal);
    // A dying process has the shutdown time to send its report: its frames are named from the
    // symbol table alone, which is quick, without the line tables, which may not be.
    const auto detail = fatal ? platform::FrameDetail::names : platform::FrameDetail::lines;
    if (auto threads = threads_of(platform::frames_of(envelope.stack, detail), fatal))
        envelope.payload["threads"] = std::move(*threads);
    // Once resolved, the raw stack is no longer needed; clearing it also makes a second call do
    // nothing.
    envelope.stack.clear();
}

// ---- client ----

struct Client::State {
    // Options and transport are set before the thread starts and not replaced afterwards, so they
    // are read without a lock.
    Options options;
    std::unique_ptr<Transport> transport;

    mutable std::mutex scope_mutex;  // guards the scope: tags, user, breadcrumbs
    std::map<std::string, std::string> tags;
    std::optional<User> user;
    std::deque<Breadcrumb> breadcrumbs;

    std::mutex queue_mutex;  // guards the queue and the sender's flags
    std::condition_variable queue_cv;
    std::deque<Envelope> queue;
    // Marks an envelope that has left the queue but is still being sent. Without it, flush would
    // report success while the last send was running.
    bool in_flight = false;
    // The flags act in order: closed refuses new envelopes while the sender works on, stopping
    // tells the sender to leave, and sender_done tells close that the thread can be joined.
    bool stopping = false;
    bool closed = false;
    bool sender_done = false;
    std::thread sender;
};

namespace {

void send_queued(const std::shared_ptr<Client::State>& s) {
    std::unique_lock lock(s->queue_mutex);
    for (;;) {
        s->queue_cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
        // Stopping wins over a filled queue, so envelopes still waiting at the deadline are
        // dropped.
        if (s->stopping) break;
        Envelope next = std::move(s->queue.front());
        s->queue.pop_front();
        // Set under the same lock as the pop, so no waiter can see an empty queue and an idle
        // sender in between.
        s->in_flight = true;
        // Naming frames and sending can be slow; with the lock released, threads that report
        // meanwhile do not wait for them.
        lock.unlock();
        try {
            attach_stack(next);
        } catch (...) {
            next.stack.clear();  // the report goes out without its stack
        }
        try {
            s->transport->send(next);
        } catch (const std::exception& e) {
            logging::debug(LOG_TARGET, std::string("crash report transport failed: ") + e.what());
        } catch (...) {
            logging::debug(LOG_TARGET, "crash report transport failed");
        }
        lock.lock();
        s->in_flight = false;
        // Wakes flush and close, which wait for the queue to be empty with nothing in flight.
        s->queue_cv.notify_all();
    }
}

void run_sender(const std::shared_ptr<Client::State>& s) {
    try {
        send_queued(s);
    } catch (...) {
        // Nothing here may end the process; the client just stops sending.
    }
    // Runs however send_queued ended; an exception has already released its lock by unwinding. If
    // sender_done stayed false, close would wait out its full time and then detach.
    std::lock_guard lock(s->queue_mutex);
    s->in_flight = false;
    s->sender_done = true;
    s->queue_cv.notify_all();
}

}  // namespace

Client::Client(Options options, std::unique_ptr<Transport> transport) : state_(std::make_shared<State>()) {
    // Both fields must be filled before the thread starts, since the sender uses them without a
    // lock.
    state_->options = std::move(options);
    state_->transport = std::move(transport);
    // The thread holds the state, so abandoning a hung send at close never frees what it uses.
    state_->sender = std::thread([s = state_] { run_sender(s); });
}

// close returns at once when it ran before, so an explicit close followed by destruction is fine.
Client::~Client() { close(); }

const Options& Client::options() const { return state_->options; }

void Client::set_tag(const std::string& key, const std::string& value) {
    std::lock_guard lock(state_->scope_mutex);
    state_->tags[key] = value;
}

std::map<std::string, std::string> Client::tags() const {
    std::lock_guard lock(state_->scope_mutex);
    // The caller gets a copy made under the lock and can read it while other threads change the
    // tags.
    return state_->tags;
}

void Client::set_user(std::optional<User> user) {
    std::lock_guard lock(state_->scope_mutex);
    // An empty optional removes the user from later reports; those already queued keep theirs.
    state_->user = std::move(user);
}

std::optional<User> Client::user() const {
    std::lock_guard lock(state_->scope_mutex);
    return state_->user;
}

void Client::add_breadcrumb(Breadcrumb breadcrumb) {
    std::lock_guard lock(state_->scope_mutex);
    // Added first and trimmed after: with a limit of 2, crumbs a, b, c leave b and c, and a limit
    // of 0 keeps none.
    state_->breadcrumbs.push_back(std::move(breadcrumb));
    while (state_->breadcrumbs.size() > state_->options.max_breadcrumbs) state_->breadcrumbs.pop_front();
}

std::string Client::capture(const Event& event) {
    // Decided before any work is done. The empty id tells the caller that nothing was queued, the
    // same answer as after close.
    if (!sample(state_->options.sample_rate)) return {};
    const auto& o = state_->options;
    nlohmann::json p = {{"event_id", new_event_id()},
                        {"timestamp", rfc3339(std::chrono::system_clock::now())},
                        {"platform", "native"},
                        {"level", level_name(event.level)},
                        {"release", o.release},
                        {"environment", o.environment},
                        {"contexts", o.contexts}};
    {
        // One lock over all three parts gives the report tags, user and breadcrumbs of the same
        // moment.
        std::lock_guard lock(state_->scope_mutex);
        nlohmann::json tags(state_->tags);
        // Applied after the scope's tags, so on an equal key the event's value wins.
        for (const auto& [k, v] : event.tags) tags[k] = v;
        p["tags"] = std::move(tags);
        if (state_->user) p["user"] = user_json(*state_->user);
        if (!state_->breadcrumbs.empty()) {
            nlohmann::json values = nlohmann::json::array();
            for (const auto& b : state_->breadcrumbs) {
                nlohmann::json crumb = {{"timestamp", rfc3339(b.timestamp)},
                                        {"level", level_name(b.level)},
                                        {"message", b.message}};
                if (!b.category.empty()) crumb["category"] = b.category;
                values.push_back(std::move(crumb));
            }
            p["breadcrumbs"] = {{"values", std::move(values)}};
        }
    }
    if (event.message) p["message"] = {{"formatted", *event.message}};
    if (event.exception)
        p["exception"] = {
            {"values", nlohmann::json::array({{{"type", event.exception->type},
                                               {"value", event.exception->value}}})}};
    if (!event.fingerprint.empty()) p["fingerprint"] = event.fingerprint;
    if (event.extras.is_object() && !event.extras.empty()) p["extra"] = event.extras;

    // Copied out before the payload is moved into the envelope.
    std::string id = p["event_id"];
    Envelope envelope{id, "event", std::move(p)};
    // Events carry no stack of their own: each gets the stack of the thread reporting it.
    if (o.attach_stacktrace) envelope.stack = platform::capture_stack();
    // The stack is still unresolved at this point; attach_stack names its frames on the sender
    // thread, so the reporting thread does not pay for the lookup.
    return enqueue(std::move(envelope)) ? id : std::string();
}

// Unlike events, transactions are not sampled here and carry neither breadcrumbs nor a stack.
void Client::capture_transaction(const Transaction& t) {
    const auto& o = state_->options;
    nlohmann::json trace_ctx = {{"trace_id", t.root.trace_id},
                                {"span_id", t.root.span_id},
                                {"op", t.root.op},
                                {"data", t.root.data}};
    if (!t.root.parent_span_id.empty()) trace_ctx["parent_span_id"] = t.root.parent_span_id;
    if (!t.root.status.empty()) trace_ctx["status"] = t.root.status;
    nlohmann::json contexts = o.contexts;
    // The root span travels as the trace context and the others as the spans list. Writing into a
    // copy keeps the shared options unchanged, and a trace entry already there is replaced.
    contexts["trace"] = std::move(trace_ctx);

    nlohmann::json spans = nlohmann::json::array();
    for (const auto& s : t.spans) spans.push_back(span_json(s));

    nlohmann::json p = {{"type", "transaction"},
                        {"event_id", new_event_id()},
                        {"transaction", t.name},
                        {"transaction_info", {{"source", "custom"}}},
                        {"start_timestamp", rfc3339(t.root.start)},
                        {"timestamp", rfc3339(t.root.end)},
                        {"platform", "native"},
                        {"release", o.release},
                        {"environment", o.environment},
                        {"contexts", std::move(contexts)},
                        {"spans", std::move(spans)}};
    {
        std::lock_guard lock(state_->scope_mutex);
        p["tags"] = nlohmann::json(state_->tags);
        if (state_->user) p["user"] = user_json(*state_->user);
    }
    std::string id = p["event_id"];
    enqueue({id, "transaction", std::move(p)});
}

bool Client::enqueue(Envelope envelope) {
    std::lock_guard lock(state_->queue_mutex);
    if (state_->closed) return false;
    // A full queue gives up its oldest envelope for the new one. Treating a capacity of 0 as 1
    // ensures there is an element to remove, since pop_front on an empty deque is undefined.
    if (state_->queue.size() >= std::max<std::size_t>(1, state_->options.queue_capacity))
        state_->queue.pop_front();
    state_->queue.push_back(std::move(envelope));
    // The sender shares this condition variable with flush and close, so waking a single waiter
    // could pick one that has nothing to do.
    state_->queue_cv.notify_all();
    return true;
}

bool Client::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->queue_mutex);
    // The wait also ends when the sender is gone, so a dead thread does not cost the full limit.
    // The conditions are tested again afterwards because an ended sender may have left envelopes
    // behind, which counts as failure.
    return state_->queue_cv.wait_for(lock, limit, [&] {
        return state_->sender_done || (state_->queue.empty() && !state_->in_flight);
    }) && state_->queue.empty() && !state_->in_flight;
}

void Client::close() {
    // Both waits below share this deadline, so draining and stopping together stay within the
    // shutdown time. The steady clock is not moved by changes to the system time.
    const auto until = std::chrono::steady_clock::now() + state_->options.shutdown_timeout;
    std::unique_lock lock(state_->queue_mutex);
    if (state_->closed) return;
    // Set before draining so that new reports cannot prolong it. The wait releases the mutex,
    // which lets the sender go on working.
    state_->closed = true;
    state_->queue_cv.wait_until(lock, until, [&] { return state_->queue.empty() && !state_->in_flight; });
    // Comes after the drain or the deadline, whichever is first; set earlier, it would make the
    // sender drop the whole queue.
    state_->stopping = true;
    state_->queue_cv.notify_all();
    const bool ended = state_->queue_cv.wait_until(lock, until, [&] { return state_->sender_done; });
    lock.unlock();
    if (!state_->sender.joinable()) return;
    // sender_done is the thread's last change to the state, so this join returns promptly.
    if (ended)
        state_->sender.join();
    else
        state_->sender.detach();  // a send hanging past the shutdown time ends on its own
}

// The caller shares ownership, so the client stays alive during its use even if another is bound
// meanwhile.
std::shared_ptr<Client> bound_client() {
    std::lock_guard lock(bound_mutex);
    return bound;
}

std::shared_ptr<Client> bind_client(std::shared_ptr<Client> client) {
    std::lock_guard lock(bound_mutex);
    // The previous client goes back to the caller, so its destructor, which may wait for the
    // shutdown time, does not run under this mutex. Passing null unbinds.
    std::swap(bound, client);
    return client;
}

// ---- ids, times, sampling ----

std::string new_event_id() {
    uuid_t id;
    uuid_generate_random(id);
    // 16 bytes become 32 hex digits without hyphens.
    return hex(id, sizeof id);
}

std::string new_span_id() {
    uuid_t id;
    uuid_generate_random(id);
    // A span id is half as long: the first 8 bytes, 16 digits.
    return hex(id, 8);
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
    long frac = static_cast<long>(micros % 1'000'000);
    // Division truncates toward zero, so times before the epoch need a correction: -1 microsecond
    // gives 0 seconds and a fraction of -1, which becomes -1 second and 999999.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    // Fills the local tm instead of a shared static one, so threads can format times at once. The
    // result is UTC, as the closing Z says.
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

bool sample(double rate) {
    // The ends are settled without a draw, so a rate of 1 never loses a report and a rate of 0
    // never lets one through.
    if (rate >= 1.0) return true;
    if (rate <= 0.0) return false;
    // Each thread seeds its own generator once and needs no lock. Draws lie from 0 up to but not
    // including 1, so a rate of 0.25 keeps about one report in four.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen) < rate;
}

}  // namespace observability
