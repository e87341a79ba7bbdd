/*
 * Keeps delivered events in one vector behind a mutex and hands out copies, so a test can go
 * through its results without the lock while other threads deliver. A delivery wakes the waiters,
 * which search the vector again from its start.
 */
#include "support/event_recorder.h"

namespace testing_support {

void RecordingEventSink::deliver(const std::optional<std::string>& window, std::string_view event,
                                 const nlohmann::json& payload) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        events_.push_back({window, std::string(event), payload});
    }
    arrived_.notify_all();
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
    std::lock_guard<std::mutex> l(mutex_);
    return events_;
}

std::vector<RecordedEvent> RecordingEventSink::named(const std::string& event) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
        if (e.event == event) out.push_back(e);
    return out;
}

std::optional<RecordedEvent> RecordingEventSink::wait_for(const std::string& event,
                                                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mutex_);
    std::optional<RecordedEvent> found;
    // The predicate runs once before any waiting, so an event delivered earlier is found at once.
    // On time-out `found` stays empty.
    arrived_.wait_for(l, timeout, [&] {
        for (auto& e : events_)
            if (e.event == event) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

}  // namespace testing_support
