// The seam between the core and a native desktop host: the module that shows the window records
// as real windows with web views (the GTK host, `libtolvane_gtk_host.so`, is the one there is).
//
// The core loads a host only when it starts with a display and without `--headless`
// (platform/shown_windows.h); the clients and a headless core never load one. Both sides are
// built together, by one compiler, from this header: the module exports one C function,
// `tolvane_host_create`, and knows the core only through `HostCore`, so it links none of the
// core's code and the core none of GTK's or WebKit's.
//
// What each side owns:
// - The core keeps the window records (platform/windows.h): every query (`window`, `is_focused`,
//   `tolvane ui windows`) answers from them, in both modes. The host mirrors each record as a real
//   window and reports what the person or the window system did (focus, moves and resizes, state
//   flags, the close button, page loads) back through `HostCore`, which updates the record and
//   raises the same window events the headless records raise.
// - The core's loop (platform/loop.h) stays the one queue of main-thread work; the host runs the
//   GLib main context on the main thread and drains that queue whenever `wake` was called.
// - Every URL-scheme request and every command call of a page is handed to the core with the
//   calling window's label; the core answers through `Finish`, from any thread, and the host
//   finishes the web view's request on the main thread.
//
// Thread-safety: every `Host` member but `wake` and `shows_dialog` is called on the main thread (the thread that
// called `start`); `wake` and every `Finish` may be called from any thread. Every `HostCore`
// member is called on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.h"

namespace platform::host {

// Raised whenever the two sides' view of this header differs; a module of another build is
// refused ("the window host module was built for another version of Tolvane").
inline constexpr int HOST_INTERFACE_VERSION = 1;
inline constexpr const char* HOST_CREATE_SYMBOL = "tolvane_host_create";
// The header by which our own script hands the launch's invoke key back with each call.
inline constexpr const char* INVOKE_KEY_HEADER = "tolvane-invoke-key";

enum class Dark { no, yes };

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// A place and an inner size (the web view's), in logical units.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// What a real window is built with.
struct WindowSpec {
    std::string label;
    std::string url;  // the page, as a full URL ("tolvane://localhost/index.html")
    std::string title;
    Rect geometry;
    bool centre = false;  // placed in the middle of its screen; else at geometry's x and y
    double min_width = 0, min_height = 0;
    bool visible = true;
    bool focused = true;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
    std::optional<Dark> forced_dark;  // absent: the window follows the system
    std::optional<Rgb> background;    // absent: the web view's own
};

// A web view's request to one of the core's schemes, or a page's command call (`ipc:`).
struct Request {
    std::string url;
    std::string method;
    std::map<std::string, std::string> headers;  // names in lower case
    std::vector<std::uint8_t> body;
};

struct Response {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::vector<std::uint8_t> body;
};

// Finishes one request; called once, from any thread. A call the core drops (a wrong invoke key)
// is never finished: the host lets the request go unanswered.
using Finish = std::function<void(Response)>;

enum class LogLevel { debug, info, warn, error };

// What the host reports to the core; each member on the main thread.
class HostCore {
public:
    virtual ~HostCore() = default;
    // Runs the main-thread jobs queued so far (platform::post), in order.
    virtual void run_queued_jobs() = 0;

    virtual void window_focus(const std::string& label, bool focused) = 0;
    // The window's place and its web view's size, once they settle after a change.
    virtual void window_geometry(const std::string& label, Rect geometry) = 0;
    virtual void window_state(const std::string& label, bool maximized, bool fullscreen, bool minimized) = 0;
    // The close button: the core asks its close guard and destroys the window, or not.
    virtual void window_close_requested(const std::string& label) = 0;
    // The system's light or dark preference changed.
    virtual void system_theme_changed(Dark dark) = 0;

    // A load of the window's page started, or finished.
    virtual void page_load(const std::string& label, const std::string& url, bool finished) = 0;
    // Whether the window may go to `url`; `user_asked` when the person's click or key started the
    // navigation (only then may an outside address go to the browser).
    virtual bool navigation_allowed(const std::string& label, const std::string& url, bool user_asked) = 0;

