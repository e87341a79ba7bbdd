// The shared file rules: path and name rules on text, free names, the limited tree copy and the
// tree size.
#include "streamed_write/files.h"

#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/dirfd.h"
#include "platform/folder_trail.h"
#include "streamed_write/streams.h"

namespace streamed_write {

namespace detail {
tolvane::Hook<void(const std::filesystem::path&)> before_copy_file{[](const std::filesystem::path&) {}};
}  // namespace detail

namespace {

namespace fs = std::filesystem;

// The "/"-separated parts of `path`, repeated separators counted as one.
std::vector<std::string> files_split(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (c == '/') {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

// A control character of U+0000-U+001F or U+007F-U+009F (the latter as UTF-8: C2 80 to C2 9F).
bool files_has_control(const std::string& name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The candidate names for `name` after the name itself: n = 1 ("copy"), 2 ("copy 2"), ...
std::string files_candidate(const std::string& name, unsigned n) {
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string copy = n == 1 ? stem + " copy" : stem + " copy " + std::to_string(n);
    return has_extension ? copy + "." + name.substr(dot + 1) : copy;
}

constexpr unsigned files_last_candidate = 10000;

// The free name for `name` by `exists`, the last candidate when every one is taken.
std::string files_free_name(const std::string& name, const std::function<bool(const std::string&)>& exists) {
    if (!exists(name)) return name;
    std::string candidate;
    for (unsigned n = 1; n <= files_last_candidate; ++n) {
        candidate = files_candidate(name, n);
        if (!exists(candidate)) break;
    }
    return candidate;
}

std::string files_text_of(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

std::string files_too_large() { return "A file can be at most " + std::to_string(MAX_FILE_BYTES / 1048576) + " MB"; }

// One folder of the tree copy: the names listed in the source folder, the next one to copy, and
// the length the destination path had before the folder's own name was added.
struct CopyLevel {
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t to_length = 0;
};

// The tree copy, without recursion: the source and the destination are walked together, each on a
// folder trail, so no depth runs it out of stack or descriptors. Each folder below the source is
// entered without following a link and each file is opened the same way, so an entry swapped for
// a link after the listing fails instead of bringing in what the link points at; each folder of the
// destination is made and entered the same way and each file is created inside the folder entered,
// so a destination folder swapped for a link while the copy runs takes nothing out.
tolvane::Status files_copy_tree(const fs::path& source, const fs::path& destination, std::uint64_t& files) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return tolvane::fail("Failed to create folder: " + files_text_of(ec));
    const auto read_failure = [](const platform::SysError& e) { return tolvane::fail("Failed to read folder: " + e.described()); };
    const auto folder_failure = [](int code) { return tolvane::fail("Failed to create folder: " + platform::os_error_text(code)); };
    auto top = platform::open_folder(source);
    if (!top) return read_failure(top.error());
    auto made = platform::open_folder(destination);
    if (!made) return folder_failure(made.error().code);
    // A destination inside the source (a folder holding the app's own data attached) is met by the
    // walk: it holds nothing of the source, only what this copy makes, and walked into it would be
    // copied into itself one level deeper each time it is listed.
    struct stat made_stat {};
    if (::fstat(made->get(), &made_stat) != 0) return folder_failure(errno);
    auto names = platform::list_names(*top);
    if (!names) return read_failure(names.error());
    platform::FolderTrail from(std::move(*top));
    platform::FolderTrail into(std::move(*made));
    std::string to = destination.string();
    std::vector<CopyLevel> levels;
    levels.push_back(CopyLevel{std::move(*names), 0, to.size()});
    while (!levels.empty()) {
        CopyLevel& level = levels.back();
        if (level.next == level.names.size()) {
            to.resize(level.to_length);
            levels.pop_back();
            if (!levels.empty()) {
                from.leave();
                into.leave();
            }
            continue;
        }
        const std::string name = level.names[level.next++];
        if (from.lost()) return read_failure(platform::SysError{ESTALE});
        auto kind = platform::entry_kind_at(from.current(), name);
        if (!kind) return tolvane::fail(kind.error().described());
        switch (*kind) {
            case platform::EntryKind::missing:
                return tolvane::fail(platform::os_error_text(ENOENT));
            case platform::EntryKind::link:
                continue;
            case platform::EntryKind::folder: {
                struct stat entry {};
                if (::fstatat(from.current().get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                    entry.st_dev == made_stat.st_dev && entry.st_ino == made_stat.st_ino)
                    continue;
                if (into.lost()) return folder_failure(ESTALE);
                if (::mkdirat(into.current().get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                    return folder_failure(errno);
                if (auto entered = into.enter(name); !entered) return folder_failure(entered.error().code);
                if (auto entered = from.enter(name); !entered) return read_failure(entered.error());
                auto below = platform::list_names(from.current());
                if (!below) return read_failure(below.error());
                const std::size_t to_length = to.size();
                to += "/" + name;
                levels.push_back(CopyLevel{std::move(*below), 0, to_length});
                continue;
            }
            case platform::EntryKind::other:
                break;
        }
        ++files;
        if (files > MAX_FILES) return tolvane::fail("A folder can hold at most " + std::to_string(MAX_FILES) + " files");
        const auto size = platform::size_at(from.current(), name);
        if (size && *size > MAX_FILE_BYTES) return tolvane::fail(files_too_large());
        detail::before_copy_file(fs::path(to) / name);
        if (into.lost()) return tolvane::fail("Failed to copy: " + platform::os_error_text(ESTALE));
        // Counted as it is copied: a file that grows after the check above stops at the limit.
        if (auto copied = platform::copy_file_nofollow(from.current(), name, into.current(), name, MAX_FILE_BYTES);
            !copied) {
            if (copied.error().code == EFBIG) return tolvane::fail(files_too_large());
            return tolvane::fail("Failed to copy: " + copied.error().described());
        }
    }
    return {};
}

// Adds the regular files below the open folder `top` to `total`, without recursion. Each folder is
// entered by its descriptor, without following a link, and only a few are held open, so a tree
// deeper than the longest path the system takes, or than the descriptors it allows, is measured
// whole.
void files_measure(platform::Fd top, TreeSize& total) {
    struct MeasureLevel {
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    auto names = platform::list_names(top);
    if (!names) return;
    platform::FolderTrail trail(std::move(top));
    std::vector<MeasureLevel> levels;
    levels.push_back(MeasureLevel{std::move(*names), 0});
    while (!levels.empty()) {
        MeasureLevel& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            if (!levels.empty()) trail.leave();
            continue;
        }
        const std::string& name = level.names[level.next++];
        if (trail.lost()) continue;
        auto kind = platform::entry_kind_at(trail.current(), name);
        if (!kind) continue;
        if (*kind == platform::EntryKind::folder) {
            if (!trail.enter(name)) continue;
            auto below = platform::list_names(trail.current());
            levels.push_back(MeasureLevel{below ? std::move(*below) : std::vector<std::string>{}, 0});
        } else if (*kind == platform::EntryKind::other) {
            if (auto size = platform::regular_size_at(trail.current(), name)) {
                total.bytes += *size;
                ++total.files;
            }
        }
    }
}

}  // namespace

tolvane::Result<std::string> validate_relative(const std::string& relative) {
    const auto refused = [] { return tolvane::fail("Invalid file name"); };
    if (relative.empty() || relative.front() == '/') return refused();
    if (relative.find_first_of(std::string_view(":\\\0", 3)) != std::string::npos) return refused();
    const std::vector<std::string> parts = files_split(relative);
    std::string cleaned;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") return refused();
        if (parts[i] == ".") {
            // A leading "." names the current folder, which is no item; inner ones are dropped.
            if (i == 0) return refused();
            continue;
        }
        if (!cleaned.empty()) cleaned.push_back('/');
        cleaned += parts[i];
    }
    if (cleaned.empty()) return refused();
    return cleaned;
}

std::string safe_name(const std::string& path, const std::string& fallback) {
    std::vector<std::string> parts = files_split(path);
    std::erase(parts, ".");
    if (parts.empty() || parts.back() == "..") return fallback;
    const std::string& name = parts.back();
    if (files_has_control(name) || name.find_first_of(":\\") != std::string::npos) return fallback;
    return name;
}

fs::path unique_dest(const fs::path& folder, const std::string& name) {
    return folder / files_free_name(name, [&](const std::string& candidate) {
               std::error_code ec;
               return fs::exists(folder / candidate, ec);
           });
}

std::string unique_dest_at(const platform::Fd& folder, const std::string& name) {
    return files_free_name(name, [&](const std::string& candidate) { return platform::exists_at(folder, candidate); });
}

tolvane::Status copy_tree_counted(const fs::path& source, const fs::path& destination, std::uint64_t& files) {
    return files_copy_tree(source, destination, files);
}

TreeSize tree_size(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return {};
    if (fs::is_regular_file(status)) {
        const std::uintmax_t size = fs::file_size(path, ec);
        return ec ? TreeSize{} : TreeSize{size, 1};
    }
    if (!fs::is_directory(status)) return {};
    TreeSize total;
    if (auto top = platform::open_folder(path)) files_measure(std::move(*top), total);
    return total;
}

TreeSize tree_size_at(const platform::Fd& parent, const std::string& name) {
    auto kind = platform::entry_kind_at(parent, name);
    if (!kind) return {};
    if (*kind == platform::EntryKind::other) {
        auto size = platform::regular_size_at(parent, name);
        return size ? TreeSize{*size, 1} : TreeSize{};
    }
    if (*kind != platform::EntryKind::folder) return {};
    TreeSize total;
    if (auto top = platform::open_folder_at(parent, name)) files_measure(std::move(*top), total);
    return total;
}

}  // namespace streamed_write
