// The "fs" plugin: the scope check on resolved paths, and the five commands on descriptors opened
// beneath the folder that admitted the path.
#include "platform/fs_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "platform/calls.h"
#include "platform/detail.h"
#include "platform/dirfd.h"
#include "platform/folders.h"
#include "platform/plugins.h"
#include "tasks/tasks.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view BELOW = "/**";
// The readers answer a whole file in one value; this bounds what one call reads. The answer's line
// is not held to the bridge's 640 MiB cap, which is for the lines a client sends: as text a byte
// may take up to six bytes ("\u0001"), in read_file's list of numbers up to four ("255,"), and
// while that list is built each byte is a JSON value of its own (16 bytes).
constexpr std::uint64_t MAX_READ_BYTES = std::uint64_t(256) << 20;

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

// The resolved folder a scope value names, when the resolved `path` is that folder ("$VAR") or
// lies below it ("$VAR/**"). Values of another shape admit nothing.
std::optional<fs::path> scope_value_match(const nlohmann::json& value, const std::vector<fs::path>& path) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("path");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    std::string_view pattern = it->get_ref<const std::string&>();
    const bool below = pattern.ends_with(BELOW);
    if (below) pattern.remove_suffix(BELOW.size());
    fs::path folder = scope_folder(pattern);
    if (folder.empty()) return std::nullopt;
    auto base = resolved(folder);
    if (!base) return std::nullopt;
    auto base_parts = components(*base);
    if (below ? path.size() <= base_parts.size() : path.size() != base_parts.size()) return std::nullopt;
    if (!std::equal(base_parts.begin(), base_parts.end(), path.begin())) return std::nullopt;
    return base;
}

std::optional<fs::path> first_match(const std::vector<const std::vector<nlohmann::json>*>& lists,
                                    const std::vector<fs::path>& path) {
    for (const auto* list : lists)
        for (const nlohmann::json& value : *list)
            if (auto base = scope_value_match(value, path)) return base;
    return std::nullopt;
}

// The path as a page sent it, for an error text: a NUL is shown as the "\u0000" it was written as.
std::string shown(const std::string& path) {
    std::string text;
    for (char c : path) {
        if (c == '\0') {
            text += "\\u0000";
        } else {
            text += c;
        }
    }
    return text;
}

// A path the scope admitted: the folder that admitted it and the resolved rest below that folder.
struct Admitted {
    fs::path resolved;
    fs::path root;
    fs::path below;  // empty for the folder itself
};

tolvane::Result<Admitted> admit(const config::AccessTable& table, const std::string& path,
                                const std::vector<config::CommandEntry>& entries) {
    auto forbidden = [&] { return tolvane::fail("forbidden path: " + shown(path)); };
    const fs::path given(path);
    // The system calls would end the path at a NUL, so they would work on a path other than the
    // one judged here.
    if (path.empty() || path.find('\0') != std::string::npos || !given.is_absolute()) return forbidden();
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
    if (first_match(deny, parts)) return forbidden();
    auto root = first_match(allow, parts);
    if (!root) return forbidden();
    fs::path below;
    for (std::size_t i = components(*root).size(); i < parts.size(); ++i) below /= parts[i];
    return Admitted{*target, *root, below};
}

std::string os_text(int code) { return std::strerror(code); }

// ---- the commands, on a pool thread ----

nlohmann::json bytes_value(const std::string& bytes) {
    nlohmann::json list = nlohmann::json::array();
    for (unsigned char b : bytes) list.push_back(b);
    return list;
}

// The descriptor of an admitted path, opened beneath the folder that admitted it, so the command
// works on the place the scope judged even when a link on the way is swapped meanwhile. A link
// that appeared since and leads out of the folder is refused as the check would have refused it.
SysResult<Fd> open_admitted(const Admitted& admitted, int flags) {
    auto root = open_folder(admitted.root);
    if (!root) return root;
    return open_beneath(*root, admitted.below, flags);
}

bool left_the_folder(const SysError& error) { return error.code == EXDEV || error.code == ELOOP; }

tolvane::Err<std::string> refusal(const std::string& path, const std::string& doing, const SysError& error) {
    if (left_the_folder(error)) return tolvane::fail("forbidden path: " + path);
    return tolvane::fail(doing + path + ": " + error.text());
}

tolvane::Result<std::string> read_whole(const std::string& path, const Admitted& admitted) {
    const std::string doing = "cannot read ";
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    auto file = open_admitted(admitted, O_RDONLY | O_NONBLOCK);
    if (!file) return refusal(path, doing, file.error());
    std::string bytes;
    // The file may also grow past the cap while it is read.
    switch (const int err = tolvane::read_regular_fd(file->get(), bytes, MAX_READ_BYTES)) {
    case 0: break;
    case EINVAL: return tolvane::fail(doing + path + ": not a regular file");
    case EFBIG:
        return tolvane::fail(doing + path + ": the file is larger than " + std::to_string(MAX_READ_BYTES >> 20) +
                             " MiB, the most a page reads at once; nothing was read");
    default: return tolvane::fail(doing + path + ": " + os_text(err));
    }
    return bytes;
}

