// The `extract_memories` command: one extraction, filtered, answered as it is.
#include "memory/commands.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "memory/extract.h"
#include "memory/turns.h"

namespace memory {

// Registers a command that runs one extraction over the turns in its arguments and returns the
// facts that pass the filter, or the extraction's error text, as JSON.
void register_commands(tolvane::Commands& commands) {
    commands.add("extract_memories", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto conversation_id = call.required<std::string>("conversationId");
        const auto turns = call.required_as<std::vector<prompt::TurnText>>("turns", prompt::turns_from_json);
        auto extraction = extract::extract(conversation_id, turns);
        if (!extraction) return tolvane::Err{nlohmann::json(extraction.error().text)};
        // Starts as the on-device answer and is replaced when the extraction holds proposed facts,
        // possibly an empty list.
        extract::Extracted answer = extract::OnDevice{};
        if (const auto* proposed = std::get_if<extract::Proposed>(&*extraction)) {
            answer = extract::facts_of(proposed->prompt_version, proposed->facts);
        }
        return nlohmann::ordered_json(answer);
    });
}

}  // namespace memory
