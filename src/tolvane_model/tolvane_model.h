// Model sources of the built-in agent (provider "tolvane"): which source a chat uses (the cloud
// model service, a model on this machine, or a self-hosted endpoint), the endpoint, model id, key
// and context window the send hands to the sidecar, and the four fields of a side job. The
// operations are hooks so that tests can put doubles in their place.
//
// Thread-safety: every function may be called from any thread. The hooks may block (preferences,
// keychain, a token refresh over the network), so call them on pool threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane_model {

enum class Source { cloud, on_device, self_hosted };

// The source a text names, blanks around it ignored, case exact: "cloud"; "local" or
// "on-device"; "self-hosted". None for anything else, the empty text included.
std::optional<Source> parse_source(std::string_view text);

// The source to use when the conversation names none; always one: the chosen source
// (`agents.mastra.selection`) when it can serve, else the first that can of local, self-hosted
// and cloud, else the chosen one all the same.
extern tolvane::Hook<Source()> effective_source;

// The OpenAI-compatible base URL of `source`, or an error text (the local server's texts are
// listed in tolvane_model/server.h). `TOLVANE_LOCAL_OPENAI_BASE_URL`, when not blank, answers for
// every source; else the cloud is the API address followed by "/llm/v1", the self-hosted source
// its stored URL, and the local source the `llama-server` started (or reused) for the selected
// model.
extern tolvane::Hook<tolvane::Result<std::string>(Source)> ensure_local_server;

// What the sidecar needs besides the endpoint: the model id (none when empty) and the API key.
// The key is a secret: it goes on the query line and nowhere else.
// Local: neither (the server serves one model). Self-hosted: the chosen model id trimmed and the
// stored key. Cloud: the chosen model id trimmed and the account's access token (none when signed
// out, or when its refresh failed, which is logged as "tolvane cloud: access-token refresh
// failed, chat will 401: <text>" without the token).
struct RuntimeExtras {
    std::optional<std::string> model_id;
    std::optional<std::string> api_key;
};
extern tolvane::Hook<RuntimeExtras(Source)> local_runtime_extras;

// The context window in tokens: local 8192; self-hosted the stored endpoint's window, else 8192;
// cloud the selection's window, else 200000.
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
// Every field absent for a provider other than exactly "tolvane". Else the source named by
// `model` (else `effective_source`), its endpoint from `ensure_local_server` (absent when that
// fails, which starts the local server for the local source), and its `local_runtime_extras`.
extern tolvane::Hook<UtilityModel(const std::optional<std::string>& model, const std::string& provider)>
    utility_model;

}  // namespace tolvane_model
