// Session-replay gates: per signed-in user, whether the UI may record a session replay of itself.
// A gate opens at the user's first sign-in on this machine and closes for good after seven days or
// at the fifth own chat message.
//
// Not built yet: no gate ever opens, so there is never a replay target. Each operation does
// nothing and says so at debug level.
//
// Thread-safety: a plain value kept in the analytics client's state and used only under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace analytics {

// How long a gate stays open after the first sign-in.
inline constexpr std::chrono::seconds REPLAY_GATE_LIFETIME{604800};

struct ReplayGate {
    bool open = false;
    // Meaningful only while open.
    std::chrono::system_clock::time_point first_sign_in_at{};
    std::uint32_t messages = 0;
};

class ReplayGates {
public:
    // The gates of this run, with none read yet; the owner finds the accounts folder itself.
    static ReplayGates load();
    // Records a sign-in of `distinct_id` at `now` and answers the gate now held for it.
    ReplayGate sign_in(const std::string& distinct_id, std::chrono::system_clock::time_point now);
    // Counts one own chat message of `distinct_id`.
    void count_message(const std::string& distinct_id);
    // The gate held for `distinct_id`; closed when there is none.
    ReplayGate gate(const std::string& distinct_id) const;
};

}  // namespace analytics
