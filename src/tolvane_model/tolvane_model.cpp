// Model sources: the parse of a source's name and the bodies of the seams a chat and a side job
// use: the source really used, the context window, the model id and key, and the side job's fields.
#include "tolvane_model/tolvane_model.h"

#include <nlohmann/json.hpp>

#include "auth/tokens.h"
#include "logging/logging.h"
#include "tolvane_model/selection.h"
#include "tolvane_model/server.h"
#include "tolvane_model/self_hosted.h"
#include "tolvane_model/text.h"

namespace tolvane_model {
namespace {

constexpr std::string_view TOLVANE_MODEL_TARGET = "tolvane_desktop_lib::tolvane_model";
// The chosen model id of a source, trimmed; none when blank.
std::optional<std::string> tolvane_model_chosen_id(const Selection& selection, Source source) {
    const auto id = trimmed(source_model(selection, source));
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

RuntimeExtras tolvane_model_runtime_extras(Source source) {
    RuntimeExtras extras;
    // The local server serves one model and asks for no key.
    if (source == Source::on_device) return extras;
    extras.model_id = tolvane_model_chosen_id(read_selection(), source);
    if (source == Source::self_hosted) {
        extras.api_key = read_self_hosted_key();
        return extras;
    }
    auto token = auth::get_tolvane_access_token();
    if (!token) {
        // The refresh's message never holds a token.
        logging::warn(TOLVANE_MODEL_TARGET, "tolvane cloud: access-token refresh failed, chat will 401: " + token.error());
        return extras;
    }
    extras.api_key = std::move(token).value();
    return extras;
}

// The source really used: the chosen one when it can serve, else the first usable of local,
// self-hosted and cloud, else the chosen one all the same.
Source tolvane_model_effective_source() {
    const Source chosen = read_selection().active_source;
    if (is_usable(chosen)) return chosen;
    for (Source fallback : {Source::on_device, Source::self_hosted, Source::cloud}) {
        if (is_usable(fallback)) return fallback;
    }
    return chosen;
}

std::uint32_t tolvane_model_context_window(Source source) {
    constexpr std::uint32_t SMALL_WINDOW = 8192;
    switch (source) {
        case Source::on_device: return SMALL_WINDOW;
        case Source::self_hosted: {
            auto config = read_self_hosted();
            return config && config->context_window ? *config->context_window : SMALL_WINDOW;
        }
        case Source::cloud: return read_selection().cloud_context_window.value_or(200000);
    }
    return SMALL_WINDOW;
}

UtilityModel tolvane_model_utility_model(const std::optional<std::string>& model, const std::string& provider) {
    UtilityModel utility;
    if (provider != "tolvane") return utility;
    const auto named = model ? parse_source(*model) : std::nullopt;
    const Source source = named ? *named : effective_source();
    // The endpoint first: for the local source it waits until the server answers. A failure only
    // leaves the endpoint out; the job still goes to the sidecar.
    if (auto url = ensure_local_server(source)) utility.base_url = std::move(*url);
    auto extras = local_runtime_extras(source);
    utility.model_id = std::move(extras.model_id);
    utility.api_key = std::move(extras.api_key);
    utility.source = source;
    return utility;
}

}  // namespace

std::optional<Source> parse_source(std::string_view text) {
    const auto name = trimmed(text);
    if (name == "cloud") return Source::cloud;
    if (name == "local" || name == "on-device") return Source::on_device;
    if (name == "self-hosted") return Source::self_hosted;
    return std::nullopt;
}

tolvane::Hook<Source()> effective_source{tolvane_model_effective_source};

tolvane::Hook<tolvane::Result<std::string>(Source)> ensure_local_server{serve_local_endpoint};

tolvane::Hook<RuntimeExtras(Source)> local_runtime_extras{tolvane_model_runtime_extras};

tolvane::Hook<std::uint32_t(Source)> context_window_for{tolvane_model_context_window};

std::string_view source_text(Source source) {
    switch (source) {
        case Source::cloud: return "cloud";
        case Source::on_device: return "local";
        case Source::self_hosted: return "self-hosted";
    }
    return "cloud";
}

tolvane::Hook<UtilityModel(const std::optional<std::string>&, const std::string&)> utility_model{tolvane_model_utility_model};

}  // namespace tolvane_model
