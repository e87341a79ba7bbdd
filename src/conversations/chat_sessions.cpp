// Earlier chat sessions: the `list_sessions` lines written to the sidecar.
#include "conversations/chat_sessions.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "sidecar/send.h"

namespace conversations {

// Builds one line without sending it. Label `main` and provider `claude` give the id
// `main__sessions_claude`; a repeated request from that window gets the same id, so only
// `requestId` tells the two apart.
nlohmann::json list_sessions_command(const std::string& label, const std::string& provider,
                                     std::optional<std::uint32_t> request_id,
                                     const std::filesystem::path& working_dir) {
    nlohmann::json line = nlohmann::json::object();
    line["cmd"] = "list_sessions";
    line["id"] = label + "__sessions_" + provider;
    line["provider"] = provider;
    // Both arms are wrapped in `json` because a number and `nullptr` share no common type for the
    // conditional.
    line["requestId"] = request_id ? nlohmann::json(*request_id) : nlohmann::json(nullptr);
    line["workingDir"] = working_dir.string();
    return line;
}

tolvane::Status list_chat_sessions(tolvane::WindowMap& windows, const std::string& label,
                                   std::optional<std::uint32_t> request_id) {
    // Looked up once, before any line is built, so every provider is asked about the same folder
    // even if the window's active session changes meanwhile.
    auto folder = tolvane::window_working_dir(windows, label);
    if (!folder) return tolvane::fail(folder.error());
    std::vector<nlohmann::json> lines;
    for (const char* provider : LISTING_PROVIDERS)
        lines.push_back(list_sessions_command(label, provider, request_id, *folder));
    // The lines go out in one call, so a single status covers the whole batch.
    return sidecar::send_with_provider_bins({}, lines);
}

void register_chat_session_commands(tolvane::Commands& commands) {
    commands.add("list_chat_sessions", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto request_id = inv.optional<std::uint32_t>("requestId");
        auto& app = inv.state<tolvane::AppState>();
        auto sent = list_chat_sessions(app.windows, inv.window(), request_id);
        if (!sent) return tolvane::Err{nlohmann::json(sent.error())};
        // Null only acknowledges the write; it carries no sessions.
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace conversations
