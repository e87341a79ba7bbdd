#include "filesystem/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "filesystem/tree.h"
#include "lib/utf8.h"

namespace filesystem {

namespace {

// Lower case as the root locale's full mapping gives it; plain ASCII (most names) without ICU.
std::string search_lower(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return utf8::lower_case(text);
    }
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::string search_text(std::string_view bytes) {
    return utf8::valid(bytes) ? std::string(bytes) : utf8::lossy(bytes);
}

// One folder of the walk: its descriptor's listing, its path as given and as text below the root
// (raw and lower-cased; both empty for the root). Lower-casing a relative path component by
// component gives the same text as lower-casing it whole: "/" ends every case-mapping context.
struct SearchFolder {
    int fd = -1;
    std::filesystem::path path;
    std::string relative;        // raw bytes, "/" between components
    std::string lower_relative;  // the same as text, lower-cased
};

struct SearchWalk {
    std::string_view query;
    std::uint64_t limit;
    std::vector<FileMatch>& hits;

    bool full() const { return hits.size() >= limit; }

    // The kind of an entry without following a link: a folder, something else, or (nullopt) a
    // link or an entry whose metadata cannot be read, which the walk skips.
    static std::optional<bool> entry_is_dir(int dir_fd, const dirent& entry) {
        switch (entry.d_type) {
            case DT_DIR:
                return true;
            case DT_LNK:
                return std::nullopt;
            case DT_UNKNOWN:
                break;
            default:
                return false;
        }
        struct stat st{};
        if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) return std::nullopt;
        return S_ISDIR(st.st_mode);
    }

    // Lists the folder open on `folder.fd` (and takes that descriptor over).
    void walk(const SearchFolder& folder) {
        DIR* dir = ::fdopendir(folder.fd);
        if (!dir) {
            ::close(folder.fd);
            return;
        }
        const int dir_fd = ::dirfd(dir);
        while (!full()) {
            const dirent* entry = ::readdir(dir);
            if (!entry) break;
            const std::string_view raw = entry->d_name;
            if (raw == "." || raw == "..") continue;
            const std::string name = search_text(raw);
            if (!tree_visible(name)) continue;
            const std::optional<bool> is_dir = entry_is_dir(dir_fd, *entry);
            if (!is_dir) continue;
            visit(folder, dir_fd, raw, name, *is_dir);
        }
        ::closedir(dir);
    }

    void visit(const SearchFolder& folder, int dir_fd, std::string_view raw, const std::string& name, bool is_dir) {
        const std::string lower_name = search_lower(name);
        std::string relative = folder.relative.empty() ? std::string(raw) : folder.relative + "/" + std::string(raw);
        std::string lower_relative =
            folder.lower_relative.empty() ? lower_name : folder.lower_relative + "/" + lower_name;
        std::filesystem::path path = folder.path / std::string(raw);
        if (lower_name.find(query) != std::string::npos || lower_relative.find(query) != std::string::npos) {
            hits.push_back(FileMatch{name, search_text(path.native()), search_text(relative), is_dir});
        }
        if (!is_dir || full()) return;
        const int child = ::openat(dir_fd, std::string(raw).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return;
        walk(SearchFolder{child, std::move(path), std::move(relative), std::move(lower_relative)});
    }
};

// The path of `folder` below `root`, component by component; the whole of `folder` when it does
// not lie below `root`.
std::string relative_below(const std::filesystem::path& folder, const std::filesystem::path& root) {
    auto f = folder.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
        if (f == folder.end() || *f != *r) return folder.native();
    }
    std::string relative;
    for (; f != folder.end(); ++f) {
        if (f->empty()) continue;
        if (!relative.empty()) relative += '/';
        relative += f->native();
    }
    return relative;
}

}  // namespace

void collect_file_matches(const std::filesystem::path& folder, const std::filesystem::path& root,
                          std::string_view lower_query, std::uint64_t limit, std::vector<FileMatch>& hits) {
    if (hits.size() >= limit) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::string relative = relative_below(folder, root);
    std::string lower_relative = search_lower(search_text(relative));
    SearchWalk{lower_query, limit, hits}.walk(SearchFolder{fd, folder, std::move(relative), std::move(lower_relative)});
}

tolvane::Result<std::vector<FileMatch>> search_files(const std::filesystem::path& working_dir, std::string_view query,
                                                     std::uint64_t limit) {
    struct stat st{};
    if (::stat(working_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return tolvane::fail(std::string(NOT_A_DIRECTORY));
    const std::string lower_query = utf8::lower_case(query);
    std::vector<FileMatch> hits;
    collect_file_matches(working_dir, working_dir, lower_query, limit, hits);
    return hits;
}

nlohmann::ordered_json to_json(const std::vector<FileMatch>& hits) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const FileMatch& hit : hits) {
        out.push_back({{"name", hit.name},
                       {"path", hit.path},
                       {"relative_path", hit.relative_path},
                       {"is_dir", hit.is_dir}});
    }
    return out;
}

}  // namespace filesystem
