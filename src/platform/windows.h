// Window records: what a native host would show, kept headless. Each window has a label, a page,
// a title, a geometry, a zoom, its state flags (maximized, fullscreen, decorations, visible) and
// the system theme; its events go to one global hook.
//
// Thread-safety: the record functions may be called from any thread; hooks run on the main
// thread. `request_close` and `destroy` post their work to the main thread when called elsewhere.
// A window's Destroyed event is delivered (its hook finished) before any exit request that its
// closing causes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace platform {

struct Geometry {
    double x = 0, y = 0, width = 800, height = 600;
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
};

enum class Theme { light, dark };
// "light" or "dark".
std::string_view theme_name(Theme theme);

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
    bool decorations = true;
    Theme theme = Theme::light;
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
// "a window labelled <label> already exists" or "a window label cannot be empty".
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
