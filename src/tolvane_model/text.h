// The one trimming rule of the model sources: ASCII white space at both ends of an id, a URL or a
// key the user typed or stored.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace tolvane_model {

inline constexpr std::string_view BLANKS = " \t\n\r\f\v";

// `text` without the ASCII white space at its ends; empty when it holds nothing else.
inline std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace tolvane_model
