// The properties the client adds to events: the common ones every event carries, and the
// operating-system ones person values carry too. A property the sender set itself always wins.
//
// Thread-safety: pure functions, except `read_os_version`, which reads a file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// VERSION_ID of an os-release text (quotes removed), or none.
std::optional<std::string> os_version_from_os_release(std::string_view text);

// The OS version of this machine: VERSION_ID of the os-release file, or none when it cannot be read.
std::optional<std::string> read_os_version(
    const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace analytics
