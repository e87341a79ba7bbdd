// The user's choice of model source for the built-in agent: the active source, one model id per
// source and the cloud model's context window, kept under `agents.mastra.selection` of the
// account's preferences. Reading never fails (an older stored form is understood, anything
// unreadable gives the default); the source really used falls back local, self-hosted, cloud when
// the chosen one cannot serve.
//
// Nothing is cached: every call reads the preferences afresh. A change reads the selection and
// writes it back while holding `selection_lock()`, so two changes never lose one another's field;
// the self-hosted commands hold the same lock around their own read and write.
//
// Thread-safety: every function may be called from any thread. Reads take the preferences lock
// briefly; `after_model_set` may wait for a local server start under way, so changes run on pool
// threads.
//
// Error texts: a change fails only with the preferences update's own text (for example "no
// account has signed in"); `read_self_hosted`: "No self-hosted endpoint is configured.", "parse
// self-hosted config: <reader text>".
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ground/result.h"
#include "tasks/sync.h"
#include "tolvane_model/models.h"
#include "tolvane_model/tolvane_model.h"

namespace tolvane_model {

// The model id chosen for each source; empty text where none was chosen.
struct SourceModels {
    std::string local;
    std::string self_hosted;
    std::string cloud;
    friend bool operator==(const SourceModels&, const SourceModels&) = default;
};

struct Selection {
    Source active_source = Source::on_device;
    SourceModels models;
    std::optional<std::uint32_t> cloud_context_window;
    friend bool operator==(const Selection&, const Selection&) = default;
};

// The stored self-hosted endpoint (`agents.mastra.selfHosted`).
struct SelfHosted {
    std::string base_url;
    std::optional<std::uint32_t> context_window;
};

// Local, with the model that suits `total_ram` (see `default_model`), nothing else chosen.
Selection default_selection(std::optional<std::uint64_t> total_ram);

// The stored selection: the older form ({"source", "modelId"}) first, then the current one, else
// the default for this machine's memory.
Selection read_selection();

// The JSON form: "activeSource", "models" {"local", "selfHosted", "cloud"}, "cloudContextWindow"
// (null for none).
nlohmann::json selection_json(const Selection& selection);

// Applies `patch` to the `mastra` entry of the agents in the preferences (a merge patch: null
// removes a key).
tolvane::Status update_tolvane_preferences(const nlohmann::json& patch);

// Stores `selection` so that the stored value holds exactly its keys: nothing of an older form
// survives, and a context window of none leaves no key.
tolvane::Status write_selection(const Selection& selection);

// The model id of `source` in `selection` (the `local`, `selfHosted` or `cloud` key), as stored.
const std::string& source_model(const Selection& selection, Source source);

// Reads the selection, sets the model id of `source` (the active source stays) and writes it whole.
tolvane::Status set_source_model(Source source, const std::string& model_id);

// The table entry of the local model: the selection's `local` id trimmed when it names one, else
// the default by memory. Always an entry of the table.
const ModelEntry& selected_model();

// The stored self-hosted endpoint.
tolvane::Result<SelfHosted> read_self_hosted();

// cloud: a sign-in is stored; local: the selected model is downloaded; self-hosted: the endpoint
// reads and its base URL is not blank.
bool is_usable(Source source);

// After a model changed: for the local source the running local server is stopped (its next use
// loads the new model; "stopped" goes out first); then "tolvane-model-changed" (payload null)
// goes to every window. Failures to emit are ignored.
void after_model_set(Source source);

// "tolvane-model-changed" (payload null) to every window; a failure to emit is ignored.
void emit_model_changed();

// The one lock that changes of the selection and of the self-hosted configuration hold from
// their read to their write. Never held while a local server is stopped or started.
tasks::FairMutex& selection_lock();

}  // namespace tolvane_model
