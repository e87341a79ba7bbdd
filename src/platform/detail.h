// Links between the platform layer's own files; nothing outside src/platform includes this.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace platform {
struct Call;
struct Geometry;
struct WindowInfo;
enum class Theme;
namespace host {
class Host;
}
}  // namespace platform

namespace platform::detail {

// windows.cpp: forgets every window record (a new loop starts with none), and removes the real
// windows of the records when windows are shown (without a window event).
void clear_windows();

// shown_windows.cpp: the native host once windows are shown; null while headless. Never changes
// once set.
host::Host* host();
// shown_windows.cpp: the system's theme as the host last read it; absent while headless.
std::optional<Theme> shown_system_theme();
// loop.cpp: runs the main-thread jobs queued so far, in order (the host's main context calls it).
void run_queued_jobs();
// windows.cpp: the full URL a window's page is loaded from ("index.html" is the app's own asset;
// a URL stays as it is).
std::string page_url(const std::string& page);
// windows.cpp: what the host saw happen to a real window; each on the main thread. They change
// the record and raise the window events a headless record raises for the same change, without
// telling the host again.
void shown_focus(const std::string& label, bool focused);
void shown_geometry(const std::string& label, const Geometry& geometry);
void shown_state(const std::string& label, bool maximized, bool fullscreen, bool minimized);
void shown_close_requested(const std::string& label);
void shown_page_load(const std::string& label);
// The window's navigation guard, run outside every lock; false for a window that is gone.
bool shown_navigation_allowed(const std::string& label, const std::string& url, bool user_asked);
// loop.cpp: an exit request without a code, raised after the last window was destroyed.
void last_window_closed();
// calls.cpp: cancels the dialogs still open when a loop ends (registrations stay).
void reset_calls();
// plugins.cpp: runs a granted plugin command on the main thread; false when no plugin has it.
bool dispatch_plugin_call(Call& call);
// plugins.cpp: a plugin command's argument under `key`, with the command layer's texts for a
// missing key, a raw-body call and a value of the wrong kind. Absent: missing or null (and not
// required).
tolvane::Result<std::optional<nlohmann::json>> plugin_arg(const Call& call, std::string_view key, bool required);
tolvane::Result<std::string> text_arg(const Call& call, std::string_view key);
// "invalid args `<key>` for command `<name>`: <message>".
std::string invalid_arg(const Call& call, std::string_view key, const std::string& message);

// windows.cpp: what the window geometry store hears of the records. Each member may be empty.
struct WindowObserver {
    // Before a new record is stored, on the creating thread: may change what it starts with.
    std::function<void(WindowInfo&)> creating;
    // On the main thread after a window's geometry, state flags or visibility changed.
    std::function<void(const std::string& label)> changed;
    // On the main thread when a window goes, with its last state, before Destroyed is delivered.
    std::function<void(const WindowInfo&)> closing;
};
void set_window_observer(WindowObserver observer);

}  // namespace platform::detail
