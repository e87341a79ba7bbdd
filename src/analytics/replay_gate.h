// Session-replay gates: per signed-in user, whether the UI may record a session replay of itself.
// A gate opens at the user's first sign-in on this machine and closes for good after seven days or
// at the fifth own chat message. Each user's gate lives in "replay-gate.json" in that user's account
// data folder, so a closed gate stays closed across runs.
//
// Every failure (no accounts folder, an id that is not a folder name, a file that cannot be read,
// parsed or written, a newer format) closes the gate with a "[analytics] replay gate closed: ..."
// warning; none reaches a caller. A gate a sign-in found unreadable or closed stays closed in memory
// for the run and its file is left as it is.
//
// Thread-safety: a plain value kept in the analytics client's state and used only under its lock;
// the gate files are read and written on the thread that holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace analytics {

// How long a gate stays open after the first sign-in.
inline constexpr std::chrono::seconds REPLAY_GATE_LIFETIME{604800};
// How far ahead of the clock a first sign-in may lie before it counts as bogus.
inline constexpr std::chrono::seconds REPLAY_GATE_FUTURE_TOLERANCE{86400};
// The own message that closes the gate.
inline constexpr std::uint32_t REPLAY_GATE_CLOSING_MESSAGE = 5;
// The gate file's format version, and its name in the account data folder.
inline constexpr std::uint64_t REPLAY_GATE_VERSION = 1;
inline constexpr std::string_view REPLAY_GATE_FILE = "replay-gate.json";

struct ReplayGate {
    bool open = false;
    // Meaningful only while open; whole milliseconds once written.
    std::chrono::system_clock::time_point first_sign_in_at{};
    std::uint32_t messages = 0;
};

class ReplayGates {
public:
    // The gates of this run, with none read yet, under `accounts::accounts_root()`; without it (the
    // root failed) the warning "[analytics] replay gate closed: no accounts folder" and every gate
    // stays closed.
    static ReplayGates load();
    // The same with the root given (none: no accounts folder).
    static ReplayGates load(std::optional<std::filesystem::path> accounts_root);

    // Records a sign-in of `distinct_id` at `now`: a closed gate stays closed unread; otherwise the
    // file is read and re-evaluated (no file: the first sign-in opens the gate and writes it).
    // Answers the gate now held for it.
    ReplayGate sign_in(const std::string& distinct_id, std::chrono::system_clock::time_point now);
    // Counts one own chat message of `distinct_id` when its gate is open; the fifth closes it.
    void count_message(const std::string& distinct_id);
    // The gate held for `distinct_id`; closed when there is none.
    ReplayGate gate(const std::string& distinct_id) const;

private:
    ReplayGate evaluate(const std::string& distinct_id, std::chrono::system_clock::time_point now);
    // Writes the gate's file and keeps it; a failed write keeps (and answers) a closed gate.
    ReplayGate set(const std::string& distinct_id, ReplayGate gate, std::string_view reason);

    std::optional<std::filesystem::path> root_;
    std::map<std::string, ReplayGate> gates_;
};

// The gate file's text: two-space indent, no final line feed; a closed gate holds only `version`
// and `open`.
std::string replay_gate_file_text(const ReplayGate& gate);

}  // namespace analytics
