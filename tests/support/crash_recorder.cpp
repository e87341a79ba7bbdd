// The recording crash-report client: each envelope goes through the wire form and back, so what a
// test reads is what the service would have received.
#include "support/crash_recorder.h"

#include <chrono>
#include <stdexcept>

#include "json/json.h"
#include "observability/observability.h"

namespace testing_support {
namespace {

// Stands where the sending transport would be and files each envelope in the store it shares with
// the recorder. The payload kept is parsed back from the serialized text, not taken from the
// envelope.
class RecordingTransport final : public observability::Transport {
public:
    explicit RecordingTransport(std::shared_ptr<CrashRecorder::Store> store) : store_(std::move(store)) {}
    void send(const observability::Envelope& envelope) override {
        const std::string wire = observability::serialize(envelope, std::nullopt,
                                                          std::chrono::system_clock::now());
        // The payload is the third line.
        const auto first = wire.find('\n');
        const auto second = wire.find('\n', first + 1);
        // Starts after the second line end and drops the final one. For `{}`, `{}` and `{"a":1}`,
        // each ending in a line end, the text has 14 characters and `second` is 5, so 7 characters
        // are taken from position 6.
        auto payload = json::parse(std::string_view(wire).substr(second + 1, wire.size() - second - 2));
        if (!payload) throw std::runtime_error("recorded payload does not parse: " + payload.error().text());
        // Taken only once the payload has parsed, so a failed parse stores nothing and `payloads`
        // is not held up by the parsing.
        std::lock_guard lock(store_->mutex);
        store_->envelopes.push_back({envelope.event_id, envelope.type, std::move(payload).value()});
    }

private:
    // Shared ownership keeps the store alive for a client that a test still holds through
    // `client()` after the recorder is gone.
    std::shared_ptr<CrashRecorder::Store> store_;
};

// Checks the path before `at`, which would throw on a missing one. A value that is not a string
// counts as absent too.
std::optional<std::string> text_at(const nlohmann::json& j, const nlohmann::json::json_pointer& p) {
    if (!j.contains(p) || !j.at(p).is_string()) return std::nullopt;
    return j.at(p).get<std::string>();
}

}  // namespace

RecordedCrashEvent read_event(const nlohmann::json& payload) {
    using ptr = nlohmann::json::json_pointer;
    RecordedCrashEvent e;
    e.payload = payload;
    e.event_id = payload.value("event_id", "");
    e.level = payload.value("level", "");
    e.message = text_at(payload, ptr("/message/formatted"));
    // Reads the first entry of the exception list; further ones can be seen only in `payload`.
    e.exception_type = text_at(payload, ptr("/exception/values/0/type"));
    e.exception_value = text_at(payload, ptr("/exception/values/0/value"));
    if (payload.contains("tags"))
        for (const auto& [k, v] : payload["tags"].items()) e.tags[k] = v.get<std::string>();
    if (payload.contains("extra")) e.extras = payload["extra"];
    if (payload.contains("fingerprint")) e.fingerprint = payload["fingerprint"].get<std::vector<std::string>>();
    // An empty user object still sets `user`, with both fields absent, which differs from an event
    // without a user.
    if (payload.contains("user")) {
        observability::User u;
        u.id = text_at(payload, ptr("/user/id"));
        u.email = text_at(payload, ptr("/user/email"));
        e.user = u;
    }
    if (payload.contains(ptr("/breadcrumbs/values")))
        for (const auto& b : payload.at(ptr("/breadcrumbs/values")))
            e.breadcrumbs.push_back({b.value("category", ""), b.value("message", ""), b.value("level", "")});
    return e;
}

// The store comes first because the transport takes a share of it. The client bound until now is
// kept for the destructor.
CrashRecorder::CrashRecorder() : store_(std::make_shared<Store>()) {
    client_ = observability::start_client(std::nullopt, std::make_unique<RecordingTransport>(store_));
    previous_ = observability::bind_client(client_);
}

CrashRecorder::~CrashRecorder() {
    // The earlier client is bound again before this one closes, so the closed client is never the
    // bound one.
    observability::bind_client(previous_);
    client_->close();
}

std::vector<nlohmann::json> CrashRecorder::payloads(const std::string& type) {
    // Flushed before the lock is taken: `send` needs the same mutex to store an envelope, so
    // holding it here could block the flush.
    client_->flush(std::chrono::seconds(30));
    std::lock_guard lock(store_->mutex);
    std::vector<nlohmann::json> out;
    for (const auto& e : store_->envelopes)
        if (e.type == type) out.push_back(e.payload);
    return out;
}

std::vector<RecordedCrashEvent> CrashRecorder::events() {
    std::vector<RecordedCrashEvent> out;
    for (const auto& p : payloads("event")) out.push_back(read_event(p));
    return out;
}

std::vector<nlohmann::json> CrashRecorder::transactions() { return payloads("transaction"); }

}  // namespace testing_support
