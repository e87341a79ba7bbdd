// Workspace windows: the one builder every workspace window goes through, the empty window, the
// title and the focused workspace window.
#include "workspace_windows/workspace_windows.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appearance/appearance.h"
#include "conversation_files/conversation_files.h"
#include "conversations/last_turn.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/error_origin.h"
#include "lib/uuid.h"
#include "lib/window_state.h"
#include "logging/logging.h"
#include "navigation/navigation.h"
#include "persistence/load.h"
#include "platform/windows.h"
#include "preferences/preferences.h"
#include "project_records/persisted_window.h"
#include "workspace_list/workspace_list.h"

namespace tolvane {
namespace {

constexpr std::string_view WINDOWS_TARGET = "tolvane_desktop_lib::windows";
constexpr std::string_view TITLE_SUFFIX = " — Tolvane Desktop";
constexpr std::string_view TITLE_WITHOUT_FOLDER = "Getting Started";

// The last component that names something: empty parts (a trailing separator) and "." are passed
// over; a root alone, or a path ending in "..", names nothing.
std::optional<std::string> last_named_component(const std::filesystem::path& folder) {
    std::optional<std::string> last;
    // relative_path() drops the root, so "/" yields no part at all and the loop leaves `last`
    // unset. "/work/app/" yields "work", "app" and an empty part; the empty one is passed over and
    // "app" stays.
    for (const auto& part : folder.relative_path()) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    // The check comes after the loop because a ".." matters just in the last place: "/a/../b"
    // still names "b", while "/a/b/.." names nothing. The path is judged as text; nothing is
    // resolved on disk.
    if (last && *last == "..") return std::nullopt;
    return last;
}

// The platform settings of a workspace window on `window`'s folder.
platform::WindowConfig workspace_window_config(const project_records::PersistedWindow& window) {
    const preferences::Preferences prefs = preferences::get();
    const std::string theme = appearance::load_mode();

    platform::WindowConfig config;
    config.label = window.label;
    config.page = "index.html";
    config.title = window_title(window.folder ? std::optional<std::filesystem::path>(*window.folder) : std::nullopt);
    config.geometry.width = WORKSPACE_WINDOW_WIDTH;
    config.geometry.height = WORKSPACE_WINDOW_HEIGHT;
    config.min_width = workspace_min_width(prefs.app.zoom);
    config.min_height = WORKSPACE_MIN_HEIGHT;
    config.look.center = true;
    // A mode other than "dark" or "light" leaves `forced_theme` as WindowConfig sets it by
    // default.
    if (theme == "dark") config.look.forced_theme = platform::Theme::dark;
    if (theme == "light") config.look.forced_theme = platform::Theme::light;
    config.look.transparent_title_bar = true;
    config.look.hidden_title = true;
    config.look.traffic_light_inset = std::make_pair(19.0, 30.25);
    config.look.transparent = true;
    config.look.material = "under_window_background";
    config.look.file_drop = false;
    // The guard captures nothing, so it holds no reference to `window` or `config` and may be
    // called after both are gone.
    config.navigation_guard = [](const std::string& url, bool user_asked) {
        return navigation::guard_navigation(url, user_asked);
    };
    return config;
}

// The window's live state, its conversations read from the folder's files (nothing without one).
WindowState workspace_window_state(const project_records::PersistedWindow& window) {
    const std::optional<std::string> folder = window.folder;
    // Both callbacks capture their own copy of the folder and answer nothing without one, so a
    // window with no folder never reaches the conversation files.
    project_records::ConversationLoader load = [folder](const std::string& id) -> std::optional<Conversation> {
        if (!folder) return std::nullopt;
        return conversation_files::load(*folder, id);
    };
    project_records::LastTurnLookup last_turn = [folder](const std::string& id) -> std::optional<std::uint64_t> {
        if (!folder) return std::nullopt;
        return conversations::last_seq(*folder, id);
    };
    WindowState state = persistence::window_state_from_persisted(window, load, last_turn);
    if (folder) {
        state.workspace_folder = std::filesystem::path(*folder);
        state.working_folder = std::filesystem::path(*folder);
    }
    state.generation = next_window_generation();
    return state;
}

// The first registered window without a folder, in the map's order.
std::optional<std::string> first_empty_window(AppState& app) {
    // The label is returned by value, so the caller may use it after the lock is released. By then
    // the map may have changed, which is why open_empty_window asks the platform again.
    auto locked = app.windows.lock();
    for (const auto& [label, state] : *locked) {
        if (!state.workspace_folder) return label;
    }
    return std::nullopt;
}

}  // namespace

double workspace_min_width(double factor) {
    // std::clamp would hand a NaN back unchanged, because comparisons with it are false, and the
    // minimum width would then be NaN. An infinite factor also gets the plain minimum here instead
    // of the 2.0 limit.
    if (!std::isfinite(factor)) return WORKSPACE_MIN_WIDTH;
    // A factor of 1.5 gives 849, 3.0 is cut to 2.0 and gives 1132, and 0.1 is raised to 0.5 and
    // gives 283.
    return WORKSPACE_MIN_WIDTH * std::clamp(factor, 0.5, 2.0);
}

std::string window_title(const std::optional<std::filesystem::path>& folder) {
    std::optional<std::string> name = folder ? last_named_component(*folder) : std::nullopt;
    return (name ? utf8::lossy(*name) : std::string(TITLE_WITHOUT_FOLDER)) + std::string(TITLE_SUFFIX);
}

Status create_app_window(AppState& app, const project_records::PersistedWindow& window) {
    // The platform window comes first: when it is refused, the function returns before the map and
    // the workspace list are touched, so there is nothing to undo.
    if (auto built = platform::create_window(workspace_window_config(window)); !built)
        return fail(error_origin::tag("create_app_window", built.error()));
    // The state is made before the lock is taken, because the loaders read conversation files and
    // would otherwise hold up every user of the window map.
    WindowState state = workspace_window_state(window);
    {
        // The inner block ends the lock before the workspace list is called below.
        auto locked = app.windows.lock();
        (*locked)[window.label] = std::move(state);
    }
    if (window.folder) workspace_list::record_workspace_opened(std::filesystem::path(*window.folder));
    return {};
}

void open_empty_window(AppState& app) {
    // A map entry is not enough, since the platform may no longer have that window; in that case
    // the code goes on to build one. The map's lock is already released when the platform is
    // asked.
    if (const std::optional<std::string> empty = first_empty_window(app); empty && platform::window_exists(*empty)) {
        (void)platform::focus(*empty);
        return;
    }
    // "main" is used again as soon as the platform has no window of that name. An entry left in
    // the map under it is replaced by create_app_window.
    const std::string label = platform::window_exists("main") ? new_window_label() : std::string("main");
    const project_records::PersistedWindow window = persistence::persisted_window_for(app, label, std::nullopt);
    if (auto created = create_app_window(app, window); !created)
        logging::error(WINDOWS_TARGET, "failed to build the empty workspace window: " + created.error());
}

std::optional<std::pair<std::string, bool>> focused_workspace_window(AppState& app) {
    // The lock stays held through the loop because `it` points into the map and is read after the
    // platform has answered.
    auto locked = app.windows.lock();
    for (const std::string& label : platform::window_labels()) {
        const auto it = locked->find(label);
        // A label without an entry belongs to a window that is not a workspace window; even when
        // it has the focus it is passed over.
        if (it == locked->end()) continue;
        const Result<bool> focused = platform::is_focused(label);
        // A focus query that fails counts as "not focused", so one bad answer does not stop the
        // search through the remaining windows.
        if (focused && *focused) return std::make_pair(label, it->second.workspace_folder.has_value());
    }
    return std::nullopt;
}

std::string new_window_label() { return "window-" + uuid_v4(); }

}  // namespace tolvane
