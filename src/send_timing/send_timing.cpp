// The laps of one chat send and their log text.
#include "send_timing/send_timing.h"

namespace send_timing {

// Measures each lap from the instant of the one before it and the total from the start, so time
// after the last lap shows up in the total alone.
std::uint64_t whole_ms(Laps::Clock::time_point from, Laps::Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Laps::Laps() : Laps(Clock::now()) {}

Laps::Laps(Clock::time_point start) : start_(start), last_(start) {}

void Laps::lap(const char* name) { lap_at(name, Clock::now()); }

void Laps::lap_at(const char* name, Clock::time_point now) {
    laps_.push_back(Lap{name, whole_ms(last_, now)});
    last_ = now;
}

std::string Laps::line() const { return line_at(Clock::now()); }

std::string Laps::line_at(Clock::time_point now) const {
    std::string out;
    for (const Lap& lap : laps_) out.append(lap.name).append("=").append(std::to_string(lap.ms)).append("ms ");
    // Each figure is rounded down on its own: laps of 1.6 and 1.7 ms print as 1ms each, yet the
    // total reads 3ms.
    out.append("total=").append(std::to_string(whole_ms(start_, now))).append("ms");
    return out;
}

}  // namespace send_timing
