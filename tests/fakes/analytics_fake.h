// A loopback fake of the analytics service's batch endpoint, for tests and benchmarks.
//
// One server on 127.0.0.1 offers two hosts: `host()`, whose "/batch/" answers at once and keeps
// every batch it receives, and `stalling_host()`, whose "/batch/" holds each request unanswered
// until `release()` (then it answers and keeps the batch like the other).
//
// Thread-safety: every member may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fakes {

class AnalyticsFake {
public:
    AnalyticsFake();
    // Releases held requests and stops the server.
    ~AnalyticsFake();
    AnalyticsFake(const AnalyticsFake&) = delete;
    AnalyticsFake& operator=(const AnalyticsFake&) = delete;

    // "http://127.0.0.1:<port>"
    std::string host() const;
    // "http://127.0.0.1:<port>/stall"
    std::string stalling_host() const;

    // Lets every held request, and every later one, through.
    void release();

    // Each received body, parsed, in arrival order.
    std::vector<nlohmann::json> batches() const;
    // The events of every batch, in arrival order.
    std::vector<nlohmann::json> events() const;
    // Waits until at least `count` events have arrived; false on time-out.
    bool wait_for_events(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until at least `count` requests are being held; false on time-out.
    bool wait_for_held(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    void keep(const std::string& body);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> batches_;
    std::size_t held_ = 0;
    bool released_ = false;
};

}  // namespace fakes
