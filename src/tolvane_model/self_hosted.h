// The self-hosted source of the built-in agent: an OpenAI-compatible endpoint of the user's own
// (their own llama-server, LM Studio, ...). What the user typed becomes a normalized base URL; the
// endpoint's models are listed; its context window is discovered when the user gives none. The
// stored configuration (`agents.mastra.selfHosted`) is read with `read_self_hosted` of the
// selection; the optional API key lives in the credential store alone (access
// "tolvane-self-hosted", field "TOLVANE_SELF_HOSTED_API_KEY") and is only read here.
//
// Secrets: the key goes out only as the `Authorization` header of a request to the endpoint's own
// origin (a redirect to another host, port or scheme carries none) and never reaches a log line or
// an error text.
//
// Thread-safety: every function may be called from any thread. `fetch_models` and
// `probe_context_window` block on the network (at most 8 s and 2 × 5 s), so they run on pool
// threads. Nothing here keeps state; no connection is kept between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace tolvane_model {

// The whole listing request may last this long.
inline constexpr std::chrono::milliseconds MODELS_TIMEOUT{8000};
// Each context-window probe may last this long.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{5000};

// Why a request was not sent: the stored key holds a line break or another control character
// (it could forge a header). The key itself is never part of any text.
inline constexpr std::string_view KEY_REFUSED =
    "the stored API key holds a line break or another control character; store it again";

// The stored key as stored (not trimmed) when it is not blank; else none.
std::optional<std::string> read_self_hosted_key();

// Blanks around the text and every trailing "/" go; a bare host (with or without a port) gets
// "/v1", a URL with a path keeps it. Errors: "Enter the endpoint URL." (nothing left), "The URL
// must start with http:// or https://" (scheme compared byte for byte, so "HTTP://" fails).
tolvane::Result<std::string> normalize_base_url(std::string_view text);

// GET <base URL without trailing "/">/models with the key as a bearer token (trimmed; a blank key
// sends none). The ids in the order listed; an empty list is a success. Errors:
// "Couldn't reach the endpoint: <client text>" (also for a URL holding a control byte, and with
// `KEY_REFUSED` for a key holding one, before anything is sent), "The endpoint returned <status> <reason>.",
// "Unexpected response from the endpoint: <reader text>".
tolvane::Result<std::vector<std::string>> fetch_models(const std::string& base_url,
                                                       const std::optional<std::string>& key);

// The text `id`s of the elements of `data`, in order, duplicates kept; anything else gives none.
std::vector<std::string> extract_model_ids(const nlohmann::json& answer);

// The endpoint's context window: `/props` of the server root first, then `/api/v0/models`; the
// first that yields a value wins. Any failure of a probe only moves on; none when neither yields.
std::optional<std::uint32_t> probe_context_window(const std::string& base_url, const std::optional<std::string>& key);

// A llama-server properties answer: the top-level `n_ctx` when the key is there at all (a text
// or other unusable value gives none), else `default_generation_settings.n_ctx`; a positive
// integer capped at 4294967295.
std::optional<std::uint32_t> parse_props_window(const nlohmann::json& answer);

// An LM Studio model listing: the largest `loaded_context_length` of the "loaded" models when one
// reports any, else the largest `max_context_length` of all; a positive value capped at
// 4294967295, else none.
std::optional<std::uint32_t> parse_lmstudio_window(const nlohmann::json& answer);

// The URL without its trailing "/" characters and "/v1" parts (repeatedly), then trailing "/"s
// again; always a prefix of the input.
std::string server_root(std::string_view url);

}  // namespace tolvane_model
