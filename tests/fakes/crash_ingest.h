// A loopback crash-report ingest for tests: a cpp-httplib server on 127.0.0.1 with a random port
// that accepts envelopes at /api/<project>/envelope/, checks the auth header and the framing, and
// keeps what arrived. It can stall: hold every request until released, as a hung service would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/crash_recorder.h"

namespace httplib {
class Server;
}

namespace testing_support {

struct IngestedEnvelope {
    nlohmann::json header;  // the envelope header line
    std::string type;       // the item type
    nlohmann::json payload;
    std::string auth;       // the X-Sentry-Auth header
};

class CrashIngest {
public:
    CrashIngest();
    ~CrashIngest();
    CrashIngest(const CrashIngest&) = delete;
    CrashIngest& operator=(const CrashIngest&) = delete;

    // "http://<32 hex>@127.0.0.1:<port>/<16 digits>"
    std::string dsn() const;
    const std::string& public_key() const { return key_; }
    const std::string& project_id() const { return project_; }

    std::vector<IngestedEnvelope> envelopes() const;
    std::vector<RecordedCrashEvent> events() const;
    std::vector<nlohmann::json> transactions() const;
    // Waits until at least `count` items of `type` arrived; false when `limit` passed first.
    bool wait_for(std::size_t count, const std::string& type = "event",
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Requests refused for bad framing, path or auth (each answered 400), with the reason.
    std::vector<std::string> problems() const;

    // While on, every request waits (unanswered) until it is turned off or the fake stops.
    void stall(bool on);
    // Requests that reached the fake, stalled ones included.
    std::size_t requests_seen() const;

private:
    void handle(const std::string& path, const std::string& auth, const std::string& body);
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string key_;
    std::string project_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<IngestedEnvelope> envelopes_;
    std::vector<std::string> problems_;
    std::size_t seen_ = 0;
    bool stalled_ = false;
    bool stopping_ = false;
};

}  // namespace testing_support
