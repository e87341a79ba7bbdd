// The UI commands of the model sources, one registration per area.
//
// Thread-safety: every `register_*` runs once at start-up, on the main thread.
#pragma once

namespace tolvane {
class Commands;
}

namespace tolvane_model {

// tolvane_sources, tolvane_set_source, tolvane_model_select, tolvane_cloud_select.
void register_selection_commands(tolvane::Commands& commands);
// tolvane_server_status, tolvane_server_warm.
void register_server_commands(tolvane::Commands& commands);
// tolvane_model_catalog, tolvane_model_download, tolvane_model_remove.
void register_catalog_commands(tolvane::Commands& commands);
// read_codex_models, refresh_codex_models.
void register_codex_commands(tolvane::Commands& commands);
// tolvane_self_hosted_get, _save, _probe, _select, _clear.
void register_self_hosted_commands(tolvane::Commands& commands);

}  // namespace tolvane_model
