// The workspace store's paths: private folders, session-path tests, page keys and the canonical
// spelling of folders.
#include "workspaces/workspaces.h"

#include <climits>
#include <cstdlib>
#include <set>
#include <system_error>

#include "accounts/accounts.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "tolvane_git/project_hash.h"
#include "tasks/probe_each.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "tolvane_desktop_lib::workspaces";
constexpr std::chrono::milliseconds PROBE_LIMIT{300};

tolvane::Result<fs::path> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec && !fs::is_directory(folder)) {
        return tolvane::fail("create " + accounts::log_path(folder) + ": " + ec.message());
    }
    return folder;
}

tolvane::Result<fs::path> real_root_in(const fs::path& data_dir) { return make_folder(data_dir / "workspaces"); }

// The parts of a path that name something, as text: the root, empty parts (a trailing `/`), `.`
// and `..` are dropped.
std::vector<std::string> named_parts(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == ".." || part == path.root_directory() ||
            part == path.root_name())
            continue;
        parts.push_back(utf8::lossy(text));
    }
    return parts;
}

// The parts of a path for front matching: like named_parts, but `..` and the root stay, since
// they decide what is below what.
std::vector<std::string> comparable_parts(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        parts.push_back(text);
    }
    return parts;
}

bool is_named(std::string_view part) { return !part.empty() && part != "." && part != ".." && part != "/"; }

bool is_key(std::string_view part) {
    if (part.size() != 8) return false;
    for (const char c : part) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool starts_with_session(std::string_view part) { return part.rfind("session-", 0) == 0; }

// The parts of `path` after the parts of `base`; none when `base` is not in front of it.
std::optional<std::vector<std::string>> after(const fs::path& base, const fs::path& path) {
    const auto front = comparable_parts(base);
    auto parts = comparable_parts(path);
    if (parts.size() < front.size()) return std::nullopt;
    for (std::size_t i = 0; i < front.size(); ++i) {
        if (parts[i] != front[i]) return std::nullopt;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(front.size()));
    return parts;
}

}  // namespace

std::mutex LOCK;

tolvane::Hook<tolvane::Result<fs::path>(const fs::path&)> root_in{real_root_in};

tolvane::Result<fs::path> root() {
    auto data = accounts::data_dir();
    if (!data) return tolvane::fail(data.error());
    return root_in(*data);
}

tolvane::Result<fs::path> workspace_dir_in(const fs::path& root, std::string_view folder) {
    return make_folder(root / tolvane_git::project_hash_str(folder));
}

tolvane::Result<fs::path> workspace_dir(std::string_view folder) {
    auto found = root();
    if (!found) return tolvane::fail(found.error());
    return workspace_dir_in(*found, folder);
}

tolvane::Result<fs::path> sessions_dir(std::string_view folder) {
    auto dir = workspace_dir(folder);
    if (!dir) return tolvane::fail(dir.error());
    return make_folder(*dir / "sessions");
}

tolvane::Result<fs::path> gitdir(std::string_view folder) {
    auto dir = workspace_dir(folder);
    if (!dir) {
        logging::error(TARGET, "workspaces: no folder for the gitdir of " + std::string(folder) + ": " + dir.error());
        return tolvane::fail(dir.error());
    }
    return *dir / "git";
}

bool is_session_path(const fs::path& path) {
    const auto parts = named_parts(path);
    const std::size_t n = parts.size();
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        if (parts[i] == "workspaces" && is_key(parts[i + 1]) && parts[i + 2] == "sessions" &&
            starts_with_session(parts[i + 3]))
            return true;
    }
    for (std::size_t i = 0; i + 3 <= n; ++i) {
        if (parts[i] == "worktrees" && is_key(parts[i + 1]) && starts_with_session(parts[i + 2])) return true;
    }
    return false;
}

std::optional<std::string> key_of_session_path(const fs::path& path, const fs::path& root) {
    const auto rest = after(root, path);
    if (!rest || rest->size() < 2) return std::nullopt;
    const std::string key = utf8::lossy((*rest)[0]);
    if (!is_named((*rest)[0]) || !is_key(key) || (*rest)[1] != "sessions") return std::nullopt;
    return key;
}

std::optional<std::string> inside(std::string_view base, std::string_view path) {
    if (base.empty()) return std::nullopt;
    const auto rest = after(fs::path(base), fs::path(path));
    if (!rest || rest->empty()) return std::nullopt;
    std::string joined;
    for (const std::string& part : *rest) {
        if (!is_named(part)) return std::nullopt;
        if (!joined.empty()) joined += '/';
        joined += utf8::lossy(part);
    }
    return joined;
}

tolvane::Result<Page> page_in(WindowMap& windows, const std::string& window, std::string_view file) {
    return windows.with([&](std::map<std::string, tolvane::WindowState>& map) -> tolvane::Result<Page> {
        const auto entry = map.find(window);
        if (entry == map.end()) return tolvane::fail("the window is gone");
        const tolvane::WindowState& state = entry->second;
        if (!state.workspace_folder) return tolvane::fail("the window has no workspace");
        const std::string folder = state.workspace_folder->string();
        std::string base = folder;
        if (state.active_session_id) {
            for (const auto& session : state.sessions) {
                if (session.id == *state.active_session_id) {
                    base = session.worktree_path;
                    break;
                }
            }
        }
        auto key = inside(base, file);
        if (!key) key = inside(folder, file);
        return Page{folder, key ? *key : std::string(file)};
    });
}

std::optional<std::string> folder_of(WindowMap& windows, const std::string& window) {
    return windows.with([&](std::map<std::string, tolvane::WindowState>& map) -> std::optional<std::string> {
        const auto entry = map.find(window);
        if (entry == map.end() || !entry->second.workspace_folder) return std::nullopt;
        return entry->second.workspace_folder->string();
    });
}

std::string opened_as(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string text(resolved);
    std::free(resolved);
    return utf8::valid(text) ? text : path;
}

std::map<std::string, std::string> opened_as_each_by(const std::vector<std::string>& folders,
                                                     std::function<std::string(const std::string&)> probe,
                                                     std::chrono::milliseconds deadline) {
    auto spellings = tasks::probe_each(folders, std::move(probe), deadline);
    std::set<std::string> late;
    for (const std::string& folder : folders) {
        if (spellings.count(folder) != 0) continue;
        if (late.insert(folder).second) {
            // A folder's name can hold a line break: shown as a safe value.
            logging::warn(TARGET, "workspaces: " + logging::outside_value(folder) +
                                      " did not answer in time; it keeps its spelling");
        }
        spellings.emplace(folder, folder);
    }
    return spellings;
}

tolvane::Hook<std::map<std::string, std::string>(const std::vector<std::string>&)> opened_as_each{
    [](const std::vector<std::string>& folders) {
        return opened_as_each_by(folders, [](const std::string& path) { return opened_as(path); }, PROBE_LIMIT);
    }};

}  // namespace workspaces
