// Model sources of the built-in agent (provider "tolvane"): which source a chat uses (the cloud
// model service, a model on this machine, or a self-hosted endpoint), the endpoint, model id, key
// and context window the send hands to the sidecar. `parse_source` is complete; the other four
// are hooks whose interim bodies serve the cloud only, until the local model server and the
// self-hosted endpoint exist: they never claim a source works when it cannot.
//
// Thread-safety: every function may be called from any thread. The hooks may block (preferences,
// keychain, a token refresh over the network), so call them on pool threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/hook.h"
#include "lib/result.h"

namespace tolvane_model {

enum class Source { cloud, on_device, self_hosted };

// The source a text names, blanks around it ignored, case exact: "cloud"; "local" or
// "on-device"; "self-hosted". None for anything else, the empty text included.
std::optional<Source> parse_source(std::string_view text);

// The source to use when the conversation names none; always one.
// Interim: the stored selection (`agents.mastra.selection` of the preferences) when it reads,
// else the cloud.
extern tolvane::Hook<Source()> effective_source;

// The OpenAI-compatible base URL for the built-in agent, or an error text.
// Interim: `TOLVANE_LOCAL_OPENAI_BASE_URL` as set when it is not blank; else the API address
// followed by "/llm/v1" for the cloud; the on-device and self-hosted sources fail with "this
// model source is not available yet".
extern tolvane::Hook<tolvane::Result<std::string>(Source)> ensure_local_server;

// What the sidecar needs besides the endpoint: the model id (none when empty) and the API key.
// The key is a secret: it goes on the query line and nowhere else.
struct RuntimeExtras {
    std::optional<std::string> model_id;
    std::optional<std::string> api_key;
};
// Interim: no model id; for the cloud the account's access token (none when signed out or when
// its refresh failed, which is logged without the token), nothing for the other sources.
extern tolvane::Hook<RuntimeExtras(Source)> local_runtime_extras;

// The context window in tokens. Interim: 200000 for the cloud, 8192 otherwise.
extern tolvane::Hook<std::uint32_t(Source)> context_window_for;

// The JSON text of a source on a sidecar command line: "cloud", "local", "self-hosted".
std::string_view source_text(Source source);

// The model a side job (a generated title, a summary) runs on. Every field may be absent; the
// key is a secret and goes on the job's command line and nowhere else.
struct UtilityModel {
    std::optional<std::string> base_url;
    std::optional<std::string> model_id;
    std::optional<std::string> api_key;
    std::optional<Source> source;
};
// For the conversation's model text (none when it has none) and provider id. May block (it may
// start the local model server), so call it on a pool thread; never fails.
// Default: every field absent, which is already the answer for every provider but "tolvane"; the
// built-in agent's side jobs get no local endpoint until the model sources pick one.
extern tolvane::Hook<UtilityModel(const std::optional<std::string>& model, const std::string& provider)>
    utility_model;

}  // namespace tolvane_model
