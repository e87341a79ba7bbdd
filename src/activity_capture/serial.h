// The turn of each recorded Save: Saves of one session in one workspace folder are recorded (and
// their requests found) strictly one after another, in the order in which they were queued; Saves
// of other sessions or folders are not held up. Settling entries left waiting takes turns in the
// same queue.
//
// The queue is not a list of jobs: every recording runs as its own task and holds a `Slot`, which
// knows the turn before it and passes the turn after it on when it is dropped. A slot dropped
// before its turn passes the turn on only after its predecessor has ended, so a failed or stopped
// recording never lets a later Save overtake an earlier one.
//
// Thread-safety: every function may be called from any thread. `enqueue` and `release` take the
// process-wide map's lock for one map operation each; `Slot::wait` blocks its (pool) thread and
// takes no lock. A `Slot` itself belongs to one task at a time.
#pragma once

#include <compare>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

namespace activity_capture::serial {

// The key of one queue. Equal only when both texts are byte for byte equal; no path is
// normalised.
struct Key {
    std::string folder;
    std::string session_id;
    auto operator<=>(const Key&) const = default;
};

class Slot {
public:
    Slot(Key key, std::uint64_t number, std::optional<std::shared_future<void>> prev, std::promise<void> done);
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Passes the turn on: at once when this slot had its turn; otherwise through a small pool task
    // that first waits for the predecessor to end.
    ~Slot();

    // Blocks until the slot queued just before this one under the same key has been dropped (at
    // once when the key was free). A second wait returns at once.
    void wait();
    // Whether `wait` would return at once (diagnostics and tests; it never blocks).
    bool ready() const;

    const Key& key() const { return key_; }
    std::uint64_t number() const { return number_; }

private:
    Key key_;
    std::uint64_t number_ = 0;
    std::optional<std::shared_future<void>> prev_;
    std::optional<std::promise<void>> done_;
};

// Queues a new slot behind the newest slot of (folder, session id).
Slot enqueue(const std::string& folder, const std::string& session_id);

// Removes the key's map entry when its newest slot is still the one numbered `number`; when a
// later slot has replaced it, changes nothing.
void release(const Key& key, std::uint64_t number);

// Whether the map holds `key` (diagnostics and tests).
bool holds(const Key& key);

}  // namespace activity_capture::serial
