// The private-folder layout: the workspace root, each folder's private folder, its sessions
// folder and repository, and the session-path tests.
#include "private_folders/private_folders.h"

#include <cstddef>
#include <system_error>
#include <vector>

#include "accounts/accounts.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "private_folders/project_hash.h"

namespace private_folders {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "tolvane_desktop_lib::workspaces";

// Makes the folder with its missing parents and hands its path back, so callers can return the
// result directly.
tolvane::Result<fs::path> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The error counts only when no folder stands there afterwards, so losing a race against
    // another thread is a success. A plain file in the way still fails.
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
        // Iterating a path yields the root as a part of its own and an empty last part for a
        // trailing `/`.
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
    // The bytes are kept as they are: after a lossy conversion, two different names that are not
    // valid UTF-8 could compare equal.
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        parts.push_back(text);
    }
    return parts;
}

// Needed for what comparable_parts leaves in. With the base `.`, which has no parts, the path `/a`
// leaves the parts `/` and `a`, and the `/` must be refused.
bool is_named(std::string_view part) { return !part.empty() && part != "." && part != ".." && part != "/"; }

bool is_key(std::string_view part) {
    if (part.size() != 8) return false;
    for (const char c : part) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool starts_with_session(std::string_view part) { return part.rfind("session-", 0) == 0; }

// The parts of `path` after the parts of `base`; none when `base` is not in front of it.
std::optional<std::vector<std::string>> after(const fs::path& base, const fs::path& path) {
    const auto front = comparable_parts(base);
    auto parts = comparable_parts(path);
    // Also keeps `parts[i]` in range in the loop below.
    if (parts.size() < front.size()) return std::nullopt;
    for (std::size_t i = 0; i < front.size(); ++i) {
        if (parts[i] != front[i]) return std::nullopt;
    }
    // For equal paths this leaves an empty list, which is not the same as none; the callers test
    // for both.
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(front.size()));
    return parts;
}

}  // namespace

// root() calls through this hook, so what it holds decides where the private folders of the
// account lie.
tolvane::Hook<tolvane::Result<fs::path>(const fs::path&)> root_in{real_root_in};

// Asks for the account data folder on each call and keeps nothing.
tolvane::Result<fs::path> root() {
    auto data = accounts::data_dir();
    if (!data) return tolvane::fail(data.error());
    return root_in(*data);
}

tolvane::Result<fs::path> workspace_dir_in(const fs::path& root, std::string_view folder) {
    return make_folder(root / private_folders::project_hash_str(folder));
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

// Makes the private folder as a side effect, through workspace_dir, but only names the repository
// in it.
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
    // Slides a window of four parts along the path.
    // `/d/workspaces/0a1b2c3d/sessions/session-1/src` has six parts and matches at i = 1. The
    // bound is written as `i + 4 <= n` because `n - 4` would wrap around for a shorter path.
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
    // Two parts are enough: `<root>/<key>/sessions` itself yields the key, and what follows is not
    // checked for a `session-` name.
    if (!rest || rest->size() < 2) return std::nullopt;
    const std::string key = utf8::lossy((*rest)[0]);
    if (!is_named((*rest)[0]) || !is_key(key) || (*rest)[1] != "sessions") return std::nullopt;
    return key;
}

std::optional<std::string> inside(std::string_view base, std::string_view path) {
    // An empty base has no parts and would count as being in front of any path.
    if (base.empty()) return std::nullopt;
    const auto rest = after(fs::path(base), fs::path(path));
    if (!rest || rest->empty()) return std::nullopt;
    std::string joined;
    for (const std::string& part : *rest) {
        // A `..` could lead out of the base again: below `/a`, the path `/a/b/../../c` leaves `b`,
        // `..`, `..`, `c` and is refused, not resolved.
        if (!is_named(part)) return std::nullopt;
        if (!joined.empty()) joined += '/';
        // Converted only now, after the comparison on the raw bytes, so the result is text and may
        // differ from the name on disk.
        joined += utf8::lossy(part);
    }
    return joined;
}

}  // namespace private_folders
