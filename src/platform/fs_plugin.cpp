// The "fs" plugin: the scope check on resolved paths, and the five reading commands.
#include "platform/fs_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "lib/utf8.h"
#include "platform/calls.h"
#include "platform/detail.h"
#include "platform/folders.h"
#include "platform/plugins.h"
#include "tasks/tasks.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view BELOW = "/**";

// A path's components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> parts;
    for (const fs::path& part : p)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
}

// Whether the resolved `path` is the folder a scope value names ("$VAR"), or lies below it
// ("$VAR/**"). Values of another shape admit nothing.
bool scope_value_matches(const nlohmann::json& value, const std::vector<fs::path>& path) {
    if (!value.is_object()) return false;
    auto it = value.find("path");
    if (it == value.end() || !it->is_string()) return false;
    std::string_view pattern = it->get_ref<const std::string&>();
    const bool below = pattern.ends_with(BELOW);
    if (below) pattern.remove_suffix(BELOW.size());
    fs::path folder = scope_folder(pattern);
    if (folder.empty()) return false;
    auto base = resolved(folder);
    if (!base) return false;
    auto base_parts = components(*base);
    if (below ? path.size() <= base_parts.size() : path.size() != base_parts.size()) return false;
    return std::equal(base_parts.begin(), base_parts.end(), path.begin());
}

bool any_matches(const std::vector<const std::vector<nlohmann::json>*>& lists, const std::vector<fs::path>& path) {
    for (const auto* list : lists)
        for (const nlohmann::json& value : *list)
            if (scope_value_matches(value, path)) return true;
    return false;
}

std::string os_text(int code) { return std::strerror(code); }

// ---- the commands, on a pool thread ----

nlohmann::json bytes_value(const std::string& bytes) {
    nlohmann::json list = nlohmann::json::array();
    for (unsigned char b : bytes) list.push_back(b);
    return list;
}

tolvane::Result<std::string> read_whole(const std::string& path) {
    auto failed = [&](int code) { return tolvane::fail("cannot read " + path + ": " + os_text(code)); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    std::string bytes;
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return failed(code);
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

tolvane::Result<nlohmann::json> list_folder(const std::string& path) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return tolvane::fail("cannot read the folder " + path + ": " + ec.message());
    nlohmann::json entries = nlohmann::json::array();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code ignored;
        // Names are bytes; a page gets them as text.
        entries.push_back({{"name", utf8::lossy(entry.path().filename().string())},
                           {"isDirectory", entry.is_directory(ignored)},
                           {"isFile", entry.is_regular_file(ignored)},
                           {"isSymlink", entry.is_symlink(ignored)}});
    }
    if (ec) return tolvane::fail("cannot read the folder " + path + ": " + ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const nlohmann::json& a, const nlohmann::json& b) { return a["name"] < b["name"]; });
    return entries;
}

tolvane::Result<nlohmann::json> run_fs_command(std::string_view command, const std::string& path) {
    if (command == "exists") {
        std::error_code ec;
        bool found = fs::exists(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            return tolvane::fail("cannot check " + path + ": " + ec.message());
        return nlohmann::json(found);
    }
    if (command == "read_dir") return list_folder(path);
    if (command == "read_file" || command == "read_text_file") {
        auto bytes = read_whole(path);
        if (!bytes) return tolvane::fail(bytes.error());
        if (command == "read_file") return bytes_value(*bytes);
        return nlohmann::json(utf8::lossy(*bytes));
    }
    // mkdir: the app's folders are private, and so is what a page makes in them.
    if (::mkdir(path.c_str(), 0700) != 0) return tolvane::fail("cannot create " + path + ": " + os_text(errno));
    return nlohmann::json(nullptr);
}

bool fs_plugin(std::string_view command, Call& call) {
    static constexpr std::string_view served[] = {"exists", "read_dir", "read_file", "read_text_file", "mkdir"};
    if (std::find(std::begin(served), std::end(served), command) == std::end(served)) return false;
    tasks::spawn_blocking(
        [command = std::string(command), call = std::move(call)] {
            auto path = detail::text_arg(call, "path");
            if (!path) return call.responder.err(path.error());
            if (auto admitted = admit_fs_path(config::access_table(), *path, call.access); !admitted)
                return call.responder.err(admitted.error());
            auto result = run_fs_command(command, *path);
            if (!result) return call.responder.err(result.error());
            call.responder.ok(*result);
        },
        "fs plugin command");
    return true;
}

}  // namespace

fs::path scope_folder(std::string_view variable) {
    if (variable == "$APPCONFIG") return config_dir();
    if (variable == "$APPDATA" || variable == "$APPLOCALDATA") return app_data_dir();
    if (variable == "$APPCACHE") return cache_dir();
    if (variable == "$APPLOG") return log_dir();
    return {};
}

tolvane::Result<fs::path> admit_fs_path(const config::AccessTable& table, const std::string& path,
                                        const std::vector<config::CommandEntry>& entries) {
    auto forbidden = [&] { return tolvane::fail("forbidden path: " + path); };
    const fs::path given(path);
    if (path.empty() || !given.is_absolute()) return forbidden();
    auto target = resolved(given);
    if (!target) return forbidden();
    std::vector<const std::vector<nlohmann::json>*> allow, deny;
    if (auto global = table.global_scopes.find("fs"); global != table.global_scopes.end()) {
        allow.push_back(&global->second.allow);
        deny.push_back(&global->second.deny);
    }
    for (const config::CommandEntry& entry : entries) {
        if (!entry.scope_id) continue;
        if (auto scope = table.command_scopes.find(*entry.scope_id); scope != table.command_scopes.end()) {
            allow.push_back(&scope->second.allow);
            deny.push_back(&scope->second.deny);
        }
    }
    const auto parts = components(*target);
    if (any_matches(deny, parts) || !any_matches(allow, parts)) return forbidden();
    return *target;
}

tolvane::Status add_fs_plugin() { return add_plugin("fs", fs_plugin); }

}  // namespace platform
