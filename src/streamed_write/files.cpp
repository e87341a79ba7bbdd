// The shared file rules: path and name rules on text, free names, the limited tree copy and the
// tree size.
#include "streamed_write/files.h"

#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "platform/dirfd.h"
#include "streamed_write/streams.h"

namespace streamed_write {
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

// The tree copy from an open source folder. Each folder below it is opened without following a
// link and each file is opened the same way, so an entry swapped for a link after the listing
// fails instead of bringing in what the link points at.
tolvane::Status files_copy_tree(const platform::SysResult<platform::Fd>& source, const fs::path& destination,
                                std::uint64_t& files) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return tolvane::fail("Failed to create folder: " + files_text_of(ec));
    if (!source) return tolvane::fail("Failed to read folder: " + source.error().described());
    auto names = platform::list_names(*source);
    if (!names) return tolvane::fail("Failed to read folder: " + names.error().described());
    for (const std::string& name : *names) {
        auto kind = platform::entry_kind_at(*source, name);
        if (!kind) return tolvane::fail(kind.error().described());
        const fs::path to = destination / name;
        switch (*kind) {
            case platform::EntryKind::missing:
                return tolvane::fail(platform::os_error_text(ENOENT));
            case platform::EntryKind::link:
                continue;
            case platform::EntryKind::folder:
                if (auto copied = files_copy_tree(platform::open_folder_at(*source, name), to, files); !copied) {
                    return copied;
                }
                continue;
            case platform::EntryKind::other:
                break;
        }
        ++files;
        if (files > MAX_FILES) return tolvane::fail("A folder can hold at most " + std::to_string(MAX_FILES) + " files");
        const auto size = platform::size_at(*source, name);
        if (size && *size > MAX_FILE_BYTES) {
            return tolvane::fail("A file can be at most " + std::to_string(MAX_FILE_BYTES / 1048576) + " MB");
        }
        if (auto copied = platform::copy_file_nofollow(*source, name, to); !copied) {
            return tolvane::fail("Failed to copy: " + copied.error().described());
        }
    }
    return {};
}

// Adds the regular files below `folder` to `total`. Each folder is entered by its descriptor,
// without following a link, so a tree deeper than the longest path the system takes is measured
// whole.
void files_measure(const platform::Fd& folder, TreeSize& total) {
    auto names = platform::list_names(folder);
    if (!names) return;
    for (const std::string& name : *names) {
        auto kind = platform::entry_kind_at(folder, name);
        if (!kind) continue;
        if (*kind == platform::EntryKind::folder) {
            if (auto below = platform::open_folder_at(folder, name)) files_measure(*below, total);
        } else if (*kind == platform::EntryKind::other) {
            if (auto size = platform::regular_size_at(folder, name)) {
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
    auto folder = platform::open_folder(source);
    return files_copy_tree(folder, destination, files);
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
    if (auto top = platform::open_folder(path)) files_measure(*top, total);
    return total;
}

}  // namespace streamed_write
