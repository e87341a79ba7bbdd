// The JSON form of a last turn.
#include <nlohmann/json.hpp>

#include "conversations/last_turn.h"

namespace conversations {

// Turns a last turn into a JSON object, naming its outcome by the fixed word the switch picks.
std::string_view turn_outcome_text(TurnOutcome outcome) {
    switch (outcome) {
        case TurnOutcome::settled: return "settled";
        case TurnOutcome::failed: return "failed";
        case TurnOutcome::permission: return "permission";
        case TurnOutcome::question: return "question";
        case TurnOutcome::plan: return "plan";
    }
    // Reached only by a value outside the five enumerators, such as one cast from an integer.
    return "settled";
}

nlohmann::ordered_json to_json(const LastTurn& turn) {
    // Ordered JSON keeps insertion order, so `seq` precedes `outcome`: a failed turn 7 gives
    // {"seq":7,"outcome":"failed"}.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["seq"] = turn.seq;
    out["outcome"] = std::string(turn_outcome_text(turn.outcome));
    return out;
}

}  // namespace conversations
