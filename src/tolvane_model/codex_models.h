// The models the Codex CLI offers, for the Codex harness's model picker. The CLI keeps that list in
// its own cache file, `models_cache.json` in its home folder (`auth::codex_home_dir`); this reads
// it (never writes it), keeps the records meant to be listed, orders them, tells whether a newer
// CLI than the one the application drives wrote it, and, on request, runs the driven CLI once
// (`codex debug models`) so that it rewrites the file.
//
// The cache belongs to an outside program: it is read only as a regular file of at most
// CACHE_LIMIT bytes (a FIFO or a link to a device in its place reads as no cache), and what it
// holds reaches a log line only through `logging::outside_value`.
//
// Thread-safety: every function may be called from any thread; nothing is shared between calls
// and no lock is taken (two refreshes at once start two children). Everything blocks (file reads,
// the install records, a child for up to the refresh limit), so it runs on pool threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace tolvane_model::codex_models {

// The cache file's name in the Codex home folder.
inline constexpr std::string_view CACHE_FILE = "models_cache.json";
// A larger cache file is not read: the list is a few kilobytes.
inline constexpr std::uint64_t CACHE_LIMIT = std::uint64_t(8) << 20;
// The longest wait for `codex debug models`.
inline constexpr std::chrono::milliseconds REFRESH_LIMIT{20'000};

// One listed model; JSON keys in this order: slug, displayName.
struct CodexModelEntry {
    std::string slug;
    std::string display_name;
    bool operator==(const CodexModelEntry&) const = default;
};

// The answer of both commands; JSON keys in this order: models, clientVersion, fetchedAt,
// drivenVersion, stale (the three texts null when absent). The empty answer (no cache, or one that
// cannot be read) is a default-constructed value.
struct CodexModels {
    std::vector<CodexModelEntry> models;
    std::optional<std::string> client_version;
    std::optional<std::string> fetched_at;
    std::optional<std::string> driven_version;
    bool stale = false;
    nlohmann::ordered_json to_json() const;
};

// The records whose `visibility` is exactly "list", stably sorted by `priority` (smallest first; a
// missing priority, one that is not an integer or one beyond the signed 64-bit range sorts last),
// each with its text `slug` (a record without one is dropped) and its `display_name` when that is
// text, else the slug. Anything but an array gives no entries; records that are not objects are
// dropped.
std::vector<CodexModelEntry> visible_models(const nlohmann::json& records);

// Reads `<codex_home>/models_cache.json`. A missing, unreadable, oversized or unparsable file (a
// repeated key included), or one whose `models` is present but not an array, or whose
// `client_version` or `fetched_at` is neither text nor null, gives the empty answer without
// asking `driven_version` and without a log line. Otherwise `driven_version` is asked once, and a
// `client_version` newer than it (`runtime::version_cmp`) sets `stale` and logs the warning
// "codex model cache was fetched by <cache> but Tolvane drives <driven>; it may list models that
// copy can't run" (both versions, always present when stale, through `logging::outside_value`).
CodexModels read_cache_in(const std::filesystem::path& codex_home,
                          const std::function<std::optional<std::string>()>& driven_version);

// `read_cache_in` of `auth::codex_home_dir()` with `sidecar::driven_harness_version("codex")`.
CodexModels read_cache();

// The first line of a child's error output that is not blank, trimmed (bytes that are not UTF-8
// replaced with U+FFFD), or "no stderr"; cut to its first 200 characters.
std::string first_line(std::string_view bytes);

// One attempt to make the driven Codex CLI rewrite its cache: resolves it (`sidecar::
// resolve_harness`, whose text is the error), takes `search_path::expanded_path_off_runtime` as
// its PATH (its text is the error), and runs `<codex> debug models` with standard input and output
// to nothing, standard error captured, in a process group of its own that is killed when `limit`
// passes. Errors: "spawn `<codex> debug models`: <system text>"; "`<codex> debug models` did not
// finish within <limit>" (the limit in seconds: "20s", "0.3s"); "`<codex> debug models`: <wait
// error>"; "`<codex> debug models` exited <status> (<first line of its error output>)". The
// program path and the error output appear as `logging::outside_value` gives them.
tolvane::Status refresh_with_driven_bin(std::chrono::milliseconds limit = REFRESH_LIMIT);

// The `refresh_codex_models` command's work: `refresh_with_driven_bin`; a failure is logged as the
// warning "codex model cache refresh failed (<error>); keeping the cached list" and never
// answered; then the cache as `read` gives it (`read_cache` by default).
CodexModels refresh_codex_models(std::chrono::milliseconds limit = REFRESH_LIMIT,
                                 const std::function<CodexModels()>& read = {});

}  // namespace tolvane_model::codex_models
