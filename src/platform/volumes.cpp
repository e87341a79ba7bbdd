// The mount roots of removable drives and network shares on Linux (and the macOS one).
#include "platform/volumes.h"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

std::vector<std::filesystem::path> default_volume_roots() {
    std::vector<std::filesystem::path> roots{"/Volumes"};
    const char* user = std::getenv("USER");
    const std::string name = user ? user : "";
    // A name that would step out of its folder is no user's.
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) {
        roots.emplace_back("/media/" + name);
        roots.emplace_back("/run/media/" + name);
    }
    roots.emplace_back("/media");
    roots.emplace_back("/mnt");
    return roots;
}

}  // namespace

tolvane::Hook<std::vector<std::filesystem::path>()> volume_roots{default_volume_roots};

}  // namespace platform
