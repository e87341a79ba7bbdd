// The update check's version order and the macOS version rule.
#include "app_updates/versions.h"

#include <algorithm>
#include <tuple>

namespace app_updates {
namespace {

bool all_digits(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers by value, of any length: leading zeros (allowed in build metadata) dropped,
// then the shorter number is the smaller, then digit by digit.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) return compare_numbers(a, b);
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// Dot-separated identifier lists, one by one; a list that is the start of the other is smaller.
std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b) {
    while (true) {
        if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
        const std::size_t a_end = std::min(a.find('.'), a.size());
        const std::size_t b_end = std::min(b.find('.'), b.size());
        if (const auto order = compare_identifier(a.substr(0, a_end), b.substr(0, b_end)); order != 0) return order;
        a.remove_prefix(std::min(a_end + 1, a.size()));
        b.remove_prefix(std::min(b_end + 1, b.size()));
    }
}

std::optional<std::uint32_t> parse_macos_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (!all_digits(part)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::strong_ordering compare_versions(const config::Semver& a, const config::Semver& b) {
    if (const auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // A release ranks above its own pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (const auto order = compare_identifier_lists(a.pre_release, b.pre_release); order != 0) return order;
    // Build metadata breaks the tie, none ranking lowest: a rebuild of the same version is newer.
    return compare_identifier_lists(a.build, b.build);
}

bool accepts_release(const config::Semver& running, const config::Semver& offered, UpdateIntent intent) {
    switch (intent.kind()) {
        case UpdateIntent::Kind::forward:
            return compare_versions(offered, running) > 0;
        case UpdateIntent::Kind::switch_:
            return std::tie(offered.major, offered.minor, offered.patch, offered.pre_release, offered.build) !=
                   std::tie(running.major, running.minor, running.patch, running.pre_release, running.build);
        case UpdateIntent::Kind::restore:
            return true;
    }
    return false;
}

std::optional<MacosVersion> parse_macos_version(std::string_view text) {
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    while (true) {
        if (count == 3) return std::nullopt;
        const std::size_t end = std::min(text.find('.'), text.size());
        const auto part = parse_macos_part(text.substr(0, end));
        if (!part) return std::nullopt;
        parts[count++] = *part;
        if (end == text.size()) break;
        text.remove_prefix(end + 1);
    }
    return MacosVersion{parts[0], parts[1], parts[2]};
}

std::optional<std::string> running_macos_version() { return std::nullopt; }

}  // namespace app_updates
