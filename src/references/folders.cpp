// Referenced folders: the checks of an added folder, and the list's changes under the window lock.
#include "references/folders.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/uuid.h"
#include "lib/window_state.h"
#include "persistence/persistence.h"
#include "platform/dirfd.h"
#include "references/references.h"

namespace references {
namespace {

namespace fs = std::filesystem;
using persistence::ReferencedFolder;

// The path's components without the empty one a trailing separator leaves.
std::vector<std::string> folders_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path)
        if (!part.empty()) parts.push_back(part.native());
    return parts;
}

// Whether `inner` lies strictly below `outer`, by whole components (/p/app2 is not below /p/app).
bool folders_below(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

tolvane::Result<fs::path> folders_canonical(const fs::path& path, std::string_view failure) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return tolvane::fail(std::string(failure) + platform::os_error_text(ec.value()));
    // Stored as text, a name that is not UTF-8 would come back with U+FFFD in place of its bytes:
    // another folder, which may exist and would then be handed to the agent instead.
    if (!utf8::valid(canonical.native()))
        return tolvane::fail(std::string(failure) + platform::os_error_text(EILSEQ));
    return canonical;
}

bool folders_is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::optional<std::string> folders_trimmed(const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    const std::string_view trimmed = utf8::trim_white_space(*label);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Steps 4 to 9 of an add, on the window found under the lock.
tolvane::Result<ReferencedFolder> folders_append(tolvane::WindowState& window, const fs::path& canonical,
                                                 const NewReference& folder) {
    if (!window.workspace_folder) return tolvane::fail("Open a workspace folder before adding references");
    auto home = folders_canonical(*window.workspace_folder, "Cannot resolve workspace path: ");
    if (!home) return tolvane::fail(std::move(home).error());
    if (window.referenced_folders.size() >= MAX_REFERENCED_FOLDERS)
        return tolvane::fail("You can reference at most " + std::to_string(MAX_REFERENCED_FOLDERS) +
                             " folders per workspace");
    const auto added = folders_components(canonical);
    const auto workspace = folders_components(*home);
    if (added == workspace) return tolvane::fail("That's the workspace folder itself");
    if (folders_below(added, workspace)) return tolvane::fail("That folder is already inside the workspace");
    if (folders_below(workspace, added)) return tolvane::fail("That folder contains the workspace");
    ReferencedFolder record{.id = "ref-" + tolvane::uuid_v4(),
                            .path = utf8::lossy(canonical.native()),
                            .label = folders_trimmed(folder.label),
                            .mode = folder.mode.value_or(persistence::ReferenceMode::read_only),
                            .kind = detect_kind(canonical)};
    const auto as_text = folders_components(record.path);
    for (const ReferencedFolder& existing : window.referenced_folders)
        if (folders_components(existing.path) == as_text) return tolvane::fail("That folder is already referenced");
    window.referenced_folders.push_back(record);
    return record;
}

}  // namespace

tolvane::Result<std::vector<ReferencedFolder>> list_referenced_folders(const std::string& window,
                                                                      tolvane::AppState& app) {
    return tolvane::with_window(app.windows, window, [](tolvane::WindowState& state)
                                                         -> tolvane::Result<std::vector<ReferencedFolder>> {
        std::vector<ReferencedFolder> copy = state.referenced_folders;
        for (ReferencedFolder& folder : copy) folder.kind = detect_kind(folder.path);
        return copy;
    });
}

tolvane::Result<ReferencedFolder> add_referenced_folder(const NewReference& folder, const std::string& window,
                                                        tolvane::AppState& app) {
    const fs::path given(folder.path);
    // A NUL would cut the path short at the system call; a relative path would depend on where the
    // app happens to run.
    if (folder.path.find('\0') != std::string::npos || !given.is_absolute() || !folders_is_folder(given))
        return tolvane::fail("That path is not a folder");
    auto canonical = folders_canonical(given, "Cannot resolve folder path: ");
    if (!canonical) return tolvane::fail(std::move(canonical).error());
    // The canonical path holds no link, so a link swapped in after the first check shows here.
    if (!folders_is_folder(*canonical)) return tolvane::fail("That path is not a folder");
    auto record = tolvane::with_window(app.windows, window, [&](tolvane::WindowState& state) {
        return folders_append(state, *canonical, folder);
    });
    if (record) persistence::save_windows();
    return record;
}

tolvane::Status remove_referenced_folder(const std::string& id, const std::string& window, tolvane::AppState& app) {
    auto removed = tolvane::with_window(app.windows, window, [&](tolvane::WindowState& state) -> tolvane::Status {
        if (std::erase_if(state.referenced_folders, [&](const ReferencedFolder& f) { return f.id == id; }) == 0)
            return tolvane::fail("Reference not found");
        return {};
    });
    if (removed) persistence::save_windows();
    return removed;
}

tolvane::Result<ReferencedFolder> update_referenced_folder(const ReferenceChange& change, const std::string& window,
                                                           tolvane::AppState& app) {
    auto updated = tolvane::with_window(app.windows, window,
                                        [&](tolvane::WindowState& state) -> tolvane::Result<ReferencedFolder> {
        for (ReferencedFolder& folder : state.referenced_folders) {
            if (folder.id != change.id) continue;
            if (change.label) folder.label = folders_trimmed(change.label);
            if (change.mode) folder.mode = *change.mode;
            return folder;
        }
        return tolvane::fail("Reference not found");
    });
    if (updated) persistence::save_windows();
    return updated;
}

}  // namespace references
