// The activity count command: the UI asks it with every chat message it sends.
#include <nlohmann/json.hpp>

#include "activity_capture/commands.h"
#include "activity_capture/count.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "tasks/wait.h"

namespace activity_capture {

// Resolves the conversation's folder first, then counts on a blocking thread while the command
// waits. Each failure goes back to the UI as a JSON error.
void register_count_commands(tolvane::Commands& commands) {
    commands.add("count_activity_entries", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto conversation_id = inv.required<std::string>("conversationId");
        auto& app = inv.state<tolvane::AppState>();
        auto work = listing::turn_dir(inv.window(), app, conversation_id);
        if (!work) return tolvane::Err(nlohmann::json(work.error()));
        const std::filesystem::path folder = work.value();
        // The lambda holds its own copy of the path, so it depends on no local of this command.
        auto counted = tasks::wait_blocking([folder] { return count::entries_under(folder); },
                                            "count activity entries");
        // Two results are nested: the outer one tells whether the task itself ran, the inner one
        // whether the listing worked. The outer has to be checked first, as the inner exists only
        // on its success.
        if (!counted) return tolvane::Err(nlohmann::json(counted.error()));
        if (!counted.value()) return tolvane::Err(nlohmann::json(counted.value().error().described()));
        return nlohmann::ordered_json(counted.value().value());
    });
}

}  // namespace activity_capture
