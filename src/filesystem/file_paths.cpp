// The path steps the single-file commands share.
#include "filesystem/file_paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/dirfd.h"

namespace filesystem::detail {

std::string system_text(int code) { return platform::SysError{code}.text(); }

int stat_following(const std::string& path, struct stat& st) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return ::stat(path.c_str(), &st);
}

int stat_itself(const std::string& path, struct stat& st) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return ::lstat(path.c_str(), &st);
}

tolvane::Result<std::string> canonical_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return tolvane::fail(system_text(EINVAL));
    if (path.empty()) return tolvane::fail(system_text(ENOENT));
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return tolvane::fail(system_text(errno));
    std::string text(resolved);
    std::free(resolved);
    return text;
}

std::string file_name_of(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    const auto slash = path.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return end > start ? path.substr(start, end - start) : std::string();
}

bool parent_of(const std::string& path, std::string& parent) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return false;
    const auto slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) {
        parent.clear();
        return true;
    }
    std::size_t folder_end = slash;
    while (folder_end > 0 && path[folder_end - 1] == '/') --folder_end;
    parent = folder_end == 0 ? std::string("/") : path.substr(0, folder_end);
    return true;
}

std::string join_name(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace filesystem::detail
