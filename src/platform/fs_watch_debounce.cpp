// The watcher's debouncer: pending entries in first-seen order, found again by their path list in
// constant time, flushed together once the oldest has waited one interval.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs_watch.h"

namespace platform::fs_watch {

struct Debouncer::State {
    std::vector<Event> entries;
    // The position in `entries` of each pending path list, by its key.
    std::unordered_map<std::string, std::size_t> position_of;
    std::vector<std::string> errors;
    Clock::time_point oldest{};
    Clock::time_point latest{};
};

namespace {

// The paths' bytes, each ended by a NUL (which no path holds): equal keys, equal path lists.
std::string debounce_key_of(const Event& event) {
    std::string key;
    for (const auto& path : event.paths) {
        key += path.native();
        key += '\0';
    }
    return key;
}

}  // namespace

Debouncer::Debouncer(std::chrono::milliseconds interval) : interval_(interval), state_(std::make_shared<State>()) {}

void Debouncer::add(Event event, Clock::time_point now) {
    State& state = *state_;
    if (state.entries.empty()) state.oldest = now;
    if (state.entries.empty() || now > state.latest) state.latest = now;
    auto [at, inserted] = state.position_of.try_emplace(debounce_key_of(event), state.entries.size());
    if (inserted) state.entries.push_back(std::move(event));
}

void Debouncer::add_error(std::string error) { state_->errors.push_back(std::move(error)); }

std::vector<Batch> Debouncer::take_due(Clock::time_point now) {
    State& state = *state_;
    std::vector<Batch> due;
    if (!state.errors.empty()) {
        Batch errors;
        errors.errors = std::move(state.errors);
        state.errors.clear();
        due.push_back(std::move(errors));
    }
    const bool quiet = now - state.latest >= interval_;
    const bool waited = now - state.oldest >= interval_;
    if (!state.entries.empty() && (quiet || waited)) {
        Batch events;
        events.events = std::move(state.entries);
        state.entries.clear();
        state.position_of.clear();
        due.push_back(std::move(events));
    }
    return due;
}

bool Debouncer::empty() const { return state_->entries.empty() && state_->errors.empty(); }

}  // namespace platform::fs_watch