// What a link in a listing stands for, judged as the page would reach it: through the scope and
// beneath the folder that admits it; a link that leads out of the folders is neither.
struct LinkTarget {
    bool folder = false;
    bool file = false;
};
LinkTarget link_target(const std::string& link_path, const std::vector<config::CommandEntry>& entries) {
    auto admitted = admit(config::access_table(), link_path, entries);
    if (!admitted) return {};
    auto opened = open_admitted(*admitted, O_PATH);
    struct stat st {};
    if (!opened || ::fstat(opened->get(), &st) != 0) return {};
    return {S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

tolvane::Result<nlohmann::json> list_folder(const std::string& path, const Admitted& admitted,
                                            const std::vector<config::CommandEntry>& entries) {
    const std::string doing = "cannot read the folder ";
    auto folder = open_admitted(admitted, O_RDONLY | O_DIRECTORY);
    if (!folder) return refusal(path, doing, folder.error());
    // The listing reads a duplicate so `folder` stays usable for the entries' kinds.
    const int copy = ::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
        const int code = errno;
        if (copy >= 0) ::close(copy);
        return tolvane::fail(doing + path + ": " + os_text(code));
    }
    nlohmann::json result = nlohmann::json::array();
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
        const bool link = S_ISLNK(st.st_mode);
        const LinkTarget target = link ? link_target((admitted.resolved / name).string(), entries)
                                       : LinkTarget{S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
        // Names are bytes; a page gets them as text.
        result.push_back(
            {{"name", utf8::lossy(name)}, {"isDirectory", target.folder}, {"isFile", target.file}, {"isSymlink", link}});
        errno = 0;
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) return tolvane::fail(doing + path + ": " + os_text(code));
    std::sort(result.begin(), result.end(),
              [](const nlohmann::json& a, const nlohmann::json& b) { return a["name"] < b["name"]; });
    return result;
}

tolvane::Result<nlohmann::json> exists(const std::string& path, const Admitted& admitted) {
    auto opened = open_admitted(admitted, O_PATH);
    if (opened) return nlohmann::json(true);
    const int code = opened.error().code;
    if (code == ENOENT || code == ENOTDIR) return nlohmann::json(false);
    return refusal(path, "cannot check ", opened.error());
}

// One folder, mode 0700: the app's folders are private, and so is what a page makes in them. It
// is made inside its parent's descriptor, opened beneath the admitting folder.
tolvane::Result<nlohmann::json> make_folder(const std::string& path, const Admitted& admitted) {
    const std::string doing = "cannot create ";
    if (admitted.below.empty()) {
        // One of the app's own folders itself, by the path the app gives it.
        if (::mkdir(admitted.root.c_str(), 0700) != 0) return tolvane::fail(doing + path + ": " + os_text(errno));
        return nlohmann::json(nullptr);
    }
    // O_PATH: mkdirat needs write and search permission on the parent, not read permission, and
    // neither does this open.
    auto parent = open_admitted(Admitted{admitted.resolved, admitted.root, admitted.below.parent_path()},
                                O_PATH | O_DIRECTORY);
    if (!parent) return refusal(path, doing, parent.error());
    auto made = make_folder_at(*parent, admitted.below.filename().string(), 0700);
    if (!made) return tolvane::fail(doing + path + ": " + made.error().text());
    return nlohmann::json(nullptr);
}

tolvane::Result<nlohmann::json> run_fs_command(std::string_view command, const std::string& path,
                                               const Admitted& admitted, const std::vector<config::CommandEntry>& entries) {
    if (command == "exists") return exists(path, admitted);
    if (command == "read_dir") return list_folder(path, admitted, entries);
    if (command == "read_file" || command == "read_text_file") {
        auto bytes = read_whole(path, admitted);
        if (!bytes) return tolvane::fail(bytes.error());
        if (command == "read_file") return bytes_value(*bytes);
        return nlohmann::json(utf8::lossy(*bytes));
    }
    return make_folder(path, admitted);
}

bool fs_plugin(std::string_view command, Call& call) {
    static constexpr std::string_view served[] = {"exists", "read_dir", "read_file", "read_text_file", "mkdir"};
    if (std::find(std::begin(served), std::end(served), command) == std::end(served)) return false;
    tasks::spawn_blocking(
        [command = std::string(command), call = std::move(call)] {
            auto path = detail::text_arg(call, "path");
            if (!path) return call.responder.err(path.error());
            auto admitted = admit(config::access_table(), *path, call.access);
            if (!admitted) return call.responder.err(admitted.error());
            auto result = run_fs_command(command, *path, *admitted, call.access);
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
    auto admitted = admit(table, path, entries);
    if (!admitted) return tolvane::fail(admitted.error());
    return admitted->resolved;
}

tolvane::Status add_fs_plugin() { return add_plugin("fs", fs_plugin); }

}  // namespace platform
