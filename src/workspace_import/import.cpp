// Folder import: the checks, the item's creation and the mapping of the UI's paths onto the
// item's stream.
#include "workspace_import/import.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "ground/utf8.h"
#include "lib/uuid.h"
#include "platform/dirfd.h"
#include "streamed_write/files.h"
#include "streamed_write/streams.h"
#include "tasks/wait.h"

namespace workspace_import {
namespace {

// The canonical form of an existing absolute path; none for a path that cannot be resolved, that
// holds a NUL byte (the system would read it cut short at the NUL and resolve another path) or
// that is relative (it would name a folder by the core's own working folder, which the UI never
// means).
std::optional<std::filesystem::path> import_canonical(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos || !path.is_absolute()) return std::nullopt;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// True when `inner` is `outer` or lies below it, component by component (both canonical, so no
// empty or "." components stand in the way): "/ws2" is not below "/ws".
bool import_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || o->native() != i->native()) return false;
    }
    return true;
}

// The folder `folder` (resolved, `home` or below it) opened beneath the workspace folder's
// descriptor, so that a link swapped onto its path since it was resolved leads nowhere outside.
platform::SysResult<platform::Fd> import_open_below(const std::filesystem::path& home,
                                                   const std::filesystem::path& folder) {
    auto top = platform::open_folder(home);
    if (!top) return top;
    const auto below = folder.lexically_relative(home);
    if (below.empty() || *below.begin() == "..") return tolvane::Err(platform::SysError{EXDEV});
    return platform::open_beneath(*top, below == "." ? std::filesystem::path() : below, O_DIRECTORY | O_RDONLY);
}

// The same, following no link at all: the way the item's chunks reach it.
platform::SysResult<platform::Fd> import_open_below_no_links(const std::filesystem::path& home,
                                                            const std::filesystem::path& folder) {
    auto top = platform::open_folder(home);
    if (!top) return top;
    const auto below = folder.lexically_relative(home);
    if (below.empty() || *below.begin() == "..") return tolvane::Err(platform::SysError{EXDEV});
    return platform::open_beneath_no_links(*top, below == "." ? std::filesystem::path() : below,
                                           O_DIRECTORY | O_RDONLY);
}

tolvane::Result<platform::Fd> import_open_dest(const ResolvedDest& resolved) {
    if (!platform::open_folder(resolved.home)) return tolvane::fail("The workspace folder is gone");
    auto dest = import_open_below(resolved.home, resolved.dest);
    if (!dest) {
        if (dest.error().code == EXDEV) return tolvane::fail("The folder is outside the workspace");
        return tolvane::fail("The folder is gone");
    }
    return std::move(dest).value();
}

// Makes the item, exclusively: nothing that stands at the name is ever touched.
tolvane::Status import_create_item(const platform::Fd& dest, const std::string& name, bool is_folder) {
    if (is_folder) {
        auto made = platform::make_folder_at(dest, name, 0777);
        if (!made) return tolvane::fail("Failed to add the item: " + made.error().described());
        return {};
    }
    auto file = platform::create_file_exclusive_at(dest, name);
    if (!file) return tolvane::fail("Failed to add the item: " + file.error().described());
    return {};
}

}  // namespace

void ImportState::insert(const std::string& token, ImportRoot root) {
    roots_.with([&](auto& roots) { roots.insert_or_assign(token, std::move(root)); });
}

tolvane::Result<ImportRoot> ImportState::peek(const std::string& token, const std::string& window) {
    auto found = roots_.with([&](auto& roots) -> std::optional<ImportRoot> {
        auto it = roots.find(token);
        if (it == roots.end() || it->second.window != window) return std::nullopt;
        return it->second;
    });
    if (!found) return tolvane::fail("The import is gone");
    return std::move(*found);
}

tolvane::Result<ImportRoot> ImportState::take(const std::string& token, const std::string& window) {
    auto found = roots_.with([&](auto& roots) -> std::optional<ImportRoot> {
        auto it = roots.find(token);
        if (it == roots.end() || it->second.window != window) return std::nullopt;
        ImportRoot root = std::move(it->second);
        roots.erase(it);
        return root;
    });
    if (!found) return tolvane::fail("The import is gone");
    return std::move(*found);
}

