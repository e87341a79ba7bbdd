// The version rules of the update check: which offered release an intent accepts, and the lowest
// macOS version a served build runs on.
//
// Thread-safety: pure functions; safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/app_updates.h"
#include "config/config.h"

namespace app_updates {

// The order of the update check: major, minor and patch numerically; then the pre-release by
// semantic-versioning precedence (none ranks above any); then, when all of that is equal, the
// build metadata (none ranks lowest; identifier by identifier, numeric below alphanumeric,
// numeric by value, text by bytes, a shorter list below a longer one with the same start). Two
// versions that differ only in build metadata are not equal here.
std::strong_ordering compare_versions(const config::Semver& a, const config::Semver& b);

// forward: `offered` is greater than `running`; switch: they differ in any of the five parts;
// restore: always.
bool accepts_release(const config::Semver& running, const config::Semver& offered, UpdateIntent intent);

// A macOS version, compared major, then minor, then patch.
struct MacosVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    friend auto operator<=>(const MacosVersion&, const MacosVersion&) = default;
};

// "14", "13.6" or "13.6.1" (a missing part counts as 0); each part decimal digits with at most one
// leading "+", within 32 bits. Nothing for four or more parts, an empty part, or any other
// character.
std::optional<MacosVersion> parse_macos_version(std::string_view text);

// The running macOS version's product text; nothing on this platform (and never the Linux
// distribution's version, which is no macOS version).
std::optional<std::string> running_macos_version();

}  // namespace app_updates
