// Earlier chat sessions of the agent harnesses: the command that has every provider list its
// earlier chat sessions for the folder a window works in. The core lists nothing itself: it
// writes one `list_sessions` line per provider to the sidecar and answers as soon as they are
// written; each provider's answer reaches the window later as a `session-event`.
//
// Thread-safety: every function may be called from any thread. `list_chat_sessions` takes the
// window map's lock only for the folder lookup and blocks while it writes to the sidecar, so it
// runs on a pool thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ground/result.h"
#include "lib/window_state.h"

namespace tolvane {
class Commands;
}

namespace conversations {

// The providers asked, in this order; every one is asked every time (one that cannot list
// answers with its error line).
inline constexpr std::array<const char*, 5> LISTING_PROVIDERS = {"tolvane", "claude", "openai", "gemini", "mistral"};

// One `list_sessions` sidecar command: `cmd`, `id` ("<label>__sessions_<provider>", so the answer
// is routed to the window and belongs to no conversation), `provider`, `requestId` (null when
// absent) and `workingDir`.
nlohmann::json list_sessions_command(const std::string& label, const std::string& provider,
                                     std::optional<std::uint32_t> request_id,
                                     const std::filesystem::path& working_dir);

// Writes the five `list_sessions` lines for the window's working folder (its active session's
// worktree when it has one) and returns once they are written. Errors: those of
// `window_working_dir` ("Window state not found", "No working directory set"), with nothing
// written, or the sidecar send's text.
tolvane::Status list_chat_sessions(tolvane::WindowMap& windows, const std::string& label,
                                   std::optional<std::uint32_t> request_id);

// Registers `list_chat_sessions` (argument `requestId`, optional).
void register_chat_session_commands(tolvane::Commands& commands);

}  // namespace conversations
