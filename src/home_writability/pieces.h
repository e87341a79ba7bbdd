// Folder-internal: the pieces of a home-relative key or path.
#pragma once

#include <string_view>
#include <vector>

namespace home_writability {

// `text` split at "/", empty pieces dropped ("a//b/" gives "a", "b").
inline std::vector<std::string_view> path_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace home_writability
