// Model-written help through the agent sidecar: a short name and description for a checkpoint
// (`summarize_checkpoint`, a `summarize` line) and proposed contents for conflicted files
// (`resolve_merge_conflict`, a `resolve_conflict` line). Each command hands one line to the
// sidecar (starting one when none runs) and answers null once it is written; the model's reply
// comes back later on the sidecar's output and reaches the window unchanged as `session-event`
// (`summary`/`summary_error`, `conflict_resolution`/`conflict_resolution_error`). Nothing is
// remembered about a request: no table, no time limit, no retry.
//
// Thread-safety: every function may be called from any thread; the senders block (the side-job
// model may start a local server, the hand-off may start the sidecar), so they run on the pool.
// The window map's lock is taken only inside the conversation lookups, never across a send.
//
// Errors: the sidecar's own texts ("Failed to start Node.js sidecar: <cause>. Is Node.js 18+
// installed?", "Failed to send to sidecar: <cause>").
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"

namespace tolvane {
class Commands;
struct AppState;
}  // namespace tolvane

namespace tolvane_model {
struct UtilityModel;
}

namespace checkpoint {

// The arguments of `summarize_checkpoint`, as the UI sends them, and the calling window.
struct SummaryRequest {
    std::string label;  // the calling window
    std::string checkpoint_id;
    std::string user_prompt;
    std::vector<std::string> files;
    std::optional<std::string> diffs;
    std::string provider;
    std::optional<std::string> access;
    std::optional<std::string> conversation_id;
};

// The `summarize` line: `binding`, `checkpointId`, `cmd`, `diffs` (null when absent), `files`,
// `id` ("<label>__summarize"), `localApiKey`, `localBaseUrl`, `localModelId`, `modelSource`
// (each null when the side-job model leaves it absent), `provider`, `userPrompt`.
nlohmann::json summarize_command(const SummaryRequest& request, const nlohmann::json& binding,
                                 const tolvane_model::UtilityModel& model);

// Finds the conversation's model (`conversation_id`, else the window's active conversation),
// asks for the side-job model of `provider`, builds the binding and sends the line.
tolvane::Status summarize_checkpoint(tolvane::AppState& app, const SummaryRequest& request);

// The `resolve_conflict` line: `binding`, `cmd`, `files` (unchanged), `id`
// ("<label>__resolve_conflict"), `provider`.
nlohmann::json resolve_conflict_command(const std::string& label, const std::string& provider,
                                        const nlohmann::json& binding, const nlohmann::json& files);

// The provider of the window's active conversation ("claude" when it has none), its binding for
// `access`, and the line sent.
tolvane::Status resolve_merge_conflict(tolvane::AppState& app, const std::string& label, const nlohmann::json& files,
                                       const std::optional<std::string>& access);

// summarize_checkpoint, resolve_merge_conflict.
void register_summary_commands(tolvane::Commands& commands);

}  // namespace checkpoint
