// A recording analytics sink: while it lives, every start of the analytics client gets it as its
// sink, so a test sees every event the client built from `analytics::submit` and
// `capture_event_for`, in order, with its properties.
//
// Thread-safety: events may arrive on any thread while the test reads them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics.h"

namespace testing_support {

class AnalyticsRecorder {
public:
    // Returns the client to its state at process start and makes this the sink of every start.
    AnalyticsRecorder();
    // Returns the client to its state at process start and restores the real sink.
    ~AnalyticsRecorder();
    AnalyticsRecorder(const AnalyticsRecorder&) = delete;
    AnalyticsRecorder& operator=(const AnalyticsRecorder&) = delete;

    // Starts the client with a test key and host and this release version, so what is submitted
    // from now on (and what was queued) reaches the recorder.
    void start(const std::string& version = "0.69.0");

    // Every event received, in order.
    std::vector<analytics::Event> events() const;
    // The events with that name, in order.
    std::vector<analytics::Event> named(const std::string& name) const;
    // The (key, host) of each sink a start made.
    std::vector<std::pair<std::string, std::string>> sinks_made() const;
    // How many times the client shut its sink down.
    int shutdowns() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace testing_support
