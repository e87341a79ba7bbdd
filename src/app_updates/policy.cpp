// The program's own reading of a channel manifest, its forced-minimum policy and the macOS rule.
#include "app_updates/policy.h"

#include <nlohmann/json.hpp>

#include "app_updates/versions.h"
#include "json/json.h"
#include "tolvane_http/tolvane_http.h"

namespace app_updates {
namespace {

// Decides from a channel's manifest which minimum version is forced on this machine, and whether
// the served build can run here at all. fetch_floor downloads the manifest and floor_from_manifest
// parses it, while update_runs_on starts from JSON that is already parsed; both then go through
// read_manifest and runs_on, so they agree on what is malformed and what is too new. Failures
// travel as plain text inside the reader and become an Error only in floor_from_manifest.
struct ForceEntry {
    std::string min_version;
    std::optional<std::string> message;
};

struct ChannelManifest {
    std::optional<std::string> version;
    std::optional<ForceEntry> force;
    std::optional<std::string> minimum_system_version;
};

// One optional member: absent and null are nothing; anything but an object of the member's kind
// fails, naming the member.
const json::Value* member(const json::Value& object, const char* key) {
    // The returned pointer leads into the object itself, so the object must outlive it and stay
    // unchanged meanwhile.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

tolvane::Result<std::optional<std::string>> optional_text(const json::Value& object, const char* key) {
    const json::Value* value = member(object, key);
    if (!value) return std::optional<std::string>();
    auto text = json::as_string(*value);
    // Starts with the bare key so that callers can prefix the path, giving
    // "tolvane.minimumSystemVersion: " and then the reason.
    if (!text) return tolvane::fail(std::string(key) + ": " + text.error());
    return std::optional<std::string>(std::move(text).value());
}

tolvane::Status require_object(const json::Value& value, std::string_view what) {
    if (value.is_object()) return {};
    return tolvane::fail(std::string(what) + ": invalid type: " + json::describe(value) + ", expected a map");
}

// Reads from the outside in and stops at the first wrong member. A malformed force block fails the
// whole read, so update_runs_on turns such a manifest down too, although it never uses the block.
tolvane::Result<ChannelManifest> read_manifest(const json::Value& value) {
    if (auto ok = require_object(value, "manifest"); !ok) return tolvane::fail(ok.error());
    ChannelManifest manifest;
    auto version = optional_text(value, "version");
    if (!version) return tolvane::fail(version.error());
    manifest.version = std::move(version).value();

    const json::Value* extras = member(value, "tolvane");
    if (!extras) return manifest;
    if (auto ok = require_object(*extras, "tolvane"); !ok) return tolvane::fail(ok.error());
    auto minimum = optional_text(*extras, "minimumSystemVersion");
    if (!minimum) return tolvane::fail("tolvane." + minimum.error());
    manifest.minimum_system_version = std::move(minimum).value();

    const json::Value* force = member(*extras, "force");
    if (!force) return manifest;
    if (auto ok = require_object(*force, "tolvane.force"); !ok) return tolvane::fail(ok.error());
    auto min_version = optional_text(*force, "minVersion");
    if (!min_version) return tolvane::fail("tolvane.force." + min_version.error());
    // There are two layers here: the result failed if the member had the wrong type, and the
    // optional inside is empty if it was absent or null. Only this member is mandatory, and only
    // within a force block.
    if (!min_version.value()) return tolvane::fail("tolvane.force: missing field `minVersion`");
    auto message = optional_text(*force, "message");
    if (!message) return tolvane::fail("tolvane.force." + message.error());
    manifest.force = ForceEntry{std::move(*min_version.value()), std::move(message).value()};
    return manifest;
}

// Whether a build with this minimum runs on `running_macos`; nothing when the minimum does not
// parse (then it runs nowhere).
std::optional<bool> runs_on(const std::optional<std::string>& minimum, std::optional<std::string_view> running_macos) {
    // No stated minimum means no restriction.
    if (!minimum) return true;
    const auto floor = parse_macos_version(*minimum);
    if (!floor) return std::nullopt;
    const auto running = running_macos ? parse_macos_version(*running_macos) : std::nullopt;
    // An unknown or unparsable running version counts as new enough; only a minimum that was read
    // and is higher gives false.
    if (!running) return true;
    return *running >= *floor;
}

}  // namespace

nlohmann::ordered_json to_json(const ChannelPolicy& policy) {
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    // The ordered object keeps insertion order, and absent values are written as null, so all
    // three keys are present in every answer.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["minVersion"] = text_or_null(policy.min_version);
    out["message"] = text_or_null(policy.message);
    out["servedVersion"] = text_or_null(policy.served_version);
    return out;
}

bool update_runs_on(const nlohmann::json& manifest, std::optional<std::string_view> running_macos) {
    const auto read = read_manifest(manifest);
    if (!read) return false;
    // Both false and the empty result for an unparsable minimum end up as a refusal.
    return runs_on(read->minimum_system_version, running_macos).value_or(false);
}

tolvane::Result<ChannelPolicy, Error> floor_from_manifest(std::string_view text,
                                                          std::optional<std::string_view> running_macos) {
    // A repeated key is an error here, so the floor never depends on which of two values a parser
    // would keep.
    const auto value = json::parse(text, {.duplicates = json::Duplicates::refuse});
    if (!value) return tolvane::Err{Error::manifest_unreadable(value.error().text())};
    auto manifest = read_manifest(*value);
    if (!manifest) return tolvane::Err{Error::manifest_unreadable(manifest.error())};
    // The served version is left out as well, even when the manifest names one.
    if (!manifest->force) return ChannelPolicy{};
    // A forced minimum holds only where the served build can run.
    if (!runs_on(manifest->minimum_system_version, running_macos).value_or(false)) return ChannelPolicy{};
    return ChannelPolicy{std::move(manifest->force->min_version), std::move(manifest->force->message),
                         std::move(manifest->version)};
}

tolvane::Result<ChannelPolicy, Error> fetch_floor(std::string_view channel, std::optional<std::string> running_macos) {
    const auto parsed = UpdateChannel::parse(channel);
    // An unknown channel ends here, before any request is built.
    if (!parsed) return tolvane::Err{parsed.error()};
    http::Request request;
    request.url = manifest_url(*parsed);
    auto response = tolvane_http::send(std::move(request));
    // Only a failed send is an error; an answer such as 404 gives the empty policy below.
    if (!response) return tolvane::Err{Error::message(response.error())};
    // A manifest the service does not serve sets no floor.
    if (response->status < 200 || response->status > 299) return ChannelPolicy{};
    return floor_from_manifest(response->body, running_macos);
}

}  // namespace app_updates
