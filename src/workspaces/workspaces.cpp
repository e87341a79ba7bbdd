// The workspace store's page keys and the canonical spelling of folders.
#include "workspaces/workspaces.h"

#include <climits>
#include <cstdlib>
#include <set>

#include "accounts/accounts.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "private_folders/private_folders.h"
#include "tasks/probe_each.h"

namespace workspaces {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::workspaces";
// Bounds the default hook alone; callers of `opened_as_each_by` pass their own deadline.
constexpr std::chrono::milliseconds PROBE_LIMIT{300};

}  // namespace

std::mutex LOCK;

tolvane::Result<Page> page_in(WindowMap& windows, const std::string& window, std::string_view file) {
    // The lookup runs under the map's lock and answers with copied strings, so the `Page` stays
    // usable after the lock is released and the window closes.
    return windows.with([&](std::map<std::string, tolvane::WindowState>& map) -> tolvane::Result<Page> {
        const auto entry = map.find(window);
        if (entry == map.end()) return tolvane::fail("the window is gone");
        const tolvane::WindowState& state = entry->second;
        if (!state.workspace_folder) return tolvane::fail("the window has no workspace");
        const std::string folder = state.workspace_folder->string();
        // Stays the workspace folder when no session is active or when the active id matches none
        // in `sessions`.
        std::string base = folder;
        if (state.active_session_id) {
            for (const auto& session : state.sessions) {
                if (session.id == *state.active_session_id) {
                    base = session.worktree_path;
                    break;
                }
            }
        }
        auto key = private_folders::inside(base, file);
        // With workspace `/w` and worktree `/t/a`, `/t/a/src/x.c` gets the key `src/x.c` from the
        // first try; `/w/src/x.c` lies outside the worktree and gets the same key here.
        if (!key) key = private_folders::inside(folder, file);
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
    // Given a null buffer, realpath allocates the result itself, so the text is copied out before
    // the `free` below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string text(resolved);
    std::free(resolved);
    return utf8::valid(text) ? text : path;
}

std::map<std::string, std::string> opened_as_each_by(const std::vector<std::string>& folders,
                                                     std::function<std::string(const std::string&)> probe,
                                                     std::chrono::milliseconds deadline) {
    // A folder absent from the returned map is taken as one that missed the deadline; the loop
    // below fills those gaps.
    auto spellings = tasks::probe_each(folders, std::move(probe), deadline);
    std::set<std::string> late;
    for (const std::string& folder : folders) {
        if (spellings.count(folder) != 0) continue;
        if (late.insert(folder).second) {
            // A folder's name can hold a line break: shown as a safe value.
            logging::warn(TARGET, "workspaces: " + logging::outside_value(folder) +
                                      " did not answer in time; it keeps its spelling");
        }
        // Gives each input folder an entry, so callers can look up any folder they passed. A
        // folder listed twice is then found by the check at the top of the loop.
        spellings.emplace(folder, folder);
    }
    return spellings;
}

tolvane::Hook<std::map<std::string, std::string>(const std::vector<std::string>&)> opened_as_each{
    [](const std::vector<std::string>& folders) {
        // The probe captures nothing, so one still blocked in realpath past the deadline holds no
        // reference to this call's locals.
        return opened_as_each_by(folders, [](const std::string& path) { return opened_as(path); }, PROBE_LIMIT);
    }};

}  // namespace workspaces
