// The selection commands of the model sources: the state of the three sources, and the three
// changes (active source, on-device model, cloud model). Each change reads and writes the
// selection under `selection_lock()`, then tells the windows with the lock released.
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "commands/commands.h"
#include "tolvane_model/commands.h"
#include "tolvane_model/selection.h"
#include "tolvane_model/text.h"

namespace tolvane_model {
namespace {

// Answers one query about the model sources and carries out three changes, each handler being
// registered by name at the end. The query only reads, so it takes no selection lock. A change
// first checks its arguments, then reads, alters and writes the selection as a whole inside an
// inner block; the end of that block releases the lock before the windows are told. A failed write
// returns from inside the block, so no event goes out for a change that was not stored.
tolvane::CommandResult selection_commands_sources(tolvane::Invocation&) {
    const Selection selection = read_selection();
    const bool local = is_downloaded(selected_model());
    const bool self_hosted = is_usable(Source::self_hosted);
    const Source active = effective_source();
    const bool cloud = auth::load_session().has_value();
    nlohmann::ordered_json status;
    // This is the source really used after the fallback, so it can differ from the stored choice
    // in `selection.active_source`.
    status["activeSource"] = std::string(source_text(active));
    status["cloudAvailable"] = cloud;
    status["localAvailable"] = local;
    status["selfHostedAvailable"] = self_hosted;
    status["selfHostedModel"] = selection.models.self_hosted;
    status["cloudModel"] = selection.models.cloud;
    status["cloudContextWindow"] = selection.cloud_context_window ? nlohmann::ordered_json(*selection.cloud_context_window)
                                                                  : nlohmann::ordered_json(nullptr);
    return status;
}

tolvane::CommandResult selection_commands_set_source(tolvane::Invocation& call) {
    const auto text = call.required<std::string>("source");
    const auto source = parse_source(text);
    if (!source) return tolvane::fail("unknown source: " + text);
    {
        std::lock_guard<tasks::FairMutex> hold(selection_lock());
        Selection selection = read_selection();
        // The write replaces the whole stored value, so the model ids and the cloud window must
        // come from the read just above, under the same lock.
        selection.active_source = *source;
        if (auto written = write_selection(selection); !written) return tolvane::fail(written.error());
    }
    // Only the choice changed: a running local server stays.
    emit_model_changed();
    return nullptr;
}

tolvane::CommandResult selection_commands_model_select(tolvane::Invocation& call) {
    const auto model_id = call.required<std::string>("modelId");
    const ModelEntry* entry = find_model(model_id);
    if (!entry) return tolvane::fail("unknown model: " + model_id);
    {
        std::lock_guard<tasks::FairMutex> hold(selection_lock());
        // Only the on-device model id changes; picking a model does not make the local source
        // active.
        if (auto written = set_source_model(Source::on_device, std::string(entry->id)); !written) {
            return tolvane::fail(written.error());
        }
    }
    after_model_set(Source::on_device);
    return nullptr;
}

tolvane::CommandResult selection_commands_cloud_select(tolvane::Invocation& call) {
    const auto model_id = call.required<std::string>("modelId");
    // Absent and 0 end alike below: both replace a stored window with none, so a caller who wants
    // to keep the window must send it again.
    const auto window = call.optional<std::uint32_t>("contextWindow");
    {
        std::lock_guard<tasks::FairMutex> hold(selection_lock());
        Selection selection = read_selection();
        // A blank id becomes empty text, which is stored as no model chosen.
        selection.models.cloud = std::string(trimmed(model_id));
        // 0 means "not known": it clears a window stored before.
        selection.cloud_context_window = window && *window != 0 ? window : std::nullopt;
        if (auto written = write_selection(selection); !written) return tolvane::fail(written.error());
    }
    after_model_set(Source::cloud);
    return nullptr;
}

}  // namespace

void register_selection_commands(tolvane::Commands& commands) {
    commands.add("tolvane_sources", selection_commands_sources);
    commands.add("tolvane_set_source", selection_commands_set_source);
    commands.add("tolvane_model_select", selection_commands_model_select);
    commands.add("tolvane_cloud_select", selection_commands_cloud_select);
}

}  // namespace tolvane_model
