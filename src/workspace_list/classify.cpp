// The class of a listed workspace's folder, from file status alone.
#include "workspace_list/classify.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/volumes.h"
#include "references/references.h"

namespace workspace_list {
namespace {

enum class StatusRead { Folder, Other, Absent, Failed };

// The path's status with links followed. ENOTDIR (a component on the way is not a folder) means
// nothing can be there, as ENOENT does.
StatusRead classify_read_status(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? StatusRead::Folder : StatusRead::Other;
    return errno == ENOENT || errno == ENOTDIR ? StatusRead::Absent : StatusRead::Failed;
}

// The named components of a path: empty ones (a trailing separator) left out, so "/Volumes/" and
// "/Volumes" compare equal.
std::vector<std::string> classify_components(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path)
        if (!part.empty()) parts.push_back(part.string());
    return parts;
}

bool classify_is_volume_root(const std::filesystem::path& folder) {
    const std::vector<std::string> parts = classify_components(folder);
    for (const auto& root : platform::volume_roots())
        if (classify_components(root) == parts) return true;
    return false;
}

// The nearest ancestor of `path` (parent first) whose status reads; none when no ancestor does.
std::optional<std::filesystem::path> classify_nearest_readable_ancestor(const std::filesystem::path& path) {
    std::filesystem::path ancestor = path;
    while (true) {
        std::filesystem::path parent = ancestor.parent_path();
        if (parent.empty() || parent == ancestor) return std::nullopt;
        ancestor = std::move(parent);
        struct stat st {};
        if (::stat(ancestor.c_str(), &st) == 0) return ancestor;
    }
}

}  // namespace

RecentTarget classify_recent_target(const std::filesystem::path& folder) {
    switch (classify_read_status(folder)) {
        case StatusRead::Folder: return RecentTarget::Available;
        case StatusRead::Other: return RecentTarget::Missing;
        case StatusRead::Failed: return RecentTarget::Inaccessible;
        case StatusRead::Absent: break;
    }
    const auto ancestor = classify_nearest_readable_ancestor(folder);
    if (ancestor && classify_is_volume_root(*ancestor)) return RecentTarget::Unreachable;
    return references::detect_cloud_kind(folder) ? RecentTarget::Unreachable : RecentTarget::Missing;
}

std::string_view recent_target_name(RecentTarget target) {
    switch (target) {
        case RecentTarget::Available: return "available";
        case RecentTarget::Missing: return "missing";
        case RecentTarget::Inaccessible: return "inaccessible";
        case RecentTarget::Unreachable: return "unreachable";
    }
    return "missing";
}

}  // namespace workspace_list
