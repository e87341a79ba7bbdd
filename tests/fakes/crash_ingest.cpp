// The loopback crash ingest: parses envelopes with the core's strict reader.
#include "fakes/crash_ingest.h"

#include <httplib.h>

#include <random>

#include "json/json.h"

namespace testing_support {
namespace {

// Draws each character independently, so repeats are possible; alphabet_size must not exceed the
// characters in alphabet.
std::string random_digits(std::size_t n, const char* alphabet, std::size_t alphabet_size) {
    std::random_device rd;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[rd() % alphabet_size]);
    return out;
}

}  // namespace

CrashIngest::CrashIngest() : server_(std::make_unique<httplib::Server>()) {
    key_ = random_digits(32, "0123456789abcdef", 16);
    // The first digit comes from 1 to 9, so the 16-digit id never starts with a zero.
    project_ = random_digits(1, "123456789", 9) + random_digits(15, "0123456789", 10);
    // The pattern takes any path below /api/, so that a wrong one reaches handle() and is recorded
    // as a problem.
    server_->Post(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::unique_lock lock(mutex_);
            // Counted before the wait, so requests_seen() includes requests that are still
            // stalled.
            ++seen_;
            cv_.notify_all();
            // stopping_ overrides stalled_, which lets the destructor free the handlers even while
            // the stall is on. The lock ends with this scope because handle() takes it again.
            cv_.wait(lock, [&] { return !stalled_ || stopping_; });
        }
        handle(req.path, req.get_header_value("X-Sentry-Auth"), req.body);
        res.status = 200;
        res.set_content("{}", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CrashIngest::~CrashIngest() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        cv_.notify_all();
    }
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string CrashIngest::dsn() const {
    return "http://" + key_ + "@127.0.0.1:" + std::to_string(port_) + "/" + project_;
}

// Checks one envelope in order: path, auth, two header lines, payload, then the values that must
// agree. The first failure adds one entry to problems_ and drops the envelope; only a body that
// passes everything reaches envelopes_.
void CrashIngest::handle(const std::string& path, const std::string& auth, const std::string& body) {
    // Takes the lock itself, so it must be called before the lock at the end of handle().
    const auto refuse = [&](std::string why) {
        std::lock_guard lock(mutex_);
        problems_.push_back(std::move(why));
        cv_.notify_all();
    };
    if (path != "/api/" + project_ + "/envelope/") return refuse("wrong path " + path);
    if (!auth.starts_with("Sentry sentry_version=7, sentry_client=tolvane-core/") ||
        !auth.ends_with(", sentry_key=" + key_))
        return refuse("wrong auth " + auth);
    const auto first = body.find('\n');
    // For the body "{}\n{}\nabc", first is 2 and second is 5: the item header is the 2 bytes from
    // 3, and the payload starts at 6.
    const auto second = first == std::string::npos ? first : body.find('\n', first + 1);
    if (second == std::string::npos) return refuse("missing header lines");
    auto header = json::parse(std::string_view(body).substr(0, first));
    auto item = json::parse(std::string_view(body).substr(first + 1, second - first - 1));
    if (!header || !item) return refuse("header lines do not parse");
    if (!item->contains("length") || !(*item)["length"].is_number_unsigned()) return refuse("no length");
    const std::size_t length = (*item)["length"].get<std::size_t>();
    // Only a short body is refused; bytes after the declared length are ignored.
    if (body.size() < second + 1 + length) return refuse("payload shorter than its length");
    auto payload = json::parse(std::string_view(body).substr(second + 1, length));
    if (!payload) return refuse("payload does not parse: " + payload.error().text());
    if ((*header).value("dsn", "") != dsn()) return refuse("envelope names another DSN");
    // The two defaults differ on purpose of the comparison: if both ids are missing, "" is
    // compared with "x" and the envelope is refused.
    if ((*header).value("event_id", "") != (*payload).value("event_id", "x"))
        return refuse("event ids differ");
    std::lock_guard lock(mutex_);
    envelopes_.push_back({std::move(header).value(), (*item).value("type", ""), std::move(payload).value(), auth});
    cv_.notify_all();
}

std::vector<IngestedEnvelope> CrashIngest::envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
}

std::vector<RecordedCrashEvent> CrashIngest::events() const {
    std::vector<RecordedCrashEvent> out;
    // Works on the copy that envelopes() returns, so read_event() runs without the lock.
    for (const auto& e : envelopes())
        if (e.type == "event") out.push_back(read_event(e.payload));
    return out;
}

std::vector<nlohmann::json> CrashIngest::transactions() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : envelopes())
        if (e.type == "transaction") out.push_back(e.payload);
    return out;
}

bool CrashIngest::wait_for(std::size_t count, const std::string& type, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (const auto& e : envelopes_) n += e.type == type;
        return n >= count;
    });
}

std::vector<std::string> CrashIngest::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

void CrashIngest::stall(bool on) {
    // Handlers test the flag again after waking, so a stall turned off and quickly on again may
    // keep some of them waiting.
    std::lock_guard lock(mutex_);
    stalled_ = on;
    cv_.notify_all();
}

std::size_t CrashIngest::requests_seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace testing_support
