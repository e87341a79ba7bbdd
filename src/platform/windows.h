// Window records: each window the app has, headless or shown. Each window has a label, a page,
// a title, a geometry, a zoom, its state flags (maximized, fullscreen, minimized, decorations,
// visible), the system theme and an optional forced appearance, a background colour, the
// file-drop flag and a navigation guard; its events go to one global hook. The title-bar,
// window-button, transparency and material settings are recorded and have no effect here.
//
// With windows shown (platform/shown_windows.h) every record is also a real window with a web view
// on its page: each change below is mirrored on it, and what the person or the window system does
// to it (focus, moves and resizes, the state flags, the close button, page loads) changes the
// record and raises the same events. Every query answers from the records in both modes.
//
// Thread-safety: the record functions may be called from any thread; hooks run on the main
// thread. `request_close` and `destroy` post their work to the main thread when called elsewhere.
// A window's Destroyed event is delivered (its hook finished) before any exit request that its
// closing causes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ground/result.h"

namespace platform {

struct Geometry {
    double x = 0, y = 0, width = 800, height = 600;
};

enum class Theme { light, dark };
// "light" or "dark".
std::string_view theme_name(Theme theme);

// An opaque background colour, 8 bits a channel.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

// The headless screen a centred window is placed on (logical units).
inline constexpr double SCREEN_WIDTH = 1920, SCREEN_HEIGHT = 1080;

// The settings a window is built with that only its look depends on. Recorded as given; none but
// the forced theme, the background and `file_drop` changes anything a caller can observe.
struct WindowLook {
    std::optional<Theme> forced_theme;  // absent: the window follows the system theme
    std::optional<Rgba> background;     // absent: the web view's own
    bool file_drop = true;              // the window's own file drag-and-drop handler
    bool center = false;                // placed in the middle of the screen at creation
    // Recorded without effect on this platform.
    bool transparent_title_bar = false;  // over full-size content
    bool hidden_title = false;
    std::optional<std::pair<double, double>> traffic_light_inset;  // x, y of the window buttons
    bool transparent = false;  // window and web view
    std::string material;      // a visual-effect material name; empty: none
    bool operator==(const WindowLook&) const = default;
};

// Decides whether the page may go to `url` (a link click, a redirect, `navigate`): true lets it.
// `user_asked` tells a navigation the person started (a click, a key, `navigate`) from one a page
// or a frame made on its own; a guard of one argument judges both alike.
class NavigationGuard {
public:
    NavigationGuard() = default;
    NavigationGuard(std::nullptr_t) {}
    template <class F, std::enable_if_t<std::is_invocable_r_v<bool, F&, const std::string&, bool>, int> = 0>
    NavigationGuard(F guard) : guard_(std::move(guard)) {}
    template <class F, std::enable_if_t<!std::is_invocable_r_v<bool, F&, const std::string&, bool> &&
                                            std::is_invocable_r_v<bool, F&, const std::string&>,
                                        int> = 0>
    NavigationGuard(F guard) : guard_([g = std::move(guard)](const std::string& url, bool) mutable { return g(url); }) {}
    explicit operator bool() const { return static_cast<bool>(guard_); }
    bool operator()(const std::string& url, bool user_asked = true) const { return guard_(url, user_asked); }

private:
    std::function<bool(const std::string&, bool)> guard_;
};

struct WindowConfig {
    std::string label;
    std::string page = "index.html";
    std::string title;
    Geometry geometry;
    double min_width = 0, min_height = 0;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    WindowLook look;
    // Absent: every navigation is allowed.
    NavigationGuard navigation_guard;
};

struct WindowInfo {
    std::string label;
    std::string page;
    std::string title;
    Geometry geometry;
    double min_width = 0, min_height = 0;
    double zoom = 1.0;
    bool visible = true;
    bool focused = false;
    bool maximized = false;
    bool fullscreen = false;
    bool minimized = false;
    bool decorations = true;
    Theme theme = Theme::light;  // the system's, as last told by set_theme
    WindowLook look;
    bool has_navigation_guard = false;
    // The appearance the window shows: the forced theme, else the system's.
    Theme appearance() const { return look.forced_theme.value_or(theme); }
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized, theme_changed };

class WindowEvent {
public:
    WindowEvent(WindowEventKind kind, std::string label, std::optional<Theme> theme = std::nullopt)
        : kind_(kind), label_(std::move(label)), theme_(theme) {}
    WindowEventKind kind() const { return kind_; }
    const std::string& label() const { return label_; }
    // The new theme of a theme_changed event; absent for every other kind.
    std::optional<Theme> theme() const { return theme_; }
    // Only a close request can be prevented.
    void prevent_close() {
        if (kind_ == WindowEventKind::close_requested) prevented_ = true;
    }
    bool close_prevented() const { return prevented_; }

private:
    WindowEventKind kind_;
    std::string label_;
    std::optional<Theme> theme_;
    bool prevented_ = false;
};

// Creates a window record and delivers a page load for it (on the main thread). Fails with
// "a window labelled <label> already exists" or "a window label cannot be empty". A centred
// window is placed in the middle of the headless screen (a saved geometry, when the geometry
// observer has one, still replaces it).
tolvane::Status create_window(const WindowConfig& config);
std::optional<WindowInfo> window(const std::string& label);
// Labels in creation order.
std::vector<std::string> window_labels();
bool window_exists(const std::string& label);

// Each fails with "window <label> not found" for an unknown label.
tolvane::Status set_title(const std::string& label, std::string title);
// Never below the window's minimum size, as a native window; raises Moved and/or Resized.
tolvane::Status set_geometry(const std::string& label, Geometry geometry);
// Fails with "a zoom must be a positive finite factor" for zero, negative or non-finite zooms.
tolvane::Status set_zoom(const std::string& label, double zoom);
// Delivers a page load for the new page (on the main thread).
tolvane::Status set_page(const std::string& label, std::string page);
// Shows the window and gives it the focus (Unfocused for the window that had it, then Focused).
// A window created with `focused` (and visible) takes the focus the same way.
tolvane::Status focus(const std::string& label);
// A hidden window loses the focus (Unfocused).
tolvane::Status set_visible(const std::string& label, bool visible);
// The state flags a native window's user or the page may change; no window event of their own.
tolvane::Status set_maximized(const std::string& label, bool maximized);
tolvane::Status set_fullscreen(const std::string& label, bool fullscreen);
tolvane::Status set_decorations(const std::string& label, bool decorations);
// Delivers a page load for the window's current page (on the main thread), as a reload would.
tolvane::Status reload(const std::string& label);
// Sets the minimum inner size; the window grows to it when smaller (Resized), as a native window.
tolvane::Status set_min_size(const std::string& label, double min_width, double min_height);
// A minimised window loses the focus (Unfocused); unminimising does not give it back (`focus` does).
tolvane::Status minimize(const std::string& label);
tolvane::Status unminimize(const std::string& label);
tolvane::Result<bool> is_focused(const std::string& label);
// The appearance the window shows: its forced theme, else the system theme of its record.
tolvane::Result<Theme> appearance(const std::string& label);
// A navigation of the window's page to `url`, as a link click would start it: runs the window's
// guard on the calling thread, outside every lock. Allowed (true): the page becomes `url` and a
// page load is delivered. Refused (false): nothing changes.
tolvane::Result<bool> navigate(const std::string& label, const std::string& url);
// The system's theme changed: a theme_changed event with `theme` for the window labelled `label`,
// or for every window (in creation order) when `label` is absent. Tests fire it; a native host
// would on the system's change.
tolvane::Status set_theme(const std::optional<std::string>& label, Theme theme);

// Raises a preventable close request; when no hook prevents it, the window is destroyed.
void request_close(const std::string& label);
// Removes the record, cancels the window's open dialogs and delivers Destroyed. When the last
// window goes, an exit request without a code follows (preventable) once that hook finished.
void destroy(const std::string& label);

void set_window_event_hook(std::function<void(WindowEvent&)> hook);
// Runs when a window's page has loaded (after creation or set_page): label and page.
void set_page_load_hook(std::function<void(const std::string& label, const std::string& page)> hook);

}  // namespace platform
