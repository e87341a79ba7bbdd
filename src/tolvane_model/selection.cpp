// The selection of the model source: reading both stored forms, writing the current one exactly,
// usability, the stored self-hosted endpoint, and what follows a change of model.
#include "tolvane_model/selection.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "json/json.h"
#include "platform/calls.h"
#include "preferences/preferences.h"
#include "tolvane_model/slot.h"
#include "tolvane_model/text.h"

namespace tolvane_model {
namespace {


// The `mastra` entry of the agents, or one with nothing set.
preferences::AgentPreferences selection_mastra_entry() {
    // `agents` is a local object, so moving the entry out of it below leaves the stored
    // preferences alone.
    auto agents = preferences::get().agents;
    const auto found = agents.find("mastra");
    if (found == agents.end()) return {};
    return std::move(found->second);
}

// The stored (JSON) form of a source: exactly one of three texts; "on-device" is a picker value.
std::optional<Source> selection_stored_source(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text == "cloud") return Source::cloud;
    if (text == "local") return Source::on_device;
    if (text == "self-hosted") return Source::self_hosted;
    return std::nullopt;
}

// The writable twin of source_model: both must map a source to the same field, or a model would be
// saved in one place and read from another.
std::string& selection_model_slot(SourceModels& models, Source source) {
    switch (source) {
        case Source::cloud: return models.cloud;
        case Source::on_device: return models.local;
        case Source::self_hosted: return models.self_hosted;
    }
    return models.local;
}

// The older form: `source` and `modelId`, both required and of their type.
std::optional<Selection> selection_from_legacy(const json::Value& stored) {
    const auto source = stored.find("source");
    const auto model = stored.find("modelId");
    if (source == stored.end() || model == stored.end() || !model->is_string()) return std::nullopt;
    const auto active = selection_stored_source(*source);
    if (!active) return std::nullopt;
    Selection selection;
    selection.active_source = *active;
    // The older form knows one model, which goes to the slot of its own source; the other two
    // slots keep their defaults.
    selection_model_slot(selection.models, *active) = model->get<std::string>();
    return selection;
}

// A missing key keeps its default, but a key with a value that is not text rejects the whole set:
// {"local": "qwen3.5-9b"} is accepted, {"local": 5} is not.
std::optional<SourceModels> selection_models_from(const json::Value& stored) {
    if (!stored.is_object()) return std::nullopt;
    SourceModels models;
    const std::pair<const char*, std::string*> keys[] = {
        {"local", &models.local}, {"selfHosted", &models.self_hosted}, {"cloud", &models.cloud}};
    for (const auto& [key, field] : keys) {
        const auto value = stored.find(key);
        if (value == stored.end()) continue;
        if (!value->is_string()) return std::nullopt;
        *field = value->get<std::string>();
    }
    return models;
}

// The current form: each key has a default, one unreadable value spoils the whole object.
std::optional<Selection> selection_from_current(const json::Value& stored) {
    // An empty object is a valid current form and gives the struct's own defaults, so
    // read_selection does not go on to the memory-based default for it.
    Selection selection;
    if (const auto active = stored.find("activeSource"); active != stored.end()) {
        const auto source = selection_stored_source(*active);
        if (!source) return std::nullopt;
        selection.active_source = *source;
    }
    if (const auto models = stored.find("models"); models != stored.end()) {
        auto read = selection_models_from(*models);
        if (!read) return std::nullopt;
        selection.models = std::move(*read);
    }
    if (const auto window = stored.find("cloudContextWindow"); window != stored.end() && !window->is_null()) {
        auto count = json::as_u32(*window);
        if (!count) return std::nullopt;
        selection.cloud_context_window = *count;
    }
    return selection;
}

// A patch that turns `stored` into exactly `wanted`: keys the wanted value lacks are removed,
// nested objects are made exact the same way.
json::Value selection_exact_patch(const json::Value* stored, const json::Value& wanted) {
    // With no object on both sides there is nothing to compare key by key, so the wanted value
    // replaces the old one whole. This also ends the recursion.
    if (!wanted.is_object() || !stored || !stored->is_object()) return wanted;
    json::Value patch = json::Value::object();
    for (const auto& [key, value] : stored->items()) {
        // Stored {"source": "cloud", "modelId": "m"} yields null for both keys beside the new
        // ones. Were they left behind, read_selection would go on recognising the older form and
        // ignore what was just written.
        if (!wanted.contains(key)) patch[key] = nullptr;
    }
    for (const auto& [key, value] : wanted.items()) {
        const auto old = stored->find(key);
        patch[key] = selection_exact_patch(old == stored->end() ? nullptr : &*old, value);
    }
    return patch;
}

tolvane::Err<std::string> selection_config_error(std::string_view reason) {
    std::string text = "parse self-hosted config: ";
    text.append(reason);
    return tolvane::fail(std::move(text));
}

}  // namespace

// Only the on-device model is chosen here, by memory; the active source and the other models keep
// the struct's defaults.
Selection default_selection(std::optional<std::uint64_t> total_ram) {
    Selection selection;
    selection.models.local = std::string(default_model(total_ram).id);
    return selection;
}

