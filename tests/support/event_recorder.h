// An EventSink that records every event it receives, for tests that check what reached the UI.
// Thread-safety: events may arrive on any thread while the test reads them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/calls.h"

namespace testing_support {

struct RecordedEvent {
    std::optional<std::string> window;  // absent for an event to every window
    std::string event;
    nlohmann::json payload;
};

class RecordingEventSink : public platform::EventSink {
public:
    void deliver(const std::optional<std::string>& window, std::string_view event,
                 const nlohmann::json& payload) override;

    std::vector<RecordedEvent> events() const;
    // The recorded events with that name, in arrival order.
    std::vector<RecordedEvent> named(const std::string& event) const;
    // The first event with that name, waiting up to `timeout` for it to arrive.
    std::optional<RecordedEvent> wait_for(
        const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<RecordedEvent> events_;
};

}  // namespace testing_support
