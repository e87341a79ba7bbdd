// A channel's forced-minimum policy, read from its manifest on the download service, and the
// macOS rule that decides whether the served build runs here.
//
// The program's own reading of a manifest (`ChannelManifest`): a JSON object, duplicated keys
// refused; `version` (text), `tolvane` {`force` {`minVersion` (text, required), `message`
// (text)}, `minimumSystemVersion` (text)}, each optional unless said otherwise, null counting as
// absent; other keys ignored.
//
// Thread-safety: pure functions, and `fetch_floor`, which blocks on the network (pool threads).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/app_updates.h"
#include "ground/result.h"

namespace app_updates {

// Empty (three nulls) or taken whole from a manifest (`min_version` then set).
struct ChannelPolicy {
    std::optional<std::string> min_version;
    std::optional<std::string> message;
    std::optional<std::string> served_version;
    friend bool operator==(const ChannelPolicy&, const ChannelPolicy&) = default;
};

// {"minVersion": …, "message": …, "servedVersion": …}, each a string or null.
nlohmann::ordered_json to_json(const ChannelPolicy& policy);

// Whether the manifest's build runs on `running_macos`: false when the value is not a readable
// manifest or its `minimumSystemVersion` does not parse; true when it has none, or when the
// running version is missing or does not parse; else running >= minimum.
bool update_runs_on(const nlohmann::json& manifest, std::optional<std::string_view> running_macos);

// The policy of a manifest text: `manifest_unreadable` with the reader's message when it is not a
// readable manifest; empty without `tolvane.force`, with an unparsable `minimumSystemVersion`, or
// when a known running version is below it; else `force`'s two texts and the manifest's
// `version`.
tolvane::Result<ChannelPolicy, Error> floor_from_manifest(std::string_view text,
                                                          std::optional<std::string_view> running_macos);

// The body of `fetch_update_policy`: parses `channel` (nothing is sent for a bad one), GETs its
// manifest through the shared client with no headers of our own; a transport failure is
// `message` (the client's text), a status outside 2xx the empty policy, else `floor_from_manifest`.
tolvane::Result<ChannelPolicy, Error> fetch_floor(std::string_view channel,
                                                  std::optional<std::string> running_macos);

}  // namespace app_updates
