// The access table: which plugin commands the web UI's pages may call, from which windows and
// origins, and the file-system scope that bounds the "fs" plugin. It is fixed data of the build;
// nothing adds or removes a grant while the program runs.
//
// What it grants: each listed plugin command from every window ("*"), only to the app's own pages
// (every entry is local); nothing is denied explicitly; no command carries a scope of its own; the
// "fs" plugin may touch only the app's five folders and what lies below them. The app's own
// commands are not listed and need no grant from its own pages.
//
// Thread-safety: `access_table()` builds the table once; the result is read-only and may be read
// from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// One way in which a command is permitted.
struct CommandEntry {
    std::optional<std::uint64_t> scope_id;  // into AccessTable::command_scopes
    std::vector<std::string> windows;       // patterns for the calling window's label
    std::vector<std::string> webviews;      // patterns for the calling web view's label
    bool local = true;                      // only the app's own pages
    std::string remote_url;                 // the URL pattern of a remote entry (none exist)

    bool operator==(const CommandEntry&) const = default;
};

// Scope values; the "fs" plugin reads each as a map whose "path" holds a path pattern.
struct ScopeLists {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct AccessTable {
    // Command key ("plugin:<plugin>|<command>", compared byte by byte) to its entries.
    std::map<std::string, std::vector<CommandEntry>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandEntry>, std::less<>> denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists, std::less<>> global_scopes;  // plugin name to its scope
    // When set, the app's own commands would need entries too. It is not.
    bool checks_app_commands = false;
};

// The granted keys, in byte order, with how many (identical) entries each carries.
struct GrantedKey {
    std::string_view key;
    std::uint8_t entries = 1;
};

inline constexpr std::array<GrantedKey, 136> GRANTED_KEYS = {{
    {"plugin:app|bundle_type"},
    // Reports the desktop framework's own version.
    {"plugin:app|framework_version"},
    {"plugin:app|identifier"},
    {"plugin:app|name"},
    {"plugin:app|register_listener"},
    {"plugin:app|remove_listener"},
    {"plugin:app|supports_multiple_windows"},
    {"plugin:app|version"},
    {"plugin:clipboard-manager|read_image"},
    {"plugin:clipboard-manager|write_text"},
    {"plugin:deep-link|get_current"},
    {"plugin:dialog|message"},
    {"plugin:dialog|open"},
    {"plugin:dialog|save"},
    {"plugin:event|emit"},
    {"plugin:event|emit_to"},
    {"plugin:event|listen"},
    {"plugin:event|unlisten"},
    {"plugin:fs|exists"},
    {"plugin:fs|mkdir"},
    {"plugin:fs|read_dir"},
    {"plugin:fs|read_file"},
    {"plugin:fs|read_text_file"},
    {"plugin:fs|read_text_file_lines"},
    {"plugin:fs|read_text_file_lines_next", 2},
    {"plugin:image|from_bytes"},
    {"plugin:image|from_path"},
    {"plugin:image|new"},
    {"plugin:image|rgba"},
    {"plugin:image|size"},
    {"plugin:log|log"},
    {"plugin:menu|append"},
    {"plugin:menu|create_default"},
    {"plugin:menu|get"},
    {"plugin:menu|insert"},
    {"plugin:menu|is_checked"},
    {"plugin:menu|is_enabled"},
    {"plugin:menu|items"},
    {"plugin:menu|new"},
    {"plugin:menu|popup"},
    {"plugin:menu|prepend"},
    {"plugin:menu|remove"},
    {"plugin:menu|remove_at"},
    {"plugin:menu|set_accelerator"},
    {"plugin:menu|set_as_app_menu"},
    {"plugin:menu|set_as_help_menu_for_nsapp"},
    {"plugin:menu|set_as_window_menu"},
    {"plugin:menu|set_as_windows_menu_for_nsapp"},
    {"plugin:menu|set_checked"},
    {"plugin:menu|set_enabled"},
    {"plugin:menu|set_icon"},
    {"plugin:menu|set_text"},
    {"plugin:menu|text"},
    {"plugin:notification|batch"},
    {"plugin:notification|cancel"},
    {"plugin:notification|check_permissions"},
    {"plugin:notification|create_channel"},
    {"plugin:notification|delete_channel"},
    {"plugin:notification|get_active"},
    {"plugin:notification|get_pending"},
    {"plugin:notification|is_permission_granted"},
    {"plugin:notification|list_channels"},
    {"plugin:notification|notify"},
    {"plugin:notification|permission_state"},
    {"plugin:notification|register_action_types"},
    {"plugin:notification|register_listener"},
    {"plugin:notification|remove_active"},
    {"plugin:notification|remove_listener"},
    {"plugin:notification|request_permission"},
    {"plugin:notification|show"},
    {"plugin:path|basename"},
    {"plugin:path|dirname"},
    {"plugin:path|extname"},
    {"plugin:path|is_absolute"},
    {"plugin:path|join"},
    {"plugin:path|normalize"},
    {"plugin:path|resolve"},
    {"plugin:path|resolve_directory"},
    {"plugin:process|restart"},
    {"plugin:resources|close"},
    {"plugin:tray|get_by_id"},
    {"plugin:tray|new"},
    {"plugin:tray|remove_by_id"},
    {"plugin:tray|set_icon"},
    {"plugin:tray|set_icon_as_template"},
    {"plugin:tray|set_icon_with_as_template"},
    {"plugin:tray|set_menu"},
    {"plugin:tray|set_show_menu_on_left_click"},
    {"plugin:tray|set_temp_dir_path"},
    {"plugin:tray|set_title"},
    {"plugin:tray|set_tooltip"},
    {"plugin:tray|set_visible"},
    {"plugin:updater|check"},
    {"plugin:updater|download"},
    {"plugin:updater|download_and_install"},
    {"plugin:updater|install"},
    {"plugin:webview|get_all_webviews"},
    {"plugin:webview|internal_toggle_devtools"},
    {"plugin:webview|webview_position"},
    {"plugin:webview|webview_size"},
    // "window-state" sorts before "window": '-' orders before '|'.
    {"plugin:window-state|filename"},
    {"plugin:window-state|restore_state"},
    {"plugin:window-state|save_window_state"},
    {"plugin:window|activity_name"},
    {"plugin:window|available_monitors"},
    {"plugin:window|close"},
    {"plugin:window|current_monitor"},
    {"plugin:window|cursor_position"},
    {"plugin:window|get_all_windows"},
    {"plugin:window|inner_position"},
    {"plugin:window|inner_size"},
    {"plugin:window|internal_toggle_maximize"},
    {"plugin:window|is_always_on_top"},
    {"plugin:window|is_closable"},
    {"plugin:window|is_decorated"},
    {"plugin:window|is_enabled"},
    {"plugin:window|is_focused"},
    {"plugin:window|is_fullscreen"},
    {"plugin:window|is_maximizable"},
    {"plugin:window|is_maximized"},
    {"plugin:window|is_minimizable"},
    {"plugin:window|is_minimized"},
    {"plugin:window|is_resizable"},
    {"plugin:window|is_visible"},
    {"plugin:window|monitor_from_point"},
    {"plugin:window|outer_position"},
    {"plugin:window|outer_size"},
    {"plugin:window|primary_monitor"},
    {"plugin:window|scale_factor"},
    {"plugin:window|scene_identifier"},
    {"plugin:window|set_badge_count"},
    {"plugin:window|set_theme"},
    {"plugin:window|start_dragging"},
    {"plugin:window|theme"},
    {"plugin:window|title"},
    {"plugin:window|toggle_maximize"},
}};

// The "fs" plugin's scope: each of the five folders bare (the folder itself) and with "/**"
// (everything below it); the first five repeat what follows, which changes nothing.
inline constexpr std::array<std::string_view, 15> FS_SCOPE_PATHS = {
    "$APPCONFIG", "$APPDATA",         "$APPLOCALDATA", "$APPCACHE",    "$APPLOG",
    "$APPCONFIG", "$APPCONFIG/**",    "$APPDATA",      "$APPDATA/**",  "$APPLOCALDATA",
    "$APPLOCALDATA/**", "$APPCACHE",  "$APPCACHE/**",  "$APPLOG",      "$APPLOG/**",
};

namespace detail {
constexpr bool strictly_ascending(const std::array<GrantedKey, 136>& keys) {
    for (std::size_t i = 1; i < keys.size(); ++i)
        if (!(keys[i - 1].key < keys[i].key)) return false;
    return true;
}
}  // namespace detail
static_assert(detail::strictly_ascending(GRANTED_KEYS), "the granted keys must be distinct and in byte order");

// The table, built from the constants above on first use.
const AccessTable& access_table();

}  // namespace config
