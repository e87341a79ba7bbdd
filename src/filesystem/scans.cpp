// The agents' skills, commands and MCP servers, read from the workspace and the home folder.
#include "filesystem/scans.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "filesystem/files.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/write_atomic.h"

namespace filesystem {
namespace {

namespace fs = std::filesystem;

// The whole of a regular file (a FIFO is never waited on), links followed: 0, or the errno of the
// failure. A file larger than the read commands' limit is refused unread (EFBIG): its text would
// go into the answer whole (a 100 MB SKILL.md made an answer of 629 MB). So is a file that reads
// past the size it had when opened: a file of the kernel's own file systems (a link to
// /proc/self/pagemap or /proc/self/environ) reports size 0 and then reads without end, or hands
// over the process's own memory.
int read_scanned_file(const fs::path& file, std::string& out, std::uint64_t limit = READ_LIMIT) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (static_cast<std::uint64_t>(st.st_size) > std::min(limit, READ_LIMIT)) {
        err = EFBIG;
    } else {
        err = tolvane::read_regular_fd(fd, out, static_cast<std::uint64_t>(st.st_size));
    }
    ::close(fd);
    return err;
}

// What one scan reads in all: each file is within the read limit, but a cloned repository can
// ship thousands of copies of one such file (git stores it once), each read into the answer.
constexpr std::uint64_t SCAN_TOTAL_LIMIT = std::uint64_t{32} << 20;

// The text already held in `entries`, so a scan adding to them reads no more than the total.
std::uint64_t scanned_so_far(const std::vector<SkillEntry>& entries) {
    std::uint64_t total = 0;
    for (const auto& entry : entries) total += entry.content.size();
    return total;
}

// The whole file as text: none when it is not a regular file, cannot be read, is not UTF-8, or
// would take `held` (the text the scan already holds) past the scan's total.
std::optional<std::string> read_scanned_text(const fs::path& file, std::uint64_t& held) {
    if (held >= SCAN_TOTAL_LIMIT) return std::nullopt;
    std::string bytes;
    if (read_scanned_file(file, bytes, SCAN_TOTAL_LIMIT - held) != 0) return std::nullopt;
    held += bytes.size();
    if (!utf8::valid(bytes)) return std::nullopt;
    return bytes;
}

bool scan_place_is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of one folder's entries, in the order the system lists them; empty when it cannot be
// listed.
std::vector<std::string> scanned_entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// The extension of a file name as paths define it: the text after the last dot, none when the
// only dot starts the name.
std::optional<std::string_view> scanned_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::vector<McpServerEntry> mcp_servers_in_file(const fs::path& file) {
    std::string text;
    if (read_scanned_file(file, text) != 0) return {};
    auto parsed = json::parse(text, json::ReadOptions{.duplicates = json::Duplicates::keep_last});
    if (!parsed || !parsed->is_object()) return {};
    const auto servers = parsed->find("mcpServers");
    if (servers == parsed->end() || !servers->is_object()) return {};
    return parse_mcp_entries(*servers);
}

std::optional<std::string> scan_environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !utf8::valid(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

nlohmann::ordered_json to_json(const SkillEntry& entry) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = entry.name;
    out["path"] = entry.path;
    out["content"] = entry.content;
    out["kind"] = entry.kind;
    out["scope"] = entry.scope;
    out["origin"] = entry.origin;
    return out;
}

nlohmann::ordered_json to_json(const McpServerScopes& scopes) {
    const auto list = [](const std::vector<McpServerEntry>& entries) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& entry : entries) {
            nlohmann::ordered_json item = nlohmann::ordered_json::object();
            item["name"] = entry.name;
            item["url"] = entry.url ? nlohmann::ordered_json(*entry.url) : nlohmann::ordered_json(nullptr);
            out.push_back(std::move(item));
        }
        return out;
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["project"] = list(scopes.project);
    out["user"] = list(scopes.user);
    return out;
}

std::optional<fs::path> user_home_folder() {
    auto home = scan_environment_text("HOME");
    if (!home) home = scan_environment_text("USERPROFILE");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home);
}

void scan_skills_dir(const fs::path& skills_dir, const std::string& scope, const std::string& origin,
                     std::vector<SkillEntry>& out) {
    std::uint64_t held = scanned_so_far(out);
    for (const auto& name : scanned_entry_names(skills_dir)) {
        const fs::path file = skills_dir / name / "SKILL.md";
        auto content = read_scanned_text(file, held);
        if (!content) continue;
        out.push_back(SkillEntry{utf8::lossy(name), utf8::lossy(file.native()), std::move(*content), "skill", scope,
                                 origin});
    }
}

void scan_claude_dir(const fs::path& claude_dir, const std::string& scope, std::vector<SkillEntry>& out) {
    if (!scan_place_is_folder(claude_dir)) return;
    scan_skills_dir(claude_dir / "skills", scope, "claude", out);
    const fs::path commands = claude_dir / "commands";
    std::uint64_t held = scanned_so_far(out);
    for (const auto& name : scanned_entry_names(commands)) {
        const auto extension = scanned_extension(name);
        if (!extension || *extension != "md") continue;
        const fs::path file = commands / name;
        auto content = read_scanned_text(file, held);
        if (!content) continue;
        const std::string stem = name.substr(0, name.size() - extension->size() - 1);
        out.push_back(SkillEntry{utf8::lossy(stem), utf8::lossy(file.native()), std::move(*content), "command", scope,
                                 "claude"});
    }
}

std::vector<SkillEntry> collect_skills(const fs::path& workspace, const std::optional<fs::path>& home) {
    std::vector<SkillEntry> found;
    const auto scan_root = [&found](const fs::path& root, const std::string& scope) {
        scan_claude_dir(root / ".claude", scope, found);
        scan_skills_dir(root / ".vibe" / "skills", scope, "vibe", found);
        scan_skills_dir(root / ".agents" / "skills", scope, "agents", found);
    };
    scan_root(workspace, "project");
    if (home) scan_root(*home, "user");

    std::vector<SkillEntry> kept;
    std::set<std::string, std::less<>> names;
    for (auto& entry : found) {
        if (names.insert(entry.name).second) kept.push_back(std::move(entry));
    }
    return kept;
}

std::vector<McpServerEntry> parse_mcp_entries(const nlohmann::json& servers) {
    std::vector<McpServerEntry> entries;
    if (!servers.is_object()) return entries;
    // nlohmann's object keeps its members in byte order of their names.
    for (const auto& [name, value] : servers.items()) {
        McpServerEntry entry{name, std::nullopt};
        if (value.is_object()) {
            const auto url = value.find("url");
            if (url != value.end() && url->is_string()) entry.url = url->get<std::string>();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

McpServerScopes mcp_scopes(const fs::path& workspace, const std::optional<fs::path>& home) {
    McpServerScopes scopes;
    scopes.project = mcp_servers_in_file(workspace / ".mcp.json");
    if (home) scopes.user = mcp_servers_in_file(*home / ".claude.json");
    return scopes;
}

}  // namespace filesystem
