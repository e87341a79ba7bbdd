// The Save queue: a process-wide map from a key to its newest slot, and one-shot signals that pass
// when their sending end is dropped.
#include "activity_capture/serial.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "tasks/tasks.h"

namespace activity_capture::serial {

namespace {

// The newest slot queued under a key and the receiving end of its signal. The receiving end is
// shared so that the map and the next slot can both hold it; dropping the map's copy never
// signals anything.
struct SerialTail {
    std::uint64_t number = 0;
    std::shared_future<void> signal;
};

std::mutex serial_tails_mutex;
std::map<Key, SerialTail>& serial_tails() {
    static std::map<Key, SerialTail> tails;
    return tails;
}
std::atomic<std::uint64_t> serial_next{0};

// Both "sent" and "dropped" mean the turn passed: a dropped promise reads as broken_promise.
void serial_await(const std::shared_future<void>& signal) {
    try {
        signal.get();
    } catch (const std::future_error&) {
    }
}

}  // namespace

Slot::Slot(Key key, std::uint64_t number, std::optional<std::shared_future<void>> prev, std::promise<void> done)
    : key_(std::move(key)), number_(number), prev_(std::move(prev)), done_(std::move(done)) {}

Slot::Slot(Slot&& other) noexcept
    : key_(std::move(other.key_)),
      number_(other.number_),
      prev_(std::move(other.prev_)),
      done_(std::move(other.done_)) {
    other.prev_.reset();
    other.done_.reset();
}

Slot::~Slot() {
    if (!done_) return;  // moved from
    if (!prev_) {
        release(key_, number_);
        done_.reset();
        return;
    }
    // Not yet our turn: hand both ends to a small task, so the next slot starts only after our
    // predecessor ended. The promise is moved into shared storage because tasks are copyable.
    std::shared_future<void> prev = std::move(*prev_);
    auto done = std::make_shared<std::optional<std::promise<void>>>(std::move(done_));
    prev_.reset();
    done_.reset();
    Key key = key_;
    const std::uint64_t number = number_;
    auto pass_on = [prev, done, key, number] {
        serial_await(prev);
        release(key, number);
        done->reset();
    };
    try {
        tasks::spawn(pass_on, "save queue turn");
    } catch (...) {
        // The pool could not take the task: passing the turn on here, late, beats never passing it.
        pass_on();
    }
}

void Slot::wait() {
    if (!prev_) return;
    serial_await(*prev_);
    prev_.reset();
}

bool Slot::ready() const {
    return !prev_ || prev_->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Slot enqueue(const std::string& folder, const std::string& session_id) {
    Key key{folder, session_id};
    const std::uint64_t number = serial_next.fetch_add(1);
    std::promise<void> done;
    std::shared_future<void> signal = done.get_future().share();
    std::optional<std::shared_future<void>> before;
    {
        std::lock_guard<std::mutex> lock(serial_tails_mutex);
        auto& tails = serial_tails();
        auto it = tails.find(key);
        if (it != tails.end()) {
            before = std::move(it->second.signal);
            it->second = SerialTail{number, signal};
        } else {
            tails.emplace(key, SerialTail{number, signal});
        }
    }
    return Slot(std::move(key), number, std::move(before), std::move(done));
}

void release(const Key& key, std::uint64_t number) {
    std::lock_guard<std::mutex> lock(serial_tails_mutex);
    auto& tails = serial_tails();
    auto it = tails.find(key);
    if (it != tails.end() && it->second.number == number) tails.erase(it);
}

bool holds(const Key& key) {
    std::lock_guard<std::mutex> lock(serial_tails_mutex);
    return serial_tails().count(key) != 0;
}

}  // namespace activity_capture::serial
