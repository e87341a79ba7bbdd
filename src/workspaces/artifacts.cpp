// Published-artifact records in the workspace record.
#include "workspaces/artifacts.h"

#include <array>
#include <utility>

#include "json/json.h"
#include "workspaces/record.h"

namespace artifacts {
namespace {

// The order of KEYS is part of the format: the array form is read by position, and from_fields
// takes the first six as texts and the last as the number. A new or moved key has to be changed
// here, in from_fields and in to_json together.
constexpr std::size_t FIELDS = 7;
constexpr std::array<const char*, FIELDS> KEYS = {"id",      "token",       "url",        "scopeType",
                                                  "scopeId", "contentHash", "publishedAt"};

// Both input forms end here, so they share the type checks and their errors. Every pointer must be
// set; from_json returns early when one cannot be.
tolvane::Result<PublishedArtifact> from_fields(const std::array<const nlohmann::json*, FIELDS>& fields) {
    PublishedArtifact artifact;
    // These point into `artifact` in the order of the first six KEYS, so index i joins a JSON
    // value to its member. A swap here would put values into the wrong members without an error,
    // as all six are strings.
    std::array<std::string*, FIELDS - 1> texts = {&artifact.id,       &artifact.token,    &artifact.url,
                                                  &artifact.scope_type, &artifact.scope_id, &artifact.content_hash};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto text = json::as_string(*fields[i]);
        if (!text) return tolvane::fail(text.error());
        *texts[i] = std::move(text).value();
    }
    auto published = json::as_i64(*fields[FIELDS - 1]);
    if (!published) return tolvane::fail(published.error());
    artifact.published_at = *published;
    return artifact;
}

}  // namespace

tolvane::Result<PublishedArtifact> from_json(const nlohmann::json& value) {
    std::array<const nlohmann::json*, FIELDS> fields{};
    if (value.is_array()) {
        // The length is checked before any element is taken, so the loop below stays in range; six
        // or eight values are refused alike.
        if (value.size() != FIELDS) {
            return tolvane::fail("invalid length " + std::to_string(value.size()) +
                                 ", expected struct PublishedArtifact with 7 elements");
        }
        // The pointers lead into `value`, which outlives the call to from_fields; the texts are
        // copied out there.
        for (std::size_t i = 0; i < FIELDS; ++i) fields[i] = &value[i];
        return from_fields(fields);
    }
    if (!value.is_object())
        return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct PublishedArtifact");
    for (std::size_t i = 0; i < FIELDS; ++i) {
        const auto found = value.find(KEYS[i]);
        // The first missing key in the order of KEYS is the one reported. A key present with null
        // counts as found and is left to the type conversion.
        if (found == value.end()) return tolvane::fail(std::string("missing field `") + KEYS[i] + "`");
        fields[i] = &*found;
    }
    return from_fields(fields);
}

nlohmann::ordered_json to_json(const PublishedArtifact& artifact) {
    // An ordered object keeps the order of insertion, so the assignments below fix the order of
    // the keys in the output; a plain nlohmann::json object would sort them by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = artifact.id;
    out["token"] = artifact.token;
    out["url"] = artifact.url;
    out["scopeType"] = artifact.scope_type;
    out["scopeId"] = artifact.scope_id;
    out["contentHash"] = artifact.content_hash;
    out["publishedAt"] = artifact.published_at;
    return out;
}

tolvane::Status save_published_artifact(workspaces::WindowMap& windows, const std::string& window,
                                        std::string_view file, const PublishedArtifact& artifact) {
    // The window and file are first turned into a workspace folder and a page key; on failure no
    // record is touched.
    auto page = workspaces::page_in(windows, window, file);
    if (!page) return tolvane::fail(page.error());
    return workspaces::update(page->folder, [&](workspaces::WorkspaceFile& record) {
        record.artifacts[page->key] = artifact;
    });
}

tolvane::Result<std::optional<PublishedArtifact>> get_published_artifact(workspaces::WindowMap& windows,
                                                                          const std::string& window,
                                                                          std::string_view file) {
    auto page = workspaces::page_in(windows, window, file);
    if (!page) return tolvane::fail(page.error());
    const auto record = workspaces::load(page->folder);
    if (!record) return std::optional<PublishedArtifact>();
    const auto found = record->artifacts.find(page->key);
    if (found == record->artifacts.end()) return std::optional<PublishedArtifact>();
    return std::optional<PublishedArtifact>(found->second);
}

tolvane::Status delete_published_artifact(workspaces::WindowMap& windows, const std::string& window,
                                          std::string_view file) {
    auto page = workspaces::page_in(windows, window, file);
    if (!page) return tolvane::fail(page.error());
    // Erasing a key that is not in the map does nothing, so removing an artifact that was never
    // saved is not an error in itself.
    return workspaces::update(page->folder,
                              [&](workspaces::WorkspaceFile& record) { record.artifacts.erase(page->key); });
}

}  // namespace artifacts
