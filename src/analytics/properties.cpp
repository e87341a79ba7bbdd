/*
 * Fills in properties the sender left out and leaves existing ones alone, even when their value is
 * null. The operating-system part stands apart so that it can also be applied to person values.
 */
#include "analytics/properties.h"

#include <cstdint>
#include <limits>
#include <string_view>

namespace analytics {
namespace {

void add_absent(nlohmann::json& properties, const char* key, nlohmann::json value) {
    if (!properties.contains(key)) properties[key] = std::move(value);
}

// The leading decimal number of `text`, when there is one and it fits 32 bits.
std::optional<std::uint32_t> leading_number(std::string_view text) {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so `value` is at most 4294967295 before the next
        // multiplication and the 64-bit sum cannot overflow. "4294967296" gives none.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        ++digits;
    }
    // Tells a text without leading digits, such as "beta", from a real "0".
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

void decorate(nlohmann::json& properties, const CommonProperties& common) {
    add_absent(properties, "app", "desktop");
    add_absent(properties, "version", common.version);
    add_absent(properties, "$session_id", common.analytics_session_id);
    add_absent(properties, "session_id", common.launch_session_id);
    if (common.os_version) insert_os_props(properties, *common.os_version);
}

void insert_os_props(nlohmann::json& properties, const std::string& os_version) {
    add_absent(properties, "os_version", os_version);
    // The major number comes from `os_version`, even when the sender set an `os_version` property
    // of its own.
    if (auto major = leading_number(os_version)) add_absent(properties, "os_version_major", *major);
}

}  // namespace analytics
