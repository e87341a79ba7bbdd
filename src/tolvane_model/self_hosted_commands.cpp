// The self-hosted commands of the model sources: get, save, probe, select, clear.
#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "credentials/credentials.h"
#include "tolvane_model/commands.h"
#include "tolvane_model/selection.h"
#include "tolvane_model/self_hosted.h"
#include "tolvane_model/text.h"

namespace tolvane_model {

namespace {

// Joins the endpoint helpers, which talk to the network, with the stored configuration and
// selection. Saving and probing both normalize the typed URL and need a successful model listing;
// probing then stops without storing anything. Saving, selecting and clearing do their reading and
// writing of preferences under the selection lock. Selecting and clearing tell the windows once
// the lock is released, while saving sends no event and returns the model list.
bool self_hosted_cmd_blank(std::string_view text) {
    return trimmed(text).empty();
}

nlohmann::ordered_json self_hosted_get_config() {
    auto stored = read_self_hosted();
    // A configuration that cannot be read is no error here: the answer then says not configured,
    // with an empty URL.
    const std::string base_url = stored ? stored->base_url : std::string();
    nlohmann::ordered_json answer;
    answer["configured"] = !self_hosted_cmd_blank(base_url);
    answer["baseUrl"] = base_url;
    // Only the presence of a stored entry is reported; the key itself never enters the answer.
    answer["hasApiKey"] = credentials::read_credential("tolvane-self-hosted").has_value();
    answer["contextWindow"] = nullptr;
    if (stored && stored->context_window) answer["contextWindow"] = *stored->context_window;
    return answer;
}

nlohmann::ordered_json self_hosted_model_list(const std::vector<std::string>& ids) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& id : ids) list.push_back(id);
    return list;
}

tolvane::CommandResult self_hosted_save(const std::string& typed, std::optional<std::uint32_t> given_window) {
    auto base_url = normalize_base_url(typed);
    if (!base_url) return tolvane::fail(base_url.error());
    const auto key = read_self_hosted_key();
    // The listing doubles as a test of the endpoint: if it fails, the command returns before
    // anything is stored.
    auto models = fetch_models(*base_url, key);
    if (!models) return tolvane::fail(models.error());
    // A given 32768 is used as it is and no probe is sent; an absent window or 0 leads to the
    // probes.
    const std::optional<std::uint32_t> window =
        given_window && *given_window > 0 ? given_window : probe_context_window(*base_url, key);

    nlohmann::json config = {{"baseUrl", *base_url}};
    // Taken only after the network calls, which may last 8 s for the listing and 10 s for the
    // probes, so other changes need not wait for them.
    std::lock_guard<tasks::FairMutex> lock(selection_lock());
    if (window) {
        config["contextWindow"] = *window;
    } else {
        // A window found for another endpoint must not carry over to this one: the merge would keep
        // it. For the same endpoint the stored window stays.
        const auto stored = read_self_hosted();
        if (!stored || stored->base_url != *base_url) config["contextWindow"] = nullptr;
    }
    // The merge patch names only `selfHosted`, so the stored selection is left alone; a null
    // window inside it removes that key.
    if (auto written = update_tolvane_preferences({{"selfHosted", config}}); !written) {
        return tolvane::fail(written.error());
    }
    return self_hosted_model_list(*models);
}

tolvane::CommandResult self_hosted_probe(const std::string& typed) {
    auto base_url = normalize_base_url(typed);
    if (!base_url) return tolvane::fail(base_url.error());
    // The command carries no key of its own, so the stored one is used even when the typed URL is
    // new.
    auto models = fetch_models(*base_url, read_self_hosted_key());
    if (!models) return tolvane::fail(models.error());
    return self_hosted_model_list(*models);
}

tolvane::CommandResult self_hosted_select(const std::string& model_id) {
    {
        std::lock_guard<tasks::FairMutex> lock(selection_lock());
        // Checked before the model id, so a missing endpoint is reported ahead of "Pick a model.".
        if (auto stored = read_self_hosted(); !stored) return tolvane::fail(stored.error());
        if (self_hosted_cmd_blank(model_id)) return tolvane::fail("Pick a model.");
        // This sets the model id only; the active source changes through its own command.
        if (auto set = set_source_model(Source::self_hosted, std::string(trimmed(model_id))); !set) {
            return tolvane::fail(set.error());
        }
    }
    after_model_set(Source::self_hosted);
    return nullptr;
}

tolvane::CommandResult self_hosted_clear() {
    {
        std::lock_guard<tasks::FairMutex> lock(selection_lock());
        if (auto removed = update_tolvane_preferences({{"selfHosted", nullptr}}); !removed) {
            return tolvane::fail(removed.error());
        }
        Selection selection = read_selection();
        selection.models.self_hosted.clear();
        // Only a selection that pointed at the removed endpoint moves to on-device; a choice of
        // cloud stays.
        if (selection.active_source == Source::self_hosted) selection.active_source = Source::on_device;
        if (auto written = write_selection(selection); !written) return tolvane::fail(written.error());
    }
    // The change is written: a window that cannot be told must not turn it into a failure.
    emit_model_changed();
    return nullptr;
}

}  // namespace

void register_self_hosted_commands(tolvane::Commands& commands) {
    commands.add("tolvane_self_hosted_get",
                 [](tolvane::Invocation&) -> tolvane::CommandResult { return self_hosted_get_config(); });
    commands.add("tolvane_self_hosted_save", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto base_url = call.required<std::string>("baseUrl");
        const auto window = call.optional<std::uint32_t>("contextWindow");
        return self_hosted_save(base_url, window);
    });
    commands.add("tolvane_self_hosted_probe", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        return self_hosted_probe(call.required<std::string>("baseUrl"));
    });
    commands.add("tolvane_self_hosted_select", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        return self_hosted_select(call.required<std::string>("modelId"));
    });
    commands.add("tolvane_self_hosted_clear",
                 [](tolvane::Invocation&) -> tolvane::CommandResult { return self_hosted_clear(); });
}

}  // namespace tolvane_model
