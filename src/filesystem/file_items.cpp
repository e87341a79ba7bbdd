// Items as wholes: rename in place, move to the Trash, create folders, test what stands at a path,
// and hand an item to the file manager.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "filesystem/file_paths.h"
#include "filesystem/files.h"
#include "ground/utf8.h"
#include "html_preview/html_preview.h"
#include "lib/path_components.h"
#include "platform/dirfd.h"
#include "platform/opener.h"
#include "platform/reveal.h"
#include "platform/trash.h"

namespace filesystem {

namespace detail {
tolvane::Hook<void(const std::string&)> before_rename{[](const std::string&) {}};
tolvane::Hook<void(const std::string&)> before_trash{[](const std::string&) {}};
}  // namespace detail

namespace {

// The trimmed name, or the text refusing it.
tolvane::Result<std::string> trimmed_item_name(const std::string& raw) {
    const std::string name(utf8::valid(raw) ? utf8::trim_white_space(raw) : std::string_view(raw));
    if (name.empty()) return tolvane::fail("Name can't be empty");
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return tolvane::fail("Name can't contain a slash");
    return name;
}

std::string name_taken_text(const std::string& name) { return "\u201c" + name + "\u201d already exists in this folder"; }

bool item_exists_following(const std::string& path) {
    struct stat st {};
    return detail::stat_following(path, st) == 0;
}

// Whether `a` and `b` are one item under two spellings (a change of letter case on a file system
// that ignores case): equal canonical paths, and the same entry itself, so that a link is never
// taken for the item it leads to (renaming a link onto its own target would replace the target).
bool same_item_two_spellings(const std::string& a, const std::string& b) {
    const auto canonical_a = detail::canonical_path(a);
    const auto canonical_b = detail::canonical_path(b);
    if (!canonical_a || !canonical_b || *canonical_a != *canonical_b) return false;
    struct stat sa {}, sb {};
    if (detail::stat_itself(a, sa) != 0 || detail::stat_itself(b, sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Renames without replacing anything that stands at `to`, also something that appeared after the
// caller looked. Where the file system refuses the no-replace flag, the look is repeated just
// before a plain rename.
tolvane::Status rename_without_replacing(const std::string& from, const std::string& to, const std::string& name) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int code = errno;
    if (code == EEXIST) return tolvane::fail(name_taken_text(name));
    if (code != EINVAL && code != ENOSYS) return tolvane::fail("Failed to rename: " + detail::system_text(code));
    struct stat st {};
    if (detail::stat_itself(to, st) == 0) return tolvane::fail(name_taken_text(name));
    if (::rename(from.c_str(), to.c_str()) != 0) return tolvane::fail("Failed to rename: " + detail::system_text(errno));
    return {};
}

// The folder holding the item at the canonical path `canonical`, opened from the root along that
// path without following any link: none when a folder on the way is a link now (or missing).
std::optional<platform::Fd> trash_parent_of(const std::string& canonical) {
    const auto slash = canonical.rfind('/');
    if (slash == std::string::npos || canonical.front() != '/') return std::nullopt;
    auto root = platform::open_folder("/");
    if (!root) return std::nullopt;
    auto parent = platform::open_beneath_no_links(*root, canonical.substr(1, slash == 0 ? 0 : slash - 1),
                                                  O_RDONLY | O_DIRECTORY);
    if (!parent) return std::nullopt;
    return std::move(*parent);
}

// A path the UI may hand to the file manager: the canonical path of an existing item.
tolvane::Result<std::string> existing_item_canonical(const std::string& path) {
    if (auto refused = detail::shown_alike_refusal(path)) return tolvane::fail(*refused);
    if (!item_exists_following(path)) return tolvane::fail("Path does not exist");
    auto canonical = detail::canonical_path(path);
    if (!canonical) return tolvane::fail("Path does not exist");
    return canonical;
}

}  // namespace

tolvane::Result<std::string> rename_path(const std::string& path, const std::string& new_name) {
    // 1. A plain name.
    auto name = trimmed_item_name(new_name);
    if (!name) return name;
    // 2. The item, and the folder it stays in. A relative path would be taken from wherever the app
    // was started, a folder the UI never names.
    if (!path.starts_with('/')) return tolvane::fail("Path is not absolute");
    if (auto refused = detail::shown_alike_refusal(path)) return tolvane::fail(*refused);
    if (!item_exists_following(path)) return tolvane::fail("Item no longer exists");
    std::string parent;
    if (!detail::parent_of(path, parent)) return tolvane::fail("Item has no parent directory");
    // 3. The new path beside it, as the UI spelled the folder.
    const std::string new_path = detail::join_name(parent, *name);
    // 4. Same path: nothing to do.
    if (tolvane::compare_path_components(new_path, path) == 0) return utf8::lossy(new_path);
    if (new_path.find('\0') != std::string::npos || path.find('\0') != std::string::npos)
        return tolvane::fail("Failed to rename: " + detail::system_text(EINVAL));
    // 5. Something there already: only the same item under another spelling may go on. An entry
    // that shows as the new name counts as there.
    if (detail::shown_by_another(parent, *name)) return tolvane::fail(name_taken_text(*name));
    const bool taken = item_exists_following(new_path);
    const bool same = taken && same_item_two_spellings(path, new_path);
    if (taken && !same) return tolvane::fail(name_taken_text(*name));
    detail::before_rename(new_path);
    // 6. The rename, which never replaces another item.
    if (same) {
        if (::rename(path.c_str(), new_path.c_str()) != 0)
            return tolvane::fail("Failed to rename: " + detail::system_text(errno));
    } else if (auto renamed = rename_without_replacing(path, new_path, *name); !renamed) {
        return tolvane::fail(renamed.error());
    }
    return utf8::lossy(new_path);
}

tolvane::Status delete_path(const std::string& path, tolvane::AppState& state) {
    const std::string outside = "Item is outside any open workspace";
    // 1. The item, links followed, that the path names alone; the failure's own text is dropped.
    if (auto refused = detail::shown_alike_refusal(path)) return tolvane::fail(*refused);
    if (!item_exists_following(path)) return tolvane::fail("Item no longer exists");
    // 2. What a link leads to is what goes, never the link itself.
    auto canonical = detail::canonical_path(path);
    if (!canonical) return tolvane::fail(canonical.error());
    struct stat checked {};
    if (detail::stat_itself(*canonical, checked) != 0) return tolvane::fail("Item no longer exists");
    // 3. Only inside an open workspace.
    if (!html_preview::is_within_open_workspace(*canonical, state)) return tolvane::fail(outside);
    // 4. The object checked, and no other: its folder is opened along the canonical path without
    // following any link (a folder on the way swapped for a link since the check fails here), and
    // the entry in it must still be the item checked. The Trash then moves that very entry.
    auto parent = trash_parent_of(*canonical);
    if (!parent) return tolvane::fail(outside);
    const std::string name = detail::file_name_of(*canonical);
    struct stat now {};
    if (name.empty() || ::fstatat(parent->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != checked.st_dev || now.st_ino != checked.st_ino)
        return tolvane::fail(outside);
    // 5. The Trash, from where it can be restored; never an outright delete.
    detail::before_trash(*canonical);
    if (auto trashed = platform::move_to_trash_at(*parent, name, *canonical); !trashed)
        return tolvane::fail("Failed to delete: " + trashed.error());
    return {};
}

tolvane::Status create_workspace_folder(const std::string& parent, const std::string& name,
                                        tolvane::AppState& state) {
    // 1. A plain name.
    auto trimmed = trimmed_item_name(name);
    if (!trimmed) return tolvane::fail(trimmed.error());
    // 2. One ordinary component.
    if (*trimmed == "." || *trimmed == ".." || trimmed->find('\0') != std::string::npos)
        return tolvane::fail("Choose a different name");
    // 3-5. An existing folder, that the path names alone, inside an open workspace.
    if (auto refused = detail::shown_alike_refusal(parent)) return tolvane::fail(*refused);
    auto folder = detail::canonical_path(parent);
    if (!folder) return tolvane::fail("The folder no longer exists");
    if (!html_preview::is_within_open_workspace(*folder, state))
        return tolvane::fail("The folder is outside the open workspace");
    struct stat st {};
    if (detail::stat_following(*folder, st) != 0 || !S_ISDIR(st.st_mode))
        return tolvane::fail("The folder no longer exists");
    // 6. The name free, also of an entry that shows as it.
    const std::string target = detail::join_name(*folder, *trimmed);
    if (item_exists_following(target) || detail::shown_by_another(*folder, *trimmed))
        return tolvane::fail(name_taken_text(*trimmed));
    // 7. One folder, no parents.
    if (::mkdir(target.c_str(), 0777) != 0) return tolvane::fail("Failed to create folder: " + detail::system_text(errno));
    return {};
}

tolvane::Status create_directory(const std::string& path) {
    // A relative path would be taken from wherever the app was started, a folder the UI never names.
    if (!path.starts_with('/')) return tolvane::fail("Path is not absolute");
    if (item_exists_following(path)) return tolvane::fail("A file or folder already exists at that path");
    if (path.find('\0') != std::string::npos) return tolvane::fail("Failed to create folder: " + detail::system_text(EINVAL));
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return tolvane::fail("Failed to create folder: " + error.message());
    return {};
}

tolvane::Result<bool> dir_is_empty(const std::string& path) {
    if (auto refused = detail::shown_alike_refusal(path)) return tolvane::fail(*refused);
    if (path.find('\0') != std::string::npos) return tolvane::fail("Failed to read folder: " + detail::system_text(EINVAL));
    DIR* listing = ::opendir(path.c_str());
    if (!listing) return tolvane::fail("Failed to read folder: " + detail::system_text(errno));
    bool empty = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        const std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == ".." || entry_name == ".DS_Store") continue;
        empty = false;
        break;
    }
    const int code = errno;
    ::closedir(listing);
    if (empty && code != 0) return tolvane::fail("Failed to read folder: " + detail::system_text(code));
    return empty;
}

bool path_exists(const std::string& path) { return item_exists_following(path); }

bool file_exists(const std::string& path) {
    struct stat st {};
    return detail::stat_following(path, st) == 0 && S_ISREG(st.st_mode);
}

tolvane::Status reveal_in_finder(const std::string& path) {
    auto canonical = existing_item_canonical(path);
    if (!canonical) return tolvane::fail(canonical.error());
    return platform::reveal(*canonical);
}

tolvane::Status open_in_finder(const std::string& path) {
    auto canonical = existing_item_canonical(path);
    if (!canonical) return tolvane::fail(canonical.error());
    return platform::open_path_or_url(*canonical, false);
}

}  // namespace filesystem
