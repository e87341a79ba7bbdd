#include "lib/folder_name.h"

#include <vector>

namespace tolvane {

bool is_plain_folder_name(std::string_view name) {
    if (name.empty()) return false;
    std::vector<std::string_view> parts;
    if (name.front() == '/') parts.push_back("/");
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        // A "." at the very start stays a component of its own; elsewhere it is dropped.
        if (!part.empty() && (part != "." || (start == 0 && parts.empty()))) parts.push_back(part);
        start = end + 1;
    }
    return parts.size() == 1 && parts[0] != "." && parts[0] != ".." && parts[0] != "/";
}

}  // namespace tolvane
