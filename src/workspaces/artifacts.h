// Published-artifact records: what the UI published from a workspace file as a shared page, kept
// under the file's page key in the `artifacts` of the workspace's `workspace.json`. The core only
// stores and returns them; it never publishes, fetches or checks a page.
//
// Thread-safety: any thread. The operations look the window up under the window map's lock,
// release it, and then read or change the record under `workspaces::LOCK`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "workspaces/workspaces.h"

namespace artifacts {

struct PublishedArtifact {
    std::string id;
    std::string token;
    std::string url;
    std::string scope_type;    // "org" or "team", as the UI fills it
    std::string scope_id;
    std::string content_hash;  // SHA-256 of the published HTML text
    std::int64_t published_at = 0;  // seconds since the Unix epoch
    bool operator==(const PublishedArtifact&) const = default;
};

// Reads a record from an object (all seven camelCase keys required, unknown keys ignored) or from
// an array of the seven values in order. Errors: "missing field `<key>`", "invalid type: ...",
// "invalid length <n>, expected struct PublishedArtifact with 7 elements". A key given twice is
// refused by the record's reader, which sees the repeats.
tolvane::Result<PublishedArtifact> from_json(const nlohmann::json& value);
// The seven keys in order: id, token, url, scopeType, scopeId, contentHash, publishedAt.
nlohmann::ordered_json to_json(const PublishedArtifact& artifact);

// Stores `artifact` under the page key of `file` in the window's workspace record, replacing an
// earlier one. Errors: "the window is gone", "the window has no workspace", or `workspaces::update`'s.
tolvane::Status save_published_artifact(workspaces::WindowMap& windows, const std::string& window,
                                        std::string_view file, const PublishedArtifact& artifact);
// The record under the file's page key; none when there is none or the workspace record does not
// load. Errors: only the two window texts.
tolvane::Result<std::optional<PublishedArtifact>> get_published_artifact(workspaces::WindowMap& windows,
                                                                          const std::string& window,
                                                                          std::string_view file);
// Removes the record under the file's page key, if any; the workspace record is written either way.
tolvane::Status delete_published_artifact(workspaces::WindowMap& windows, const std::string& window,
                                          std::string_view file);

}  // namespace artifacts