tolvane::Result<ResolvedDest> ensure_in_workspace(const std::filesystem::path& home,
                                                  const std::filesystem::path& dest_dir) {
    auto resolved_home = import_canonical(home);
    if (!resolved_home) return tolvane::fail("The workspace folder is gone");
    auto resolved_dest = import_canonical(dest_dir);
    if (!resolved_dest) return tolvane::fail("The folder is gone");
    if (!import_within(*resolved_home, *resolved_dest)) return tolvane::fail("The folder is outside the workspace");
    return ResolvedDest{std::move(*resolved_home), std::move(*resolved_dest)};
}

std::string make_token() {
    std::string token;
    for (const char c : tolvane::uuid_v4()) {
        if (c != '-') token.push_back(c);
    }
    return token;
}

tolvane::Result<ImportRoot> begin_import(const std::filesystem::path& dest_dir, const ResolvedDest& resolved,
                                         const std::string& name, bool is_folder, const std::string& token,
                                         streamed_write::Streams& streams, const std::string& window) {
    auto dest = import_open_dest(resolved);
    if (!dest) return tolvane::fail(dest.error());
    const std::string item = streamed_write::unique_dest_at(*dest, streamed_write::safe_name(name, "Untitled"));
    if (auto made = import_create_item(*dest, item, is_folder); !made) return tolvane::fail(made.error());
    // The stream writes through the resolved folder, reached beneath the workspace without
    // following a link, never through the destination as named; its paths name the item, so the
    // item itself is reached without following a link too.
    streams.open(token, resolved.dest, streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES, resolved.home);
    return ImportRoot{.path = dest_dir / item,
                      .is_folder = is_folder,
                      .parent = resolved.dest,
                      .name = item,
                      .workspace = resolved.home,
                      .window = window};
}

tolvane::Result<std::string> stream_path(const ImportRoot& root, const std::string& relative, bool folder_entry) {
    const auto slash = relative.find('/');
    if (root.is_folder) {
        if (slash == std::string::npos) return tolvane::fail("The file is not part of this item");
        // The rest alone must pass the rule: joined to the item's name, "Photos/" would name the
        // item itself and a ".." could climb back onto it.
        auto rest = streamed_write::validate_relative(relative.substr(slash + 1));
        if (!rest) return tolvane::fail(rest.error());
        return root.name + "/" + *rest;
    }
    if (slash != std::string::npos || folder_entry || root.name.empty() || !utf8::valid(root.name)) {
        return tolvane::fail("The file is not part of this item");
    }
    return root.name;
}

ImportedItem finish_import(const ImportRoot& root, const std::string& token, streamed_write::Streams& streams) {
    (void)streams.close(token);
    std::uint32_t files = 0;
    if (auto parent = import_open_below_no_links(root.workspace, root.parent); parent && !root.name.empty())
        files = streamed_write::tree_size_at(*parent, root.name).files;
    return ImportedItem{.path = utf8::lossy(root.path.native()), .files = files};
}

void abandon_import(const ImportRoot& root, const std::string& token, streamed_write::Streams& streams) {
    (void)streams.close(token);
    if (root.name.empty()) return;
    auto parent = import_open_below(root.workspace, root.parent);
    if (!parent) return;
    platform::remove_tree_at(*parent, root.name);
}

tolvane::Result<nlohmann::ordered_json> blocking(std::function<tolvane::Result<nlohmann::ordered_json>()> work) {
    auto answer = tasks::wait_blocking(std::move(work), "workspace_import");
    if (!answer) return tolvane::fail("Import task failed: " + answer.error());
    return std::move(answer).value();
}

nlohmann::ordered_json to_json(const ImportHandle& handle) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["token"] = handle.token;
    out["path"] = utf8::lossy(handle.path);
    return out;
}

nlohmann::ordered_json to_json(const ImportedItem& item) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = utf8::lossy(item.path);
    out["files"] = item.files;
    return out;
}

}  // namespace workspace_import
