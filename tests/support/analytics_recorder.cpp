/*
 * Gathers what the analytics client hands its sink, so that a test can read it back. The
 * constructor resets the client and installs a factory; the sinks which that factory makes append
 * events and count shutdowns in one Shared block, and the accessors copy from that block under its
 * mutex.
 */
#include "support/analytics_recorder.h"

namespace testing_support {

// Held through shared_ptr by the recorder, the factory and each sink, so a sink that outlives the
// recorder still writes to live memory.
struct AnalyticsRecorder::Shared {
    mutable std::mutex mutex;  // guards everything below
    std::vector<analytics::Event> events;
    std::vector<std::pair<std::string, std::string>> sinks_made;
    int shutdowns = 0;
};

namespace {

class RecordingSink : public analytics::Sink {
public:
    explicit RecordingSink(std::shared_ptr<AnalyticsRecorder::Shared> shared)
        : shared_(std::move(shared)) {}

    void capture(analytics::Event event) override {
        std::lock_guard lock(shared_->mutex);
        shared_->events.push_back(std::move(event));
    }

    // The timeout goes unused: capture() stores an event at once, so nothing is left to flush.
    bool shutdown(std::chrono::milliseconds) override {
        std::lock_guard lock(shared_->mutex);
        ++shared_->shutdowns;
        return true;
    }

private:
    std::shared_ptr<AnalyticsRecorder::Shared> shared_;
};

}  // namespace

AnalyticsRecorder::AnalyticsRecorder() : shared_(std::make_shared<Shared>()) {
    analytics::reset_for_tests();
    analytics::set_sink_factory([shared = shared_](const std::string& key, const std::string& host) {
        {
            std::lock_guard lock(shared->mutex);
            shared->sinks_made.emplace_back(key, host);
        }
        return std::make_shared<RecordingSink>(shared);
    });
}

AnalyticsRecorder::~AnalyticsRecorder() {
    analytics::reset_for_tests();
    analytics::set_sink_factory(nullptr);
}

void AnalyticsRecorder::start(const std::string& version) {
    analytics::start("test-key", "http://analytics.test.invalid", version);
}

std::vector<analytics::Event> AnalyticsRecorder::events() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
}

std::vector<analytics::Event> AnalyticsRecorder::named(const std::string& name) const {
    std::vector<analytics::Event> found;
    // events() returns a copy made under the lock, so moving matches out of it leaves the record
    // intact for later calls.
    for (auto& event : events())
        if (event.name == name) found.push_back(std::move(event));
    return found;
}

std::vector<std::pair<std::string, std::string>> AnalyticsRecorder::sinks_made() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sinks_made;
}

int AnalyticsRecorder::shutdowns() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->shutdowns;
}

}  // namespace testing_support
