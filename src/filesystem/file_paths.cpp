// The path steps the single-file commands share.
#include "filesystem/file_paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ground/utf8.h"
#include "platform/dirfd.h"
#include "platform/folder_trail.h"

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

// Passing a null buffer makes realpath allocate the result with malloc, so it is copied into a
// string and released with free.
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
    // With nothing left before the slashes, `end - 1` would wrap to the largest value, so the
    // search starts at 0 instead. For "/a/b/", `end` is 4, the slash found is at 2, and the name
    // is the one byte at 3.
    const auto slash = path.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    // For "/" `start` is 1 while `end` is 0; the comparison keeps the unsigned subtraction from
    // wrapping.
    return end > start ? path.substr(start, end - start) : std::string();
}

bool parent_of(const std::string& path, std::string& parent) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // `parent` is left as it was when the answer is false.
    if (end == 0) return false;
    const auto slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) {
        parent.clear();
        return true;
    }
    // Repeated separators are dropped too: "/a//b" gives "/a". When that leaves nothing, as for
    // "//a", the folder is the root.
    std::size_t folder_end = slash;
    while (folder_end > 0 && path[folder_end - 1] == '/') --folder_end;
    parent = folder_end == 0 ? std::string("/") : path.substr(0, folder_end);
    return true;
}

std::string join_name(const std::string& folder, const std::string& name) {
    // A slash added here would turn a relative name into an absolute path.
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xef\xbf\xbd";

// Whether `folder` holds an entry other than `name` whose name shows as `name`.
bool holds_entry_shown_as(const std::string& folder, std::string_view name) {
    // A folder that can't be opened or listed counts as holding no such entry, so the callers then
    // raise no objection.
    auto opened = platform::open_folder(folder);
    if (!opened) return false;
    auto entries = platform::list_entries(*opened);
    if (!entries) return false;
    // Only names that are not valid UTF-8 can match: the bytes "a\xff" show as "a" plus U+FFFD,
    // while a valid name shows as itself.
    for (const platform::ListedEntry& entry : *entries)
        if (entry.name != name && !utf8::valid(entry.name) && utf8::lossy(entry.name) == name) return true;
    return false;
}

}  // namespace

bool shown_by_another(const std::string& folder, const std::string& name) {
    return name.find(REPLACEMENT_CHARACTER) != std::string::npos && name.find('\0') == std::string::npos &&
           holds_entry_shown_as(folder.empty() ? std::string(".") : folder, name);
}

std::optional<std::string> shown_alike_refusal(const std::string& path) {
    if (path.find(REPLACEMENT_CHARACTER) == std::string::npos || path.find('\0') != std::string::npos)
        return std::nullopt;
    for (std::size_t start = 0; start < path.size();) {
        if (path[start] == '/') {
            ++start;
            continue;
        }
        // The last component has no slash after it; `min` turns npos into the path's length.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name(path.data() + start, end - start);
        // The folder is the path up to this name, its slash included: "/a/" for a name starting at
        // 3 in "/a/b". A relative path's first name is looked up in ".". Folders above names
        // without U+FFFD are not listed.
        if (name.find(REPLACEMENT_CHARACTER) != std::string_view::npos &&
            holds_entry_shown_as(start == 0 ? std::string(".") : path.substr(0, start), name)) {
            return "\u201c" + std::string(name) +
                   "\u201d may stand for an item whose name is not valid UTF-8, which shows the same way. Nothing "
                   "was changed \u2014 rename that item outside the app, then try again.";
        }
        start = end;
    }
    return std::nullopt;
}

}  // namespace filesystem::detail
