// The Codex model list's commands: read the CLI's cache, or have the CLI rewrite it first.
#include <exception>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "tolvane_model/codex_models.h"
#include "tolvane_model/commands.h"

namespace tolvane_model {

void register_codex_commands(tolvane::Commands& commands) {
    // Both run as pool tasks already, so the blocking reads happen off the main thread; a read
    // that throws is the "task failed" the UI hears.
    commands.add("read_codex_models", [](tolvane::Invocation&) -> tolvane::CommandResult {
        try {
            return codex_models::read_cache().to_json();
        } catch (const std::exception& e) {
            return tolvane::Err<nlohmann::json>{std::string("read codex models task failed: ") + e.what()};
        }
    });
    commands.add("refresh_codex_models", [](tolvane::Invocation&) -> tolvane::CommandResult {
        try {
            return codex_models::refresh_codex_models().to_json();
        } catch (const std::exception& e) {
            return tolvane::Err<nlohmann::json>{std::string("read codex models task failed: ") + e.what()};
        }
    });
}

}  // namespace tolvane_model
