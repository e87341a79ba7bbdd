// The runtime manifest: the fetch with its single retry, the version choice and the artifact for
// this build (the reading and the refusals of paths are in manifest_read.cpp).
#include "runtime/manifest.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <thread>
#include <utility>

#include "bindings/bindings.h"
#include "config/config.h"
#include "config/settings.h"
#include "json/json.h"
#include "logging/logging.h"
#include "runtime/version.h"

namespace runtime {
namespace {

constexpr std::string_view MANIFEST_LOG = "tolvane_desktop_lib::runtime::manifest";

// Names the error type in full, so that the fetch can return a message together with its retry
// flag from one expression.
tolvane::Err<ManifestFetchError> manifest_failure(std::string message, bool retryable) {
    return tolvane::Err<ManifestFetchError>{ManifestFetchError{std::move(message), retryable}};
}

}  // namespace

std::string manifest_url() { return config::download_base() + "/runtimes/providers.json"; }

tolvane::Result<Manifest, ManifestFetchError> fetch_manifest_once(const HttpClient& client, const std::string& url) {
    using Stage = http::StreamError::Stage;
    std::string body;
    http::StreamHandlers handlers;
    int status = 0;
    bool too_large = false;
    handlers.on_head = [&](const http::Head& head) {
        status = head.status;
        // An error status is reported by its number alone, so its body is not read.
        if (status >= 400 && status <= 599) return false;
        const auto length = head.headers.find("content-length");
        std::uint64_t declared = 0;
        if (length != head.headers.end()) {
            const std::string& text = length->second;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
            // The declared length counts only when the whole text is a number that fits. Otherwise
            // it is ignored, and the count in `on_chunk` still holds the limit.
            too_large = ec == std::errc() && end == text.data() + text.size() && declared > MAX_MANIFEST_BYTES;
        }
        return !too_large;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        // `body` never grows past the limit, so the subtraction cannot wrap below zero. With
        // 8388600 bytes held, a chunk of 8 still fits and one of 9 is refused.
        if (chunk.size() > MAX_MANIFEST_BYTES - body.size()) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    // The handlers capture this function's locals by reference, so they must not be called after
    // it returns.
    auto head = http::request_streamed(client.get(url, client.limits.manifest_total), handlers);
    // Never retried: the same service would send the same document again.
    if (too_large)
        return manifest_failure("fetch manifest: too large (over " + std::to_string(MAX_MANIFEST_BYTES) + " bytes)",
                                false);
    if (!head) {
        const auto& e = head.error();
        // Only a failure before the response or within the body is worth a second try; the other
        // stages are final.
        const bool retryable = e.stage == Stage::before_response || e.stage == Stage::body;
        return manifest_failure("fetch manifest: " + error_chain(e), retryable);
    }
    if (head->status >= 400 && head->status <= 599) {
        return manifest_failure("fetch manifest: HTTP " + std::to_string(head->status) + " " +
                                    std::string(http::reason_phrase(head->status)),
                                head->status >= 500);
    }
    auto manifest = parse_manifest(body);
    if (!manifest) return manifest_failure(std::move(manifest).error(), false);
    return std::move(manifest).value();
}

tolvane::Result<Manifest, ManifestFetchError> fetch_manifest(const HttpClient& client, const std::string& url) {
    auto first = fetch_manifest_once(client, url);
    // Success and final failures leave here; only a retryable failure goes on to the pause, which
    // blocks the calling thread.
    if (first || !first.error().retryable) return first;
    logging::warn(MANIFEST_LOG, first.error().message + "; retrying once");
    std::this_thread::sleep_for(client.limits.retry_pause);
    return fetch_manifest_once(client, url);
}

std::optional<std::string> select_version(const ToolEntry& entry, std::string_view app_version) {
    const bool dev = app_version == "0.0.0-dev";
    std::optional<std::string> best;
    // The map is in text order, where "1.10.0" comes before "1.9.0", so the last key need not be
    // the greatest and each usable one is compared. On a tie the earlier key stays.
    for (const auto& [name, version] : entry.versions) {
        const bool usable =
            dev || !version.min_app_version || version_cmp(app_version, *version.min_app_version) >= 0;
        if (!usable) continue;
        if (!best || version_cmp(name, *best) > 0) best = name;
    }
    return best;
}

std::optional<std::string> select_version(const ToolEntry& entry) { return select_version(entry, config::VERSION); }

tolvane::Result<Artifact> artifact_for(std::string_view tool, const ToolVersion& version, std::string_view target) {
    const auto it = version.artifacts.find(std::string(target));
    // The target must equal a platform key exactly; no near match is tried.
    if (it == version.artifacts.end()) return tolvane::fail(std::string(tool) + ": no artifact for " + std::string(target));
    return it->second;
}

tolvane::Result<Artifact> artifact_for(std::string_view tool, const ToolVersion& version) {
    return artifact_for(tool, version, bindings::build_target());
}

}  // namespace runtime
