// Folder-internal: reading git's output as bytes: NUL-separated ("-z") listings and fields
// between runs of ASCII white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sessions::detail {

// The pieces of `output` between NUL bytes, views into it, bytes unchanged; an empty piece inside
// the listing is kept (some listings end a section with one), the nothing after a final NUL is not
// a piece.
inline std::vector<std::string_view> nul_fields(std::string_view output) {
    std::vector<std::string_view> fields;
    while (!output.empty()) {
        const std::size_t end = output.find('\0');
        fields.push_back(output.substr(0, end));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return fields;
}

// The non-empty pieces of `output`, as owned texts.
inline std::vector<std::string> non_empty_nul_fields(std::string_view output) {
    std::vector<std::string> pieces;
    for (const std::string_view field : nul_fields(output))
        if (!field.empty()) pieces.emplace_back(field);
    return pieces;
}

// Space, tab, line feed, carriage return, vertical tab or form feed.
inline bool is_ascii_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The pieces of `text` between runs of ASCII white space, leading and trailing runs ignored.
inline std::vector<std::string_view> blank_separated(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_ascii_blank(text[at])) ++at;
        const std::size_t begin = at;
        while (at < text.size() && !is_ascii_blank(text[at])) ++at;
        if (at > begin) pieces.push_back(text.substr(begin, at - begin));
    }
    return pieces;
}

}  // namespace sessions::detail
