/*
 * Runs an HTTP server on its own thread and records the JSON bodies posted to it, so that a test
 * can wait for them and read them back. Both routes end in keep(), which stores a body under
 * mutex_ and signals changed_; the waiting methods sleep on that condition and check their counts
 * again at each signal. The stalling route first parks on changed_ until release() sets released_,
 * which is never cleared afterwards.
 */
#include "fakes/analytics_fake.h"

#include <httplib.h>

#include <stdexcept>

#include "json/json.h"

namespace fakes {

AnalyticsFake::AnalyticsFake() : server_(std::make_unique<httplib::Server>()) {
    server_->Post("/batch/", [this](const httplib::Request& request, httplib::Response& response) {
        keep(request.body);
        response.set_content("{\"status\":1}", "application/json");
    });
    server_->Post("/stall/batch/",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      {
                          // This inner scope drops the mutex before keep() locks it again, since
                          // std::mutex is not recursive.
                          std::unique_lock lock(mutex_);
                          ++held_;
                          changed_.notify_all();
                          changed_.wait(lock, [&] { return released_; });
                          --held_;
                      }
                      keep(request.body);
                      response.set_content("{\"status\":1}", "application/json");
                  });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Throws before thread_ starts, because unwinding past a joinable std::thread would terminate
    // the process.
    if (port_ <= 0) throw std::runtime_error("analytics fake: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AnalyticsFake::~AnalyticsFake() {
    // Parked handlers must wake first: the listening thread waits for its running handlers, so
    // join() would otherwise never return.
    release();
    server_->stop();
    thread_.join();
}

std::string AnalyticsFake::host() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string AnalyticsFake::stalling_host() const { return host() + "/stall"; }

void AnalyticsFake::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void AnalyticsFake::keep(const std::string& body) {
    auto parsed = json::parse(body);
    std::lock_guard lock(mutex_);
    // A body that does not parse is kept as its text, so a test sees what arrived.
    batches_.push_back(parsed ? std::move(*parsed) : nlohmann::json(body));
    changed_.notify_all();
}

std::vector<nlohmann::json> AnalyticsFake::batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

std::vector<nlohmann::json> AnalyticsFake::events() const {
    std::vector<nlohmann::json> events;
    for (const auto& batch : batches()) {
        // Bodies kept as text, and objects without a "batch" array, add no events.
        if (!batch.is_object() || !batch.contains("batch") || !batch["batch"].is_array()) continue;
        for (const auto& event : batch["batch"]) events.push_back(event);
    }
    return events;
}

bool AnalyticsFake::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // Counts in batches_ directly, because events() would lock the mutex that this thread already
    // holds.
    return changed_.wait_until(lock, deadline, [&] {
        std::size_t seen = 0;
        for (const auto& batch : batches_)
            if (batch.is_object() && batch.contains("batch") && batch["batch"].is_array())
                seen += batch["batch"].size();
        return seen >= count;
    });
}

bool AnalyticsFake::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

}  // namespace fakes
