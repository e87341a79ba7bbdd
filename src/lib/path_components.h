// Paths compared as passed, component by component: the empty components a trailing or doubled
// '/' leaves are skipped, nothing is resolved ("/a//b" and "/a/b/" are "/a/b"; "/a/./b" and a link
// are other paths).
#pragma once

#include <filesystem>

namespace tolvane {

// Below zero, zero or above zero as `a` sorts before, with or after `b`; a path sorts before the
// longer paths it begins.
inline int compare_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (;;) {
        while (ia != a.end() && ia->empty()) ++ia;
        while (ib != b.end() && ib->empty()) ++ib;
        if (ia == a.end() || ib == b.end()) return (ia == a.end() ? 0 : 1) - (ib == b.end() ? 0 : 1);
        if (const int c = ia->native().compare(ib->native()); c != 0) return c;
        ++ia;
        ++ib;
    }
}

}  // namespace tolvane
