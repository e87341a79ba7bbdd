// Folder-internal: reading git's NUL-separated ("-z") listings as bytes.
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

}  // namespace sessions::detail
