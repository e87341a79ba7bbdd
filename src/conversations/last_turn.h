// The last turn of a conversation that counts, and how it ended: what a tab shows (finished,
// failed, waiting for the user) and what the UI compares with the read mark.
//
// Thread-safety: `last_turn` is pure; the readers read transcripts through the transcript hooks'
// reader and take the window map's lock only where they say so, so call them with no lock held.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace conversations {

enum class TurnOutcome { settled, failed, permission, question, plan };

// "settled", "failed", "permission", "question", "plan".
std::string_view turn_outcome_text(TurnOutcome outcome);

struct LastTurn {
    std::uint64_t seq = 0;
    TurnOutcome outcome = TurnOutcome::settled;
    bool operator==(const LastTurn&) const = default;
};

// {"seq":…,"outcome":"…"}
nlohmann::ordered_json to_json(const LastTurn& turn);

}  // namespace conversations
