// The window geometry store, served to pages as the "window-state" plugin: each window's size,
// position and state flags (maximized, visible, decorations, fullscreen), kept across launches in
// "<config folder>/machine/window-geometry.json". The window labelled "settings" is never saved
// or restored.
//
// Once the plugin is added: a window is created with its saved properties; a window's properties
// are saved when they change, when it closes and at exit (an exit handler); those of a window
// closed for good are dropped when the window list is saved (`keep_window_geometry_of`). The file
// is pretty JSON written with `write_atomic`:
//   {"version": 1, "windows": {"<label>": {"size": {"width","height"}, "position": {"x","y"},
//    "maximized", "visible", "decorations", "fullscreen"}}}
// A file that does not parse (or is not of that shape) is set aside with `set_aside_unreadable`
// and the store starts empty; when setting it aside fails, or the file was written by a newer
// build, the store never writes over it. Nor over one it cannot read: a pipe, a device, a folder
// (a link to one included) or a file over 1 MiB in its place is judged at once, unread, logged,
// and the windows open with their default geometry.
//
// Commands: save_window_state `{"flags"?}` (null), restore_state `{"label", "flags"?}` (null),
// filename ("machine/window-geometry.json"). `flags` selects properties as in `StateFlags`; the
// default is all six.
//
// Thread-safety: every function may be called from any thread; saves and restores of open
// windows happen on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "platform/windows.h"

namespace platform {

inline constexpr std::string_view GEOMETRY_FILE = "machine/window-geometry.json";
inline constexpr std::string_view GEOMETRY_EXCLUDED_LABEL = "settings";
inline constexpr std::uint32_t GEOMETRY_FILE_VERSION = 1;

enum StateFlags : std::uint32_t {
    STATE_SIZE = 1,
    STATE_POSITION = 2,
    STATE_MAXIMIZED = 4,
    STATE_VISIBLE = 8,
    STATE_DECORATIONS = 16,
    STATE_FULLSCREEN = 32,
    STATE_ALL = 0x3F,
};

struct SavedWindow {
    Geometry geometry;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool fullscreen = false;
};

std::filesystem::path window_geometry_path();

// Reads the file and starts restoring and saving. Fails as `add_plugin` does.
tolvane::Status add_window_state_plugin();
// What the store holds for `label`; absent when nothing is saved (or the plugin is not added).
std::optional<SavedWindow> saved_window(const std::string& label);
// Saves the flagged properties of every open window now.
tolvane::Status save_window_state(std::uint32_t flags = STATE_ALL);
// Gives an open window its saved, flagged properties (nothing when none are saved).
tolvane::Status restore_window_state(const std::string& label, std::uint32_t flags = STATE_ALL);
// Drops the saved properties of every window that is not open and whose label is not in `kept`
// (the labels a later launch can bring back), and rewrites the file when that dropped any: a window
// closed for good leaves nothing behind. Does nothing while the plugin is not added.
tolvane::Status keep_window_geometry_of(const std::set<std::string>& kept);

}  // namespace platform