    // A request to one of the schemes the host was told to serve (other than `ipc`).
    virtual void scheme_request(const std::string& label, Request request, Finish finish) = 0;
    // A page's command call: POST ipc://localhost/<command>.
    virtual void command_call(const std::string& label, Request request, Finish finish) = 0;

    // The person picked a menu item of the bar in the window (a standard item as
    // "standard:<kind name>", as platform::activate_menu_item takes it).
    virtual void menu_picked(const std::string& label, const std::string& id) = 0;
    // The answer to a dialog `show_dialog` showed: its JSON text, or absent when cancelled.
    virtual void dialog_answered(std::uint64_t id, std::optional<std::string> answer_json) = 0;

    virtual void log(LogLevel level, const std::string& text) = 0;
};

struct StartOptions {
    // The schemes whose requests go to `HostCore::scheme_request`; `ipc` is served besides.
    std::vector<std::string> schemes;
    // The app's own origin ("tolvane://localhost"): its pages alone get the invoke key.
    std::string app_origin;
    // The launch's invoke key, handed to the app's own pages at load.
    std::string invoke_key;
    // The web views write their console messages to standard output.
    bool console_to_stdout = false;
};

// A native host. Every member but `wake` and `shows_dialog` runs on the main thread.
class Host {
public:
    virtual ~Host() = default;
    // Opens the display and sets up the web views' context. Fails with the reason (no display
    // can be opened, ...); nothing is shown then.
    virtual bool start(HostCore* core, const StartOptions& options, std::string* error) = 0;
    // Runs the main context until `quit`.
    virtual void run() = 0;
    // From any thread: `HostCore::run_queued_jobs` is to be called on the main thread soon.
    virtual void wake() = 0;
    virtual void quit() = 0;
    // The system's preference as the host reads it now.
    virtual Dark system_dark() = 0;

    // ---- windows ----
    virtual void create_window(const WindowSpec& spec) = 0;
    // Removes the real window; nothing is reported back.
    virtual void destroy_window(const std::string& label) = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    virtual void set_geometry(const std::string& label, Rect geometry) = 0;
    virtual void set_min_size(const std::string& label, double width, double height) = 0;
    virtual void load(const std::string& label, const std::string& url) = 0;
    virtual void reload(const std::string& label) = 0;
    virtual void present(const std::string& label) = 0;
    virtual void set_visible(const std::string& label, bool visible) = 0;
    virtual void set_minimized(const std::string& label, bool minimized) = 0;
    virtual void set_maximized(const std::string& label, bool maximized) = 0;
    virtual void set_fullscreen(const std::string& label, bool fullscreen) = 0;
    virtual void set_decorations(const std::string& label, bool decorations) = 0;
    // The page zoom of the window's web view (1.0: none).
    virtual void set_zoom(const std::string& label, double zoom) = 0;

    // ---- what pages hear ----
    // An event to the window's page (or to every window's page when `label` is empty), delivered
    // only while the page shown is one of the app's own: `payload_json` is the payload's JSON text.
    virtual void deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) = 0;
    // A message on a per-call channel of the window's page.
    virtual void deliver_channel(const std::string& label, std::uint32_t channel, const std::string& message_json) = 0;

    // ---- the menu bar and dialogs ----
    // The menu bar as it now is (the model of platform/menu.h: its items are plain data), after
    // every change. A host that draws no menu bar of its own ignores it: the bar stays a record,
    // picked through the bridge.
    virtual void menu_changed(const std::vector<MenuItem>& bar) = 0;
    // Whether this host shows native dialogs of `kind` (as platform::ask_dialog names them); may
    // be called from any thread. A kind it does not show is asked of the bridge's clients, as
    // without a host.
    virtual bool shows_dialog(const std::string& kind) const = 0;
    // Shows one, for the window; the answer comes once through `HostCore::dialog_answered`.
    virtual void show_dialog(const std::string& label, std::uint64_t id, const std::string& kind,
                             const std::string& options_json) = 0;
};

}  // namespace platform::host

// The module's one export: a new host, or null when `interface_version` is not its own.
extern "C" platform::host::Host* tolvane_host_create(int interface_version);
