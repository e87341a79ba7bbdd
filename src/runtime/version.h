// Version texts as the runtime manifest and the model lists write them: compared part by part as
// numbers, with no special meaning for pre-release or build suffixes.
//
// Rules: a text is cut at every ".", "-" and "+" (empty parts kept); a part made only of decimal
// digits that fits in 64 bits is its number, any other part (empty, a letter, too large) is 0; a
// part missing on the shorter side is 0. So 1.10 > 1.9, 1.2 == 1.2.0, 1.2.3-beta == 1.2.3,
// 1.2.3-rc.1 > 1.2.3 and v2.0 < 1.0.
//
// Thread-safety: pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace runtime {

// The numbers a version text stands for; used by `version_cmp`.
std::vector<std::uint64_t> version_parts(std::string_view text);

std::strong_ordering version_cmp(std::string_view a, std::string_view b);

}  // namespace runtime
