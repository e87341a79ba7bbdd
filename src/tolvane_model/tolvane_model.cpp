// Model sources: the parse of a source's name, and the interim bodies of the four seams that serve
// the cloud source only until the local model server and the self-hosted endpoint are built.
#include "tolvane_model/tolvane_model.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "auth/tokens.h"
#include "config/settings.h"
#include "json/json.h"
#include "logging/logging.h"
#include "preferences/preferences.h"

namespace tolvane_model {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::tolvane_model";
constexpr std::string_view BLANKS = " \t\n\r\f\v";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// The stored form of a source: exactly one of these three texts ("on-device" is a picker value,
// not a stored one).
std::optional<Source> stored_source(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text == "cloud") return Source::cloud;
    if (text == "local") return Source::on_device;
    if (text == "self-hosted") return Source::self_hosted;
    return std::nullopt;
}

// The older stored form: `source` and `modelId`, both required.
std::optional<Source> legacy_source(const json::Value& selection) {
    const auto source = selection.find("source");
    const auto model = selection.find("modelId");
    if (source == selection.end() || model == selection.end() || !model->is_string()) return std::nullopt;
    return stored_source(*source);
}

bool models_read(const json::Value& selection) {
    const auto models = selection.find("models");
    if (models == selection.end()) return true;
    if (!models->is_object()) return false;
    for (const char* key : {"local", "selfHosted", "cloud"}) {
        const auto model = models->find(key);
        if (model != models->end() && !model->is_string()) return false;
    }
    return true;
}

bool context_window_reads(const json::Value& selection) {
    const auto window = selection.find("cloudContextWindow");
    return window == selection.end() || window->is_null() || json::as_u32(*window).ok();
}

// The current form: every key defaulted (a missing `activeSource` is the on-device source), but
// one unreadable value makes the whole selection unreadable.
std::optional<Source> current_source(const json::Value& selection) {
    if (!models_read(selection) || !context_window_reads(selection)) return std::nullopt;
    const auto active = selection.find("activeSource");
    if (active == selection.end()) return Source::on_device;
    return stored_source(*active);
}

// The source of the stored selection when one is stored and reads; the older form is tried
// first, because it would also read as a current selection and lose its choice.
std::optional<Source> stored_selection() {
    const auto agents = preferences::get().agents;
    const auto mastra = agents.find("mastra");
    if (mastra == agents.end() || !mastra->second.selection) return std::nullopt;
    const json::Value& selection = *mastra->second.selection;
    if (!selection.is_object()) return std::nullopt;
    if (auto older = legacy_source(selection)) return older;
    return current_source(selection);
}

Source interim_effective_source() {
    if (auto stored = stored_selection()) return *stored;
    return Source::cloud;
}

tolvane::Result<std::string> interim_ensure_local_server(Source source) {
    if (const char* url = std::getenv("TOLVANE_LOCAL_OPENAI_BASE_URL"); url && !trimmed(url).empty()) {
        return std::string(url);
    }
    if (source == Source::cloud) return config::api_base() + "/llm/v1";
    return tolvane::fail("this model source is not available yet");
}

RuntimeExtras interim_local_runtime_extras(Source source) {
    RuntimeExtras extras;
    if (source != Source::cloud) return extras;
    auto token = auth::get_tolvane_access_token();
    if (!token) {
        // The refresh's message never holds a token.
        logging::warn(TARGET, "tolvane cloud: access-token refresh failed, chat will 401: " + token.error());
        return extras;
    }
    extras.api_key = std::move(token).value();
    return extras;
}

}  // namespace

std::optional<Source> parse_source(std::string_view text) {
    const auto name = trimmed(text);
    if (name == "cloud") return Source::cloud;
    if (name == "local" || name == "on-device") return Source::on_device;
    if (name == "self-hosted") return Source::self_hosted;
    return std::nullopt;
}

tolvane::Hook<Source()> effective_source{interim_effective_source};

tolvane::Hook<tolvane::Result<std::string>(Source)> ensure_local_server{interim_ensure_local_server};

tolvane::Hook<RuntimeExtras(Source)> local_runtime_extras{interim_local_runtime_extras};

tolvane::Hook<std::uint32_t(Source)> context_window_for{
    [](Source source) -> std::uint32_t { return source == Source::cloud ? 200000 : 8192; }};

std::string_view source_text(Source source) {
    switch (source) {
        case Source::cloud: return "cloud";
        case Source::on_device: return "local";
        case Source::self_hosted: return "self-hosted";
    }
    return "cloud";
}

tolvane::Hook<UtilityModel(const std::optional<std::string>&, const std::string&)> utility_model{
    [](const std::optional<std::string>&, const std::string&) { return UtilityModel{}; }};

}  // namespace tolvane_model