Selection read_selection() {
    const auto entry = selection_mastra_entry();
    if (entry.selection && entry.selection->is_object()) {
        // The older form must be tried first. The current reader ignores keys it does not know, so
        // it would accept {"source", "modelId"} as an object with nothing set and lose the user's
        // choice.
        if (auto older = selection_from_legacy(*entry.selection)) return std::move(*older);
        if (auto current = selection_from_current(*entry.selection)) return std::move(*current);
    }
    // Reached when nothing is stored or neither form can be read. The default is only returned,
    // not saved, so a later read works it out again.
    return default_selection(total_ram_bytes());
}

nlohmann::json selection_json(const Selection& selection) {
    return {{"activeSource", std::string(source_text(selection.active_source))},
            {"models",
             {{"local", selection.models.local},
              {"selfHosted", selection.models.self_hosted},
              {"cloud", selection.models.cloud}}},
            {"cloudContextWindow", selection.cloud_context_window ? json::Value(*selection.cloud_context_window)
                                                                  : json::Value(nullptr)}};
}

// The patch is nested under the `mastra` agent, so callers name keys of that entry only, such as
// `selection`.
tolvane::Status update_tolvane_preferences(const nlohmann::json& patch) {
    auto updated = preferences::update({{"agents", {{"mastra", patch}}}});
    if (!updated) return tolvane::fail(updated.error());
    return {};
}

tolvane::Status write_selection(const Selection& selection) {
    // The stored value is read afresh because the patch has to name the keys to remove, and those
    // depend on what is there now.
    const auto entry = selection_mastra_entry();
    const json::Value* stored = entry.selection ? &*entry.selection : nullptr;
    // A null window in the patch removes the key, so none leaves nothing behind.
    return update_tolvane_preferences({{"selection", selection_exact_patch(stored, selection_json(selection))}});
}

const std::string& source_model(const Selection& selection, Source source) {
    switch (source) {
        case Source::cloud: return selection.models.cloud;
        case Source::on_device: return selection.models.local;
        case Source::self_hosted: return selection.models.self_hosted;
    }
    return selection.models.local;
}

// Changes one source's model and leaves the active source as it is. The rest of the selection is
// read and written back, so a selection in the older form is stored in the current one afterwards.
tolvane::Status set_source_model(Source source, const std::string& model_id) {
    Selection selection = read_selection();
    selection_model_slot(selection.models, source) = model_id;
    return write_selection(selection);
}

const ModelEntry& selected_model() {
    const Selection selection = read_selection();
    // The stored id may be blank or name a model outside the table; either falls back to the
    // default by memory. The id is trimmed for the lookup only, not in the preferences.
    if (const ModelEntry* entry = find_model(trimmed(selection.models.local))) return *entry;
    return default_model(total_ram_bytes());
}

tolvane::Result<SelfHosted> read_self_hosted() {
    const auto entry = selection_mastra_entry();
    // Having no entry is told apart from having a malformed one: only the latter gets the "parse
    // self-hosted config" prefix.
    if (!entry.self_hosted) return tolvane::fail("No self-hosted endpoint is configured.");
    const json::Value& stored = *entry.self_hosted;
    if (!stored.is_object()) {
        return selection_config_error("invalid type: " + json::describe(stored) + ", expected struct SelfHosted");
    }
    SelfHosted config;
    const auto base_url = stored.find("baseUrl");
    if (base_url == stored.end()) return selection_config_error("missing field `baseUrl`");
    auto url = json::as_string(*base_url);
    if (!url) return selection_config_error(url.error());
    config.base_url = std::move(*url);
    // A missing or null window leaves it unset, whereas a value as_u32 refuses fails the whole
    // read, base address included.
    if (const auto window = stored.find("contextWindow"); window != stored.end() && !window->is_null()) {
        auto count = json::as_u32(*window);
        if (!count) return selection_config_error(count.error());
        config.context_window = *count;
    }
    return config;
}

bool is_usable(Source source) {
    switch (source) {
        case Source::cloud: return auth::load_session().has_value();
        // Checks the model that would really be used, so a complete default model counts even when
        // the stored id is unknown.
        case Source::on_device: return is_downloaded(selected_model());
        case Source::self_hosted: {
            auto config = read_self_hosted();
            // An endpoint that cannot be read and one whose address is only white space are both
            // unusable. The endpoint is not contacted.
            return config && !trimmed(config->base_url).empty();
        }
    }
    return false;
}

void after_model_set(Source source) {
    // The stop call comes before the event, so windows are told of the change only after it has
    // returned. The other sources leave the server alone.
    if (source == Source::on_device) stop_managed_server();
    emit_model_changed();
}

void emit_model_changed() {
    // Everything thrown is swallowed, so a failed notice cannot make a change that is already
    // stored look like a failure to the caller.
    try {
        platform::emit("tolvane-model-changed", nullptr);
    } catch (...) {
        // A window that cannot be told refreshes on its next focus.
    }
}

tasks::FairMutex& selection_lock() {
    // Built on the first call, which the language makes safe across threads, and shared by all
    // callers. set_source_model reads and writes in separate steps without taking it, so a caller
    // that needs the two to be one step must hold it around the call.
    static tasks::FairMutex lock;
    return lock;
}

}  // namespace tolvane_model
