// The properties the client adds to events: the common ones every event carries, and the
// operating-system ones person values carry too. A property the sender set itself always wins.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace analytics {

struct CommonProperties {
    std::string version;
    // The analytics session id just taken for this event.
    std::string analytics_session_id;
    // The launch session id, the one crash reports carry too.
    std::string launch_session_id;
    std::optional<std::string> os_version;
};

// Adds, each only when absent: `app` "desktop", `version`, `$session_id`, `session_id`, then the
// OS properties. `properties` must be an object.
void decorate(nlohmann::json& properties, const CommonProperties& common);

// Adds `os_version` and, when the version starts with a decimal number that fits 32 bits,
// `os_version_major` (15.3.1 gives 15), each only when absent. `properties` must be an object.
void insert_os_props(nlohmann::json& properties, const std::string& os_version);

}  // namespace analytics
