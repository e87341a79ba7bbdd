// A recently opened workspace, as the Open Recent menu and the numbered workspace entries show it:
// the record the workspace list keeps, the menus show and the window restore opens. Here, beside
// the other records, so the window restore's reader needs nothing of the list itself.
//
// Thread-safety: a plain value.
#pragma once

#include <filesystem>
#include <string>

namespace tolvane {

// Equal only when the paths are the same text (`path`'s own `==` takes "/a//b" for "/a/b").
struct RecentProject {
    std::string name;
    std::filesystem::path path;
    bool operator==(const RecentProject& other) const {
        return name == other.name && path.native() == other.path.native();
    }
};

}  // namespace tolvane
