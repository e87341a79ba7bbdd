// The command `generate_conversation_title`.
#include "session_names/generate_title.h"

#include <nlohmann/json.hpp>

#include "access_choice/access_choice.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/conversation_provider.h"
#include "sidecar/send.h"

namespace session_names {
namespace {

// Builds one JSON line that asks for a conversation title and hands it to the sidecar.
// generate_conversation_title gathers the provider, model and access binding into a TitleRequest,
// tab_name_command turns that into the line, and the registered command translates the outcome for
// its caller. The provider must be found first, since the model choice and the binding both depend
// on it.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json tab_name_command(const TitleRequest& request) {
    // nlohmann::json keeps object keys in a sorted map, so the order of the assignments below does
    // not change the output.
    nlohmann::json line = nlohmann::json::object();
    line["binding"] = request.binding;
    line["cmd"] = "tab_name";
    // Window main and conversation c1 give main__c1__tabname. This is the only field set from the
    // label and the conversation id.
    line["id"] = request.label + "__" + request.conversation_id + "__tabname";
    line["localApiKey"] = text_or_null(request.model.api_key);
    line["localBaseUrl"] = text_or_null(request.model.base_url);
    line["localModelId"] = text_or_null(request.model.model_id);
    line["modelSource"] = request.model.source ? nlohmann::json(tolvane_model::source_text(*request.model.source))
                                               : nlohmann::json(nullptr);
    line["prompt"] = request.prompt;
    line["provider"] = request.provider;
    return line;
}

tolvane::Status generate_conversation_title(tolvane::AppState& app, const std::string& label,
                                            const std::string& conversation_id, const std::string& prompt,
                                            const std::optional<std::string>& access) {
    TitleRequest request;
    request.label = label;
    request.conversation_id = conversation_id;
    request.prompt = prompt;
    request.provider = tolvane::conversation_provider(app.windows, label, conversation_id);
    const auto model = tolvane::conversation_model(app.windows, label, conversation_id);
    // No lock is held here: the model choice may wait for a local server to start.
    request.model = tolvane_model::utility_model(model, request.provider);
    // The view only borrows the text of access, which outlives this call. No access choice is
    // passed on as nullopt, not as an empty string.
    request.binding = access_choice::binding_json(request.provider, access ? std::optional<std::string_view>(*access)
                                                                          : std::nullopt);
    // The finished line can carry an API key as well as the binding, so it must not be written to
    // a log.
    return sidecar::send_with_provider_bins({}, {tab_name_command(request)});
}

void register_commands(tolvane::Commands& commands) {
    commands.add("generate_conversation_title", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto prompt = inv.required<std::string>("prompt");
        const auto conversation_id = inv.required<std::string>("conversationId");
        const auto access = inv.optional<std::string>("access");
        auto sent =
            generate_conversation_title(inv.state<tolvane::AppState>(), inv.window(), conversation_id, prompt, access);
        if (!sent) return tolvane::Err{nlohmann::json(sent.error())};
        // Null, because the title is not known yet when the command answers.
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace session_names
