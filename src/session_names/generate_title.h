// The command `generate_conversation_title`: asks the conversation's own agent, through the
// sidecar, to propose a short title from the user's first message. The command only hands the
// `tab_name` line over; the reply arrives later on the sidecar's output and is applied there
// (`session_names::apply_generated_title`), so no request is remembered here.
//
// Thread-safety: the functions may be called from any thread; the command blocks (the model
// choice may start a local server, the hand-off may start the sidecar), so it runs on the pool.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ground/result.h"
#include "tolvane_model/tolvane_model.h"

namespace tolvane {
class Commands;
struct AppState;
}

namespace session_names {

// What one `tab_name` line is built from.
struct TitleRequest {
    std::string label;
    std::string conversation_id;
    std::string provider;
    // The user's first message, whole.
    std::string prompt;
    // The access binding of the provider (it may hold a credential: a secret).
    nlohmann::json binding;
    tolvane_model::UtilityModel model;
};

// The `tab_name` command line: `binding`, `cmd`, `id` ("<label>__<conversation>__tabname"),
// `localApiKey`, `localBaseUrl`, `localModelId`, `modelSource` (each null when absent), `prompt`,
// `provider`. Its keys sort ascending when written.
nlohmann::json tab_name_command(const TitleRequest& request);

// Finds the conversation's provider ("claude" when the conversation is not found) and model, asks
// for the side-job model, and hands the line to the sidecar (starting one when none runs). Answers
// once it is written, or the sidecar's error text.
tolvane::Status generate_conversation_title(tolvane::AppState& app, const std::string& label,
                                            const std::string& conversation_id, const std::string& prompt,
                                            const std::optional<std::string>& access);

void register_commands(tolvane::Commands& commands);

}  // namespace session_names
