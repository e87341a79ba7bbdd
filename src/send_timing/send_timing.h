// The laps of one chat send: how many whole milliseconds each step took, logged as one line once
// the send has handed its query to the sidecar, so a slow send shows where it waited.
//
// Thread-safety: a `Laps` belongs to the one send that measures with it; not shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace send_timing {

// One step: its fixed name and the whole milliseconds since the lap before it (or the start).
struct Lap {
    const char* name;
    std::uint64_t ms;
};

// A start instant, the instant of the last lap, and the laps in order.
class Laps {
public:
    using Clock = std::chrono::steady_clock;

    // Starts now; the start is also the last lap's instant.
    Laps();
    explicit Laps(Clock::time_point start);

    // Ends a step named `name` (a literal) now.
    void lap(const char* name);
    void lap_at(const char* name, Clock::time_point now);

    const std::vector<Lap>& laps() const { return laps_; }

    // "setup=2ms session_check=0ms … handoff=4ms total=15ms": each lap's name, "=", its
    // milliseconds and "ms ", then the whole milliseconds from the start to now.
    std::string line() const;
    std::string line_at(Clock::time_point now) const;

private:
    Clock::time_point start_;
    Clock::time_point last_;
    std::vector<Lap> laps_;
};

// Whole milliseconds between two instants, rounded down; 0 when `to` is not after `from`.
std::uint64_t whole_ms(Laps::Clock::time_point from, Laps::Clock::time_point to);

}  // namespace send_timing
