// Checkpoint summaries and conflict proposals handed to the agent sidecar.
#include "checkpoint/summary.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "access_choice/access_choice.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/conversation_provider.h"
#include "logging/logging.h"
#include "sidecar/send.h"
#include "tolvane_model/tolvane_model.h"

namespace checkpoint {
namespace {

// Two UI commands become one JSON line each for the sidecar. A handler reads its arguments from
// the invocation, a sender looks up the model or provider and the access binding, and a builder
// puts the line together from those values alone, touching no app state. The sender then passes
// the line on with the provider's program path, and the status of that send becomes the command's
// answer.
constexpr std::string_view SUMMARY_LOG_TARGET = "tolvane_desktop_lib::checkpoint";

// Absent text becomes an explicit null, so the key still appears in the line; an empty string
// stays an empty string.
nlohmann::json summary_text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The view points into the caller's string and copies nothing, so `access` must outlive every use
// of the result; a temporary passed here would leave it dangling.
std::optional<std::string_view> summary_access_view(const std::optional<std::string>& access) {
    return access ? std::optional<std::string_view>(*access) : std::nullopt;
}

// The provider's CLI path for the send, when it resolves; a provider whose program cannot be
// found is not told one (the sidecar answers the request itself).
std::vector<std::pair<std::string, std::string>> summary_provider_paths(const std::string& provider) {
    auto bin = sidecar::resolve_provider_bin(provider);
    if (!bin) {
        // A failed lookup is only logged: the empty list still goes to the send, so the command
        // does not fail here.
        logging::debug(SUMMARY_LOG_TARGET, "[checkpoint] no program path for " + logging::outside_value(provider) +
                                               ": " + logging::outside_value(bin.error()));
        return {};
    }
    return {{provider, std::move(*bin)}};
}

// Success answers null, which tells only that the send succeeded; a failed send's error is carried
// as JSON.
tolvane::CommandResult summary_sent_or_error(const tolvane::Status& sent) {
    if (!sent) return tolvane::Err{nlohmann::json(sent.error())};
    return nlohmann::ordered_json(nullptr);
}

tolvane::CommandResult summarize_checkpoint_command(tolvane::Invocation& inv) {
    SummaryRequest request;
    request.checkpoint_id = inv.required<std::string>("checkpointId");
    request.user_prompt = inv.required<std::string>("userPrompt");
    request.files = inv.required<std::vector<std::string>>("files");
    request.diffs = inv.optional<std::string>("diffs");
    request.access = inv.optional<std::string>("access");
    request.provider = inv.required<std::string>("provider");
    request.conversation_id = inv.optional<std::string>("conversationId");
    // The label comes from the invocation, not from the arguments, so the line's `id` names the
    // window that made the call.
    request.label = inv.window();
    return summary_sent_or_error(summarize_checkpoint(inv.state<tolvane::AppState>(), request));
}

tolvane::CommandResult resolve_merge_conflict_command(tolvane::Invocation& inv) {
    // Kept as raw JSON, so the shape of the entries is not checked here, unlike the list of
    // strings a summary takes.
    const auto files = inv.required<nlohmann::json>("files");
    const auto access = inv.optional<std::string>("access");
    return summary_sent_or_error(resolve_merge_conflict(inv.state<tolvane::AppState>(), inv.window(), files, access));
}

}  // namespace

nlohmann::json summarize_command(const SummaryRequest& request, const nlohmann::json& binding,
                                 const tolvane_model::UtilityModel& model) {
    // This JSON type keeps its keys sorted, so the order of the assignments does not affect the
    // text sent.
    nlohmann::json line = nlohmann::json::object();
    line["binding"] = binding;
    line["checkpointId"] = request.checkpoint_id;
    line["cmd"] = "summarize";
    line["diffs"] = summary_text_or_null(request.diffs);
    line["files"] = request.files;
    // Label "main" gives "main__summarize". Two requests from one window share this id;
    // `checkpointId` is what tells different checkpoints apart.
    line["id"] = request.label + "__summarize";
    line["localApiKey"] = summary_text_or_null(model.api_key);
    line["localBaseUrl"] = summary_text_or_null(model.base_url);
    line["localModelId"] = summary_text_or_null(model.model_id);
    line["modelSource"] =
        model.source ? nlohmann::json(tolvane_model::source_text(*model.source)) : nlohmann::json(nullptr);
    line["provider"] = request.provider;
    line["userPrompt"] = request.user_prompt;
    return line;
}

tolvane::Status summarize_checkpoint(tolvane::AppState& app, const SummaryRequest& request) {
    // Looked up first, because the side-job model is chosen from this model together with the
    // provider.
    const auto model = tolvane::conversation_model(app.windows, request.label, request.conversation_id);
    // No lock is held here: the side-job model may wait for a local server to start.
    const auto utility = tolvane_model::utility_model(model, request.provider);
    const auto binding = access_choice::binding_json(request.provider, summary_access_view(request.access));
    return sidecar::send_with_provider_bins(summary_provider_paths(request.provider),
                                            {summarize_command(request, binding, utility)});
}

nlohmann::json resolve_conflict_command(const std::string& label, const std::string& provider,
                                        const nlohmann::json& binding, const nlohmann::json& files) {
    nlohmann::json line = nlohmann::json::object();
    line["binding"] = binding;
    line["cmd"] = "resolve_conflict";
    line["files"] = files;
    // The suffix keeps this id apart from the same window's summary: "main__resolve_conflict"
    // against "main__summarize".
    line["id"] = label + "__resolve_conflict";
    line["provider"] = provider;
    return line;
}

tolvane::Status resolve_merge_conflict(tolvane::AppState& app, const std::string& label, const nlohmann::json& files,
                                       const std::optional<std::string>& access) {
    // This command takes no conversation id, hence the nullopt. The one provider found here serves
    // the binding, the program path and the line, so the three agree.
    const std::string provider = tolvane::conversation_provider(app.windows, label, std::nullopt);
    const auto binding = access_choice::binding_json(provider, summary_access_view(access));
    return sidecar::send_with_provider_bins(summary_provider_paths(provider),
                                            {resolve_conflict_command(label, provider, binding, files)});
}

void register_summary_commands(tolvane::Commands& commands) {
    commands.add("summarize_checkpoint", summarize_checkpoint_command);
    commands.add("resolve_merge_conflict", resolve_merge_conflict_command);
}

}  // namespace checkpoint
