// The file tree: the name filter, the sort key and the walk.
#include "filesystem/tree.h"

#include <array>

#include "lib/utf8.h"

namespace filesystem {

namespace {

constexpr std::array<std::string_view, 3> TREE_SHOWN_DOT_NAMES{".claude", ".codex", ".vibe"};
constexpr std::array<std::string_view, 6> TREE_HIDDEN_NAMES{"node_modules", "__pycache__", "target",
                                                            "dist",         "build",       "venv"};

}  // namespace

bool tree_visible(std::string_view name) {
    if (name.empty()) return true;
    if (name.front() == '.') {
        for (auto shown : TREE_SHOWN_DOT_NAMES) {
            if (name == shown) return true;
        }
        return false;
    }
    for (auto hidden : TREE_HIDDEN_NAMES) {
        if (name == hidden) return false;
    }
    return true;
}

std::string name_sort_key(std::string_view name) { return utf8::lower_case(name); }

}  // namespace filesystem
