/*
 * Turns each version text into a list of 64-bit numbers and orders two texts by the first position
 * where the lists differ, the shorter list being read as if it ended in zeros.
 */
#include "runtime/version.h"

#include <algorithm>
#include <limits>

namespace runtime {
namespace {

// A part's number: decimal digits only and within 64 bits, else 0.
std::uint64_t version_part_number(std::string_view part) {
    if (part.empty()) return 0;
    std::uint64_t n = 0;
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    for (const char c : part) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because the product would wrap: 1844674407370955161 can still
        // take a 5, giving the maximum 18446744073709551615, while a 6 makes the whole part 0.
        if (n > (most - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace

std::vector<std::uint64_t> version_parts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const auto cut = text.find_first_of(".-+", start);
        const auto end = cut == std::string_view::npos ? text.size() : cut;
        // For "1.2." the last round starts at the text's size, which substr accepts, so the parts
        // are 1, 2, 0; an empty text gives a single 0.
        parts.push_back(version_part_number(text.substr(start, end - start)));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return parts;
}

std::strong_ordering version_cmp(std::string_view a, std::string_view b) {
    const auto left = version_parts(a);
    const auto right = version_parts(b);
    const std::size_t n = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t x = i < left.size() ? left[i] : 0;
        const std::uint64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

}  // namespace runtime
