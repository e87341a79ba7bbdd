// `register_sealed_html` and `release_sealed_html`: the store's two UI commands.
#include "sealed_html/commands.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "sealed_html/sealed_html.h"

namespace sealed_html {

// Each handler looks the store up when it is called instead of capturing it here, so adding the
// commands does not itself need a SealedDocuments.
void register_commands(tolvane::Commands& commands) {
    commands.add("register_sealed_html", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto html = call.required<std::string>("html");
        auto& store = call.state<SealedDocuments>();
        // The text is moved through to the store, so a large document is not copied on this step;
        // `html` must not be read afterwards.
        auto registration = register_html(store, std::move(html));
        if (!registration) {
            // The UI receives this object, not a text.
            nlohmann::json error = nlohmann::json::object();
            error["kind"] = registration.error().kind;
            error["message"] = registration.error().message;
            return tolvane::Err{std::move(error)};
        }
        nlohmann::ordered_json answer;
        answer["url"] = registration->url;
        answer["token"] = registration->token;
        return answer;
    });
    commands.add("release_sealed_html", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto token = call.required<std::string>("token");
        // Removing an unknown token does nothing, so releasing the same token twice answers null
        // both times.
        call.state<SealedDocuments>().remove(token);
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace sealed_html
