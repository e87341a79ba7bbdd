// The GTK host: the module the core loads to show its windows (platform/host.h). GTK 3 windows,
// each holding a WebKitGTK web view on its page; the GLib main context runs the core's queue of
// main-thread work; the web views' requests to the app's schemes and their command calls go to the
// core, which answers them from any thread, and the answer is finished here on the main thread.
//
// Built as a module of its own (`libtolvane_gtk_host.so`) that links GTK and WebKit and none of
// the core: it knows the core only through `HostCore`.
//
// The page's side: our own script (ui/assets/ipc.js) finds the launch's invoke key, which a user
// script sets in the top frame of the app's own pages only, and calls commands with
// `fetch("ipc://localhost/<command>")`; events and channel messages reach it through one function,
// `window.__tolvaneIpc`, called only while the top frame shows a page of the app's own origin. No
// script message handler is registered: one would be visible to every frame and carry no origin.
//
// The menu bar of each window is drawn from the core's model (gtk_host/menu_bar.h); the dialogs
// are GTK's own (gtk_host/dialogs.h). The system's light or dark preference is the desktop
// portal's `color-scheme` where a portal answers on the session bus, else GTK's settings (a dark
// theme, or `gtk-application-prefer-dark-theme` as the user's settings give it); a change of
// either reaches the core.
//
// Thread-safety: every member runs on the main thread, but `wake` and `shows_dialog`; a `Finish`
// may run anywhere and hands its answer to the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk_host/dialogs.h"
#include "platform/gtk_host/menu_bar.h"
#include "platform/host.h"

namespace {

using namespace platform::host;
using Clock = std::chrono::steady_clock;

// Passed to GtkApplication as its id. The web view's data and cache directories spell the same
// text out separately, so changing it here does not move them.
constexpr const char* APP_ID = "com.tolvane.desktop";
constexpr const char* IPC_SCHEME = "ipc";
// A second crash of a window's web process within this time shows the error page instead of a
// reload, so a page that crashes its process at once does not reload for ever.
constexpr auto CRASH_WINDOW = std::chrono::seconds(60);
// Moves and resizes come in bursts (a drag); the record hears the place once it settles.
constexpr guint GEOMETRY_SETTLE_MS = 60;

// The page shown after a second crash within a minute; its button loads the window's page again.
std::string crash_page(const std::string& url) {
    // The URL ends up inside a double-quoted script string within HTML, so characters that could
    // end the string or the script element are written as \x and two hex digits: & becomes \x26
    // and < becomes \x3c. The script reads them back as the same characters, so the button still
    // goes to the same address.
    std::string quoted;
    for (char c : url) {
        if (c == '\\' || c == '"' || c == '<' || c == '>' || c == '&' || c == '\'')
            quoted += "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 15]) + "0123456789abcdef"[c & 15];
        else
            quoted += c;
    }
    return "<!doctype html><html><head><meta charset=utf-8><title>Tolvane Desktop</title><style>"
           "body{font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center;"
           "min-height:100vh;margin:0}div{max-width:28rem;padding:1.5rem}</style></head><body><div>"
           "<h1>This window stopped working</h1><p>Its page crashed twice within a minute. Your work is "
           "safe.</p><button id=reload type=button>Reload</button></div><script>"
           "document.getElementById('reload').addEventListener('click',function(){location.href=\"" +
           quoted + "\";});</script></body></html>";
}

// The signal handlers and the geometry timer hold a raw pointer to this record. It lives on the
// heap under a unique_ptr, so its address stays put when it moves into the map, and destroy_window
// must detach those handlers and the timer before it is freed.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* view = nullptr;
    std::unique_ptr<gtk_host::MenuBar> menu;
    // The id of the pending GLib timeout, or 0 when none is pending. The timeout clears it when it
    // fires; destroy_window removes one still waiting.
    guint geometry_timer = 0;
    // When the web process last died, empty until the first time. on_crash compares against it to
    // choose between a reload and the error page.
    std::optional<Clock::time_point> last_crash;
    // Signal callbacks are plain functions that receive the Window alone, so they reach the host
    // and its core through this pointer.
    class GtkHost* host = nullptr;
};

// One request of a web view, finished once, on the main thread.
struct PendingRequest {
    // Holds one reference taken in the constructor, because the request must outlive the scheme
    // callback it arrived in: the core may answer much later.
    WebKitURISchemeRequest* request;
    // Set by the first answer to reach finish_now, which drops a later one.
    std::atomic<bool> finished{false};
    explicit PendingRequest(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~PendingRequest() {
        // Let go on the main thread, where the request lives.
        g_idle_add_full(
            G_PRIORITY_DEFAULT, [](gpointer r) -> gboolean { g_object_unref(r); return G_SOURCE_REMOVE; }, request,
            nullptr);
    }
};

// Carries one answer across to the main thread. It shares ownership of the request, so the request
// stays alive until the idle callback has finished with it, even if the core has let go of its
// Finish by then.
struct Answer {
    std::shared_ptr<PendingRequest> pending;
    Response response;
};

// Turns the core's response into WebKit's and finishes the request with it. It touches WebKit
// objects, so it must run on the main thread; finisher sees to that by calling it from an idle
// callback.
void finish_now(PendingRequest& pending, Response& response) {
    // A WebKit scheme request may be finished once. The exchange sets the flag and reads the old
    // value in one step, so a second answer returns here and its response is dropped.
    if (pending.finished.exchange(true)) return;
    const gsize size = response.body.size();
    // g_bytes_new copies the body, so the Answer that holds the response can be freed while WebKit
    // is still reading the stream. The stream keeps its own reference to the bytes, and ours is
    // dropped just below.
    GBytes* bytes = g_bytes_new(response.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        // The name is lowered for the comparison alone; the header goes out spelled as the core
        // gave it. The content type is set twice, once through WebKit's own setter and once among
        // the headers.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
        if (lower == "content-type") webkit_uri_scheme_response_set_content_type(answer, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(pending.request, answer);
    g_object_unref(answer);
}

// Makes the function the core calls with its answer. Copies of that function share one
// PendingRequest, so they share the finished flag too, and the first answer from whichever copy is
// the one that counts.
Finish finisher(WebKitURISchemeRequest* request) {
    auto pending = std::make_shared<PendingRequest>(request);
    return [pending](Response response) {
        // The raw pointer passes to the idle callback, which takes ownership of it. Nothing of
        // WebKit is touched here, so this part may run on any thread; the idle source runs on the
        // default main context, which is the one run() drives.
        auto* answer = new Answer{pending, std::move(response)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                // Frees the Answer when the callback ends, and with it this answer's share of the
                // request. If that was the last share, the PendingRequest destructor queues the
                // release of the request for a later turn of the loop.
                std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
                finish_now(*answer->pending, answer->response);
                return G_SOURCE_REMOVE;
            },
            answer, nullptr);
    };
}

// Copies the request into plain values, so the core can read them on another thread without
// touching WebKit. The body is read in full here, on the main thread, before the core hears of the
// request.
Request read_request(WebKitURISchemeRequest* request) {
    Request r;
    r.url = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A null method is taken as GET.
    r.method = method ? method : "GET";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer data) {
                auto& out = *static_cast<std::map<std::string, std::string>*>(data);
                // Names are lowered so that lookups need no case folding. A header that occurs
                // more than once is joined into one value: "Accept: a" followed by "accept: b" is
                // stored as accept with "a, b".
                std::string lower = name;
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
                auto [it, added] = out.emplace(lower, value);
                if (!added) it->second += std::string(", ") + value;
            },
            &r.headers);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        // The body is taken in blocks of 64 KiB. g_input_stream_read_all returns less than a full
        // block only at the end of the stream, so a short block ends the loop: 70000 bytes arrive
        // as 65536 and then 4464. A body of exactly 65536 bytes takes one more read, which returns
        // 0 and adds nothing.
        guint8 buffer[65536];
        for (;;) {
            gsize read = 0;
            if (!g_input_stream_read_all(body, buffer, sizeof buffer, &read, nullptr, nullptr)) break;
            r.body.insert(r.body.end(), buffer, buffer + read);
            if (read < sizeof buffer) break;
        }
        g_object_unref(body);
    }
    return r;
}

// A GLib source with the host attached. GLib allocates the whole struct from the size given to
// g_source_new and passes back a GSource pointer, so the GSource must stay the first member for
// the casts to hold.
struct WakeSource {
    GSource source;
    class GtkHost* host;
};

class GtkHost final : public Host {
public:
    // Sets up everything create_window relies on: the registered application, the theme state, the
    // loop with its wake source, and the shared web context, script and settings. It must return
    // true before a window is made. On false, *error holds a message meant for the person who
    // started the program.
    bool start(HostCore* core, const StartOptions& options, std::string* error) override {
        core_ = core;
        options_ = options;
        // gtk_init_check reports a missing display where gtk_init would end the process, so the
        // caller gets a message it can show.
        if (!gtk_init_check(nullptr, nullptr)) {
            // Read for the message alone: it names the Wayland display if one is set and not
            // empty, otherwise the X11 one, otherwise nothing.
            const char* display = g_getenv("WAYLAND_DISPLAY");
            if (!display || !*display) display = g_getenv("DISPLAY");
            *error = std::string("cannot open the display ") + (display ? display : "") +
                     "; start Tolvane with --headless to run without windows";
            return false;
        }
        g_set_prgname("tolvane");
        g_set_application_name("Tolvane Desktop");
        // Non-unique: the second launch is handed over through the app's own channel before any of
        // this runs, never over D-Bus. Held, so closing the last window never ends the process:
        // the core's run events decide that.
        app_ = gtk_application_new(APP_ID, G_APPLICATION_NON_UNIQUE);
        GError* failed = nullptr;
        // run() drives a plain GMainLoop and not g_application_run, so the registration that would
        // normally happen there, and the GTK startup that comes with it, is done by hand. Windows
        // can be added to the application only after this.
        if (!g_application_register(G_APPLICATION(app_), nullptr, &failed)) {
            *error = std::string("cannot start the window host: ") + (failed ? failed->message : "unknown error");
            g_clear_error(&failed);
            return false;
        }
        g_application_hold(G_APPLICATION(app_));

        GtkSettings* settings = gtk_settings_get_default();
        // The person's own setting has to be read now, before the first force_dark overwrites the
        // same property. Afterwards the property may show what a window forced, and
        // system_prefer_dark_ is what still remembers the preference.
        gboolean prefer_dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
        system_prefer_dark_ = prefer_dark;
        follow_system_theme();

        loop_ = g_main_loop_new(nullptr, FALSE);
        // The source is ready whenever woken_ is set. Prepare asks for no timeout (-1), so an idle
        // loop sleeps until wake() or another source rouses it; check looks at the flag again
        // after the sleep.
        static GSourceFuncs wake_funcs = {
            [](GSource* s, gint* timeout) -> gboolean {
                *timeout = -1;
                return reinterpret_cast<WakeSource*>(s)->host->woken_.load();
            },
            [](GSource* s) -> gboolean { return reinterpret_cast<WakeSource*>(s)->host->woken_.load(); },
            [](GSource* s, GSourceFunc, gpointer) -> gboolean {
                GtkHost* host = reinterpret_cast<WakeSource*>(s)->host;
                // The flag is cleared before the jobs run. A wake that comes in while they run
                // sets it again and brings one more pass; clearing it afterwards would wipe out
                // that wake and leave its job waiting.
                host->woken_.store(false);
                host->core_->run_queued_jobs();
                return G_SOURCE_CONTINUE;
            },
            nullptr, nullptr, nullptr};
        GSource* source = g_source_new(&wake_funcs, sizeof(WakeSource));
        reinterpret_cast<WakeSource*>(source)->host = this;
        // A null context means the default one, which the loop also uses. The context keeps its
        // own reference, so ours can go at once. Because the source is attached before run(), a
        // wake that came earlier is still seen when the loop starts.
        g_source_attach(source, nullptr);
        g_source_unref(source);

        set_up_web_context();
        return true;
    }

    void run() override { g_main_loop_run(loop_); }

    // Callable from any thread. The flag is set before the context is woken: the other way round,
    // the loop could wake, find the flag still false and go back to sleep with work in the queue.
    // Several wakes before the next pass merge into one run of the queue.
    void wake() override {
        woken_.store(true);
        g_main_context_wakeup(nullptr);
    }

    void quit() override {
        // Before start has made the loop there is nothing to stop, and the call does nothing.
        if (loop_) g_main_loop_quit(loop_);
    }

    Dark system_dark() override {
        // A clear answer from the portal wins. With no preference (0) or no portal (-1) GTK
        // decides: first the person's dark setting as it was before our forcing, then the theme's
        // name, so "Adwaita-dark" counts as dark and "Adwaita" as light.
        if (portal_scheme_ == PORTAL_DARK) return Dark::yes;
        if (portal_scheme_ == PORTAL_LIGHT) return Dark::no;
        if (system_prefer_dark_) return Dark::yes;
        gchar* theme = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme, nullptr);
        const bool dark = theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, ":dark") ||
                                    g_str_has_suffix(theme, "-Dark"));
        g_free(theme);
        return dark ? Dark::yes : Dark::no;
    }

    // ---- windows ----

    void create_window(const WindowSpec& spec) override {
        // A label that is already in use leaves the existing window as it is; the new spec is
        // ignored.
        if (windows_.count(spec.label)) return;
        auto owned = std::make_unique<Window>();
        Window* w = owned.get();
        w->label = spec.label;
        w->host = this;
        w->window = gtk_application_window_new(app_);
        gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
        w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // The context, the content manager and the settings are shared by every window. The
        // content manager carries the invoke key script and the context carries the scheme
        // handlers, so a view made without them could neither load the app's pages nor call its
        // commands.
        w->view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                          content_, "settings", settings_, nullptr));
        gtk_box_pack_end(GTK_BOX(w->box), w->view, TRUE, TRUE, 0);
        w->menu = std::make_unique<gtk_host::MenuBar>(GTK_WINDOW(w->window), menu_actions(w));
        // The model was kept from the last menu_changed, so a window opened later starts with the
        // same bar as the others.
        w->menu->show(menu_model_);
        gtk_box_pack_start(GTK_BOX(w->box), w->menu->widget(), FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(w->window), w->box);
        // The inner and the minimum size are the web view's; the window grows by the bar.
        gtk_widget_set_size_request(w->view, logical(spec.min_width), logical(spec.min_height));
        // The bar is shown before it is measured because GTK reports a height of 0 for a hidden
        // widget. With a bar 30 high, a spec of 800 x 600 gives a window of 800 x 630 and leaves
        // the page its 600.
        gint bar_height = 0;
        gtk_widget_show_all(w->menu->widget());
        gtk_widget_get_preferred_height(w->menu->widget(), nullptr, &bar_height);
        gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<gint>(spec.geometry.width),
                                    static_cast<gint>(spec.geometry.height) + bar_height);
        if (spec.centre)
            gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
        else
            gtk_window_move(GTK_WINDOW(w->window), static_cast<gint>(spec.geometry.x), static_cast<gint>(spec.geometry.y));
        gtk_window_set_decorated(GTK_WINDOW(w->window), spec.decorations);
        // The theme setting belongs to the whole process, so each new window's choice, or its lack
        // of one, replaces what an earlier window set.
        force_dark(spec.forced_dark ? std::optional<bool>(*spec.forced_dark == Dark::yes) : std::nullopt);
        if (spec.background) paint_background(w, *spec.background);
        connect(w);
        // scheme_request and command_call name the window by looking its view up here, so the
        // entry has to exist before the load below sends its first request.
        views_[WEBKIT_WEB_VIEW(w->view)] = spec.label;
        windows_[spec.label] = std::move(owned);

        // Asked for before the window is shown, so that it opens in this state and does not change
        // to it in front of the person.
        if (spec.maximized) gtk_window_maximize(GTK_WINDOW(w->window));
        if (spec.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w->window));
        if (spec.visible) {
            gtk_widget_show_all(w->window);
            if (spec.focused) gtk_window_present(GTK_WINDOW(w->window));
        } else {
            // The window itself stays hidden, but its contents are marked visible, so a later show
            // of the window brings them up with it.
            gtk_widget_show_all(w->box);
        }
        // The load comes last: by now the signal handlers are connected and both maps know the
        // window, so its first load events and requests carry the right label.
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), spec.url.c_str());
    }

    void destroy_window(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        // Taken out of both maps before anything is torn down. From here on find answers null for
        // this label, and a request still arriving from the view is refused with "the window is
        // gone".
        std::unique_ptr<Window> w = std::move(it->second);
        windows_.erase(it);
        views_.erase(WEBKIT_WEB_VIEW(w->view));
        // The pending timeout holds the raw Window pointer and would fire after the record is
        // freed.
        if (w->geometry_timer) g_source_remove(w->geometry_timer);
        // Nothing of its going is reported: the core removed the record first.
        g_signal_handlers_disconnect_by_data(w->view, w.get());
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        w->menu.reset();  // its accelerators go with the window's
        gtk_widget_destroy(w->window);
    }

    void set_title(const std::string& label, const std::string& title) override {
        if (Window* w = find(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    }

    // Takes the same mix of values that report_geometry sends: x and y place the window, while
    // width and height are the web view's. A rectangle reported earlier can therefore be handed
    // back and gives the same page size.
    void set_geometry(const std::string& label, Rect g) override {
        Window* w = find(label);
        if (!w) return;
        gtk_window_move(GTK_WINDOW(w->window), static_cast<gint>(g.x), static_cast<gint>(g.y));
        // The window grows by whatever stands above the web view.
        const int above = gtk_widget_get_realized(w->view)
                              ? std::max(0, gtk_widget_get_allocated_height(w->box) - gtk_widget_get_allocated_height(w->view))
                              : 0;
        // If the box is 630 high and the view 600, 30 stands above the page, and asking for a
        // height of 700 resizes the window to 730. GTK requires sizes above zero, hence the floor
        // of 1.
        gtk_window_resize(GTK_WINDOW(w->window), std::max(1, static_cast<gint>(g.width)),
                          std::max(1, static_cast<gint>(g.height) + above));
    }

    void set_min_size(const std::string& label, double width, double height) override {
        // The minimum is put on the view and not on the window. GTK adds the bar's own height when
        // it works out the window's minimum, so the page keeps its size whatever the bar needs.
        if (Window* w = find(label)) gtk_widget_set_size_request(w->view, logical(width), logical(height));
    }

    void load(const std::string& label, const std::string& url) override {
        if (Window* w = find(label)) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), url.c_str());
    }

    void reload(const std::string& label) override {
        if (Window* w = find(label)) webkit_web_view_reload(WEBKIT_WEB_VIEW(w->view));
    }

    void present(const std::string& label) override {
        if (Window* w = find(label)) {
            // Shows a hidden window first, so this also brings back one that set_visible hid.
            gtk_widget_show_all(w->window);
            gtk_window_present(GTK_WINDOW(w->window));
        }
    }

    void set_visible(const std::string& label, bool visible) override {
        Window* w = find(label);
        if (!w) return;
        if (visible)
            gtk_widget_show_all(w->window);
        else
            gtk_widget_hide(w->window);
    }

    void set_minimized(const std::string& label, bool minimized) override {
        Window* w = find(label);
        if (!w) return;
        if (minimized)
            gtk_window_iconify(GTK_WINDOW(w->window));
        else
            gtk_window_deiconify(GTK_WINDOW(w->window));
    }

    // A request to the window manager, which may carry it out later or not at all. The core learns
    // the real state from the window-state-event handler in connect.
    void set_maximized(const std::string& label, bool maximized) override {
        Window* w = find(label);
        if (!w) return;
        if (maximized)
            gtk_window_maximize(GTK_WINDOW(w->window));
        else
            gtk_window_unmaximize(GTK_WINDOW(w->window));
    }

    void set_fullscreen(const std::string& label, bool fullscreen) override {
        Window* w = find(label);
        if (!w) return;
        if (fullscreen)
            gtk_window_fullscreen(GTK_WINDOW(w->window));
        else
            gtk_window_unfullscreen(GTK_WINDOW(w->window));
    }

    void set_decorations(const std::string& label, bool decorations) override {
        if (Window* w = find(label)) gtk_window_set_decorated(GTK_WINDOW(w->window), decorations);
    }

    void set_zoom(const std::string& label, double zoom) override {
        if (Window* w = find(label)) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(w->view), zoom);
    }

    // ---- what pages hear ----

    void deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) override {
        static const char* BODY =
            "if (location.origin === origin && window.__tolvaneIpc) window.__tolvaneIpc.event(name, payload);";
        for (auto& [l, w] : windows_) {
            if (!label.empty() && l != label) continue;
            call_page(*w, BODY, "name", event, payload_json);
        }
    }

    void deliver_channel(const std::string& label, std::uint32_t channel, const std::string& message_json) override {
        static const char* BODY =
            "if (location.origin === origin && window.__tolvaneIpc) window.__tolvaneIpc.channel(Number(name), payload);";
        // The channel number travels as text under the same "name" argument that events use, and
        // the script turns it back into a number. A 32-bit value fits a JavaScript number exactly.
        // A label with no window drops the message.
        if (Window* w = find(label)) call_page(*w, BODY, "name", std::to_string(channel), message_json);
    }

    // ---- the menu bar and dialogs ----

    void menu_changed(const std::vector<platform::MenuItem>& bar) override {
        // Kept as well as shown: create_window builds new bars from it, and about_icon searches
        // it.
        menu_model_ = bar;
        for (auto& [label, w] : windows_) w->menu->show(menu_model_);
    }

    // Reads no member of the host, which is what lets it be called off the main thread.
    bool shows_dialog(const std::string& kind) const override { return gtk_host::shows_dialog_kind(kind); }

    // The label is not used. The callbacks capture the core and the id but not the host, and the
    // id is how the core matches the answer to its question.
    void show_dialog(const std::string&, std::uint64_t id, const std::string& kind,
                     const std::string& options_json) override {
        gtk_host::show_dialog(
            kind, options_json,
            [core = core_, id](std::optional<std::string> answer) { core->dialog_answered(id, std::move(answer)); },
            [core = core_](const std::string& line) { core->log(LogLevel::warn, line); });
    }

private:
    // A size in logical units as GTK takes it: a fraction rounds up, so a minimum is never less
    // than asked (566 x 1.1 is 623).
    static gint logical(double size) { return static_cast<gint>(std::ceil(size - 1e-9)); }

    // The opaque colour behind a page that leaves its own background transparent. The web view
    // itself is made transparent over the window's colour: a view of an opaque colour would
    // paint a page whose colour scheme is dark on WebKit's dark canvas colour instead.
    static void paint_background(Window* w, Rgb rgb) {
        // Fully transparent, so what shows behind the page is the colour given to the box below.
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(w->view), &clear);
        char css[96];
        // With three-digit parts the text is 56 characters long, well within the buffer.
        std::snprintf(css, sizeof css, "box.tolvane-page { background-color: rgb(%u,%u,%u); }", rgb.r, rgb.g, rgb.b);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        GtkStyleContext* style = gtk_widget_get_style_context(w->box);
        gtk_style_context_add_class(style, "tolvane-page");
        // A provider added to one style context applies to that widget alone, so the menu bar
        // inside the box does not take this colour. The context keeps its own reference to the
        // provider.
        gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }

    gtk_host::MenuActions menu_actions(Window* w) {
        gtk_host::MenuActions actions;
        // The actions capture the label and not the Window pointer. A pick for a window that has
        // gone is then looked up in find and comes to nothing, instead of following a stale
        // pointer.
        const std::string label = w->label;
        actions.pick = [this, label](const std::string& id) { core_->menu_picked(label, id); };
        actions.standard = [this, label](platform::StandardKind kind) { standard_item(label, kind); };
        return actions;
    }

    // The platform's items act on the window whose bar or keys picked them: the focused one.
    void standard_item(const std::string& label, platform::StandardKind kind) {
        Window* w = find(label);
        if (!w) return;
        WebKitWebView* view = WEBKIT_WEB_VIEW(w->view);
        using platform::StandardKind;
        switch (kind) {
            // Editing goes through WebKit's own commands, so it acts on whatever has the focus
            // inside the page.
            case StandardKind::undo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); break;
            case StandardKind::redo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); break;
            case StandardKind::cut: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
            case StandardKind::copy: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
            case StandardKind::paste: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); break;
            case StandardKind::select_all:
                webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
                break;
            // The record changes first, and the window follows it, as a bridge client's pick does.
            case StandardKind::minimize: core_->menu_picked(label, "standard:minimize"); break;
            case StandardKind::full_screen: core_->menu_picked(label, "standard:full_screen"); break;
            case StandardKind::maximize: {
                // A window that is not realized has no GdkWindow and counts as not maximized. The
                // toggle goes straight to GTK, unlike minimize and full screen, and the core hears
                // of it through the window-state-event handler.
                GdkWindow* window = gtk_widget_get_window(w->window);
                const bool maximized = window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_MAXIMIZED);
                if (maximized)
                    gtk_window_unmaximize(GTK_WINDOW(w->window));
                else
                    gtk_window_maximize(GTK_WINDOW(w->window));
                break;
            }
            case StandardKind::about: gtk_host::show_about(GTK_WINDOW(w->window), about_icon()); break;
            default: break;
        }
    }

    std::string about_icon() const {
        // A std::function because the lambda has to call itself. The search goes depth first,
        // trying an item before its children, and the first about item found supplies the icon;
        // with none, the path is empty.
        const std::function<const platform::MenuItem*(const std::vector<platform::MenuItem>&)> find_about =
            [&](const std::vector<platform::MenuItem>& items) -> const platform::MenuItem* {
            for (const auto& item : items) {
                if (item.standard == platform::StandardKind::about) return &item;
                if (const platform::MenuItem* found = find_about(item.children)) return found;
            }
            return nullptr;
        };
        const platform::MenuItem* about = find_about(menu_model_);
        return about ? about->icon_path : std::string();
    }

    // Null for an unknown label, which the callers treat as nothing to do. The pointer holds until
    // destroy_window runs for that label.
    Window* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    // Null once the window is gone. The pointer refers to the map's own string, so it holds until
    // the view's entry is erased.
    const std::string* label_of(WebKitWebView* view) const {
        auto it = views_.find(view);
        return it == views_.end() ? nullptr : &it->second;
    }

    // Calls one function of our script in the top frame, only while it shows the app's own page:
    // its arguments travel as values, never spliced into the script's text.
    void call_page(Window& w, const char* body, const char* name_key, const std::string& name,
                   const std::string& payload) {
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(w.view));
        // A view that has loaded nothing has a null URI. The slash belongs to the prefix, so an
        // address whose host merely begins with the same text does not match. The script compares
        // location.origin again, because the page may have navigated by the time it runs.
        if (!uri || !g_str_has_prefix(uri, (options_.app_origin + "/").c_str())) return;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "origin", g_variant_new_string(options_.app_origin.c_str()));
        // The variable names inside the script come from these keys, so name_key has to match the
        // name its body uses. The payload arrives there as JSON text, not as an object.
        g_variant_builder_add(&args, "{sv}", name_key, g_variant_new_string(name.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        // The call takes over the floating argument variant. The null world means the page's own
        // script world, where window.__tolvaneIpc lives. With no callback, a failure in the page
        // goes unheard here.
        webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(w.view), body, -1, g_variant_builder_end(&args),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // An empty value means follow the system. The choice is remembered so that
    // system_maybe_changed knows whether a change of the system's preference may alter the
    // windows.
    void force_dark(std::optional<bool> dark) {
        forced_dark_ = dark;
        // Process-wide: WebKit follows it for `prefers-color-scheme`.
        const gboolean value = dark ? static_cast<gboolean>(*dark) : system_dark() == Dark::yes;
        // GTK emits the property's notify signal during g_object_set. The flag makes our own
        // handler ignore it; otherwise forcing a dark window would be recorded as the person's
        // preference and reported to the core as a change of the system.
        setting_dark_ = true;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", value, nullptr);
        setting_dark_ = false;
    }

    // ---- the system's light or dark preference ----

    // The portal's `color-scheme`: 0 no preference, 1 dark, 2 light; -1: no portal answered.
    static constexpr int PORTAL_DARK = 1;
    static constexpr int PORTAL_LIGHT = 2;

    // Unwraps a value of whatever depth of boxing and returns its number. A value that is not a
    // 32-bit unsigned integer counts as 0, no preference, which leaves the decision to GTK's
    // settings.
    static int scheme_of(GVariant* value) {
        // Read answers the value boxed once more than the signal carries it.
        GVariant* inner = g_variant_ref(value);
        // The reference taken above is traded at each step: the inner value is taken first and the
        // outer one released after, so exactly one is left to release at the end.
        while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
            GVariant* next = g_variant_get_variant(inner);
            g_variant_unref(inner);
            inner = next;
        }
        const int scheme = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? static_cast<int>(g_variant_get_uint32(inner)) : 0;
        g_variant_unref(inner);
        return scheme;
    }

    void follow_system_theme() {
        // Only a bus the environment names: GLib would otherwise start one of its own through X11.
        const char* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus && *bus) {
            portal_ = g_dbus_proxy_new_for_bus_sync(
                G_BUS_TYPE_SESSION,
                GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START), nullptr,
                "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                nullptr, nullptr);
        }
        if (portal_) {
            // A blocking call on the main thread during start, given at most 2000 ms. Without an
            // answer portal_scheme_ stays -1 and GTK's settings decide, until a SettingChanged
            // signal brings a value.
            GVariant* answer = g_dbus_proxy_call_sync(portal_, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
            if (answer) {
                GVariant* value = g_variant_get_child_value(answer, 0);
                portal_scheme_ = scheme_of(value);
                g_variant_unref(value);
                g_variant_unref(answer);
            }
            g_signal_connect(portal_, "g-signal",
                             G_CALLBACK(+[](GDBusProxy*, const gchar*, const gchar* signal, GVariant* args, GtkHost* host) {
                                 if (g_strcmp0(signal, "SettingChanged") != 0) return;
                                 const gchar* space = nullptr;
                                 const gchar* key = nullptr;
                                 GVariant* value = nullptr;
                                 // The two strings are borrowed from args and must not be freed.
                                 // The value is a new reference, released below whether or not the
                                 // setting was ours.
                                 g_variant_get(args, "(&s&sv)", &space, &key, &value);
                                 if (g_strcmp0(space, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
                                     host->portal_scheme_ = scheme_of(value);
                                     host->system_maybe_changed();
                                 }
                                 if (value) g_variant_unref(value);
                             }),
                             this);
        }
        GtkSettings* settings = gtk_settings_get_default();
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(+[](GObject*, GParamSpec*, GtkHost* host) {
                             host->system_maybe_changed();
                         }),
                         this);
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                         G_CALLBACK(+[](GObject* settings, GParamSpec*, GtkHost* host) {
                             if (host->setting_dark_) return;  // our own forcing
                             gboolean value = FALSE;
                             g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
                             host->system_prefer_dark_ = value;
                             host->system_maybe_changed();
                         }),
                         this);
        // The starting point for later comparisons: the core hears of changes from here on, not of
        // the state at start.
        last_system_dark_ = system_dark();
    }

    // Several sources can report one switch: a desktop that goes dark may change both the portal's
    // value and the theme name. Comparing the combined result lets the first report through and
    // drops the second.
    void system_maybe_changed() {
        const Dark now = system_dark();
        if (now == last_system_dark_) return;
        last_system_dark_ = now;
        // A forced choice stands; otherwise the process setting follows the new preference. The
        // core is told in both cases.
        if (!forced_dark_) force_dark(std::nullopt);
        core_->system_theme_changed(now);
    }

    // Builds the three objects that every web view shares. It reads options_, so it has to run
    // after start has stored them.
    void set_up_web_context() {
        const char* data = g_getenv("XDG_DATA_HOME");
        // An empty variable counts as unset, as the XDG rules have it, and falls back to the
        // directory under the home.
        std::string base_data = data && *data ? data : std::string(g_get_home_dir()) + "/.local/share";
        const char* cache = g_getenv("XDG_CACHE_HOME");
        std::string base_cache = cache && *cache ? cache : std::string(g_get_home_dir()) + "/.cache";
        base_data += "/com.tolvane.desktop/webview";
        base_cache += "/com.tolvane.desktop/webview";
        WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
            "base-data-directory", base_data.c_str(), "base-cache-directory", base_cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(data_manager);
        g_object_unref(data_manager);
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        for (const std::string& scheme : options_.schemes) {
            webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
            // Marking a scheme as secure lets pages loaded over it use features WebKit keeps for
            // secure contexts, and keeps its loads from being treated as mixed content.
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        }
        webkit_web_context_register_uri_scheme(context_, IPC_SCHEME, on_ipc_request, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, IPC_SCHEME);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, IPC_SCHEME);

        // The invoke key, in the top frame of the app's own pages only.
        content_ = webkit_user_content_manager_new();
        const std::string pattern = options_.app_origin + "/*";
        const char* allow[] = {pattern.c_str(), nullptr};
        // The key is placed in a double-quoted literal as it is, so it must hold no quote,
        // backslash or line break. A property defined this way can be neither overwritten nor
        // deleted by the page. It is injected at document start, so it is there before the page's
        // own scripts run.
        const std::string script = "Object.defineProperty(window, \"__tolvaneInvokeKey\", {value: \"" +
                                   options_.invoke_key + "\", enumerable: false});";
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_, user_script);
        webkit_user_script_unref(user_script);

        settings_ = webkit_settings_new();
        webkit_settings_set_enable_write_console_messages_to_stdout(settings_, options_.console_to_stdout);
        webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        const std::string* label = host->label_of(webkit_uri_scheme_request_get_web_view(request));
        // The view may still send a request after destroy_window has dropped its entry. The
        // request is finished with an error, because WebKit would otherwise keep it open waiting
        // for an answer.
        if (!label) {
            GError* gone = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is gone");
            webkit_uri_scheme_request_finish_error(request, gone);
            g_error_free(gone);
            return;
        }
        // read_request copies what the core needs and finisher takes its own reference, so the
        // core is free to answer after this callback has returned.
        host->core_->scheme_request(*label, read_request(request), finisher(request));
    }

    // Works as on_scheme_request does, but hands the request to the core as a command call. The
    // command's name is still part of the URL at this point.
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        const std::string* label = host->label_of(webkit_uri_scheme_request_get_web_view(request));
        if (!label) {
            GError* gone = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is gone");
            webkit_uri_scheme_request_finish_error(request, gone);
            g_error_free(gone);
            return;
        }
        host->core_->command_call(*label, read_request(request), finisher(request));
    }

    void connect(Window* w) {
        g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, Window* w) -> gboolean {
                             // The core asks its close guard; it destroys the window, or not.
                             const std::string label = w->label;
                             // The label is a copy because the core may destroy the window during
                             // this call, and w with it. Returning true stops GTK from destroying
                             // the window itself.
                             w->host->core_->window_close_requested(label);
                             return TRUE;
                         }),
                         w);
        g_signal_connect(w->window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, Window* w) -> gboolean {
                             // Before the accelerators and the web view: the digit keys by key code.
                             return w->menu->key_pressed(e);
                         }),
                         w);
        g_signal_connect(w->window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, Window* w) {
                             w->host->core_->window_focus(w->label, gtk_window_is_active(GTK_WINDOW(w->window)));
                         }),
                         w);
        // Returns false so that GTK goes on to handle the event and lays the window out.
        g_signal_connect(w->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, Window* w) -> gboolean {
                             w->host->settle_geometry(w);
                             return FALSE;
                         }),
                         w);
        // The view can change size while the window does not, for instance when the menu bar's
        // height changes, so the view's own allocation is watched as well.
        g_signal_connect(w->view, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, Window* w) {
                             w->host->settle_geometry(w);
                         }),
                         w);
        g_signal_connect(w->window, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, Window* w) -> gboolean {
                             const auto s = e->new_window_state;
                             // The three states are sent together each time, whichever of them
                             // changed.
                             w->host->core_->window_state(w->label, s & GDK_WINDOW_STATE_MAXIMIZED,
                                                          s & GDK_WINDOW_STATE_FULLSCREEN, s & GDK_WINDOW_STATE_ICONIFIED);
                             return FALSE;
                         }),
                         w);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
        g_signal_connect(w->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, Window*) -> GtkWidget* {
                             return nullptr;  // a new window never makes a view
                         }),
                         w);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, Window* w) {
                             // Redirects and commits are not reported. WebKit also emits the
                             // finished event after a failed load, so finished does not mean that
                             // the page arrived.
                             if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
                             const char* uri = webkit_web_view_get_uri(view);
                             w->host->core_->page_load(w->label, uri ? uri : "", event == WEBKIT_LOAD_FINISHED);
                         }),
                         w);
        g_signal_connect(w->view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, Window* w) {
                             w->host->on_crash(w, reason);
                         }),
                         w);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     Window* w) {
        // The response decision is left to WebKit's default. It also has to be turned away before
        // the cast below, because it is not a navigation decision; the other two types, navigation
        // and new window, are.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // WebKit does not tell here which frame navigates: only a navigation the person started
        // (a click, a key) may hand an outside address to the browser; a page's or a frame's own
        // load of one is refused silently.
        const bool user_asked = webkit_navigation_action_is_user_gesture(action);
        const bool allowed = w->host->core_->navigation_allowed(w->label, uri ? uri : "", user_asked);
        // The core is asked about new windows too, so it can deal with the address of a clicked
        // link, but whatever it says the decision is then ignored and no window opens. True tells
        // WebKit that the decision was made here.
        if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);  // a new window is never made
        return TRUE;
    }

    void settle_geometry(Window* w) {
        // The first event starts the timer and those that follow ride on it. The report reads the
        // place when the timer fires, so events at 0, 20 and 40 ms give one report at about 60 ms
        // with the latest values. A longer drag gives a report about every 60 ms.
        if (w->geometry_timer) return;
        w->geometry_timer = g_timeout_add(GEOMETRY_SETTLE_MS, [](gpointer data) -> gboolean {
            auto* w = static_cast<Window*>(data);
            // Cleared before the report: the source is removed once this returns, and
            // destroy_window must not try to remove an id that is no longer valid.
            w->geometry_timer = 0;
            w->host->report_geometry(w);
            return G_SOURCE_REMOVE;
        }, w);
    }

    void report_geometry(Window* w) {
        if (!gtk_widget_get_realized(w->view)) return;
        gint x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        const int width = gtk_widget_get_allocated_width(w->view);
        const int height = gtk_widget_get_allocated_height(w->view);
        // GTK gives a widget a size of 1 x 1 before its first real layout. Passing that on would
        // overwrite the window's recorded size with a meaningless one.
        if (width <= 1 || height <= 1) return;
        core_->window_geometry(w->label, Rect{double(x), double(y), double(width), double(height)});
    }

    void on_crash(Window* w, WebKitWebProcessTerminationReason reason) {
        // An end that was asked for through WebKit's API is not a crash, so it neither reloads the
        // page nor counts towards the next one.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
        const auto now = Clock::now();
        // The time is compared with the previous crash alone and is updated at each one. Crashes
        // at 0 s and 59 s lead to the error page; at 0 s and 60 s both lead to a reload, since the
        // limit itself is outside the window.
        const bool again = w->last_crash && now - *w->last_crash < CRASH_WINDOW;
        w->last_crash = now;
        WebKitWebView* view = WEBKIT_WEB_VIEW(w->view);
        const char* uri = webkit_web_view_get_uri(view);
        const std::string url = uri ? uri : "";
        if (!again) {
            core_->log(LogLevel::warn, "the web process of window " + w->label + " " + why + "; reloading its page");
            webkit_web_view_reload(view);
            return;
        }
        core_->log(LogLevel::warn, "the web process of window " + w->label + " " + why +
                                       " again within a minute; showing the error page");
        // The button leads back to the page that crashed if its URL begins with the app's origin.
        // Otherwise, as when the view had no URL, it leads to the app's index page.
        const std::string page = crash_page(url.starts_with(options_.app_origin) ? url : options_.app_origin + "/index.html");
        // Without a base address the error page counts as about:blank, so call_page sends it no
        // events or channel messages until the person reloads.
        webkit_web_view_load_html(view, page.c_str(), nullptr);
    }

    HostCore* core_ = nullptr;
    // A copy: the app's origin and the schemes are needed long after start has returned.
    StartOptions options_;
    GtkApplication* app_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // The one member that wake() writes from other threads, hence atomic. The main loop reads and
    // clears it.
    std::atomic<bool> woken_{false};
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    gboolean system_prefer_dark_ = FALSE;
    // Empty while the windows follow the system; otherwise the dark or light choice of the window
    // created last.
    std::optional<bool> forced_dark_;
    bool setting_dark_ = false;
    GDBusProxy* portal_ = nullptr;
    // -1 until the portal has answered, then its last value.
    int portal_scheme_ = -1;
    Dark last_system_dark_ = Dark::no;
    std::vector<platform::MenuItem> menu_model_;
    // Owns the windows. An entry is erased in destroy_window, before the widgets go.
    std::map<std::string, std::unique_ptr<Window>> windows_;
    // The way back from a web view to its window's label, for requests, which arrive knowing only
    // their view. It is filled and emptied together with windows_.
    std::map<WebKitWebView*, std::string> views_;
};

}  // namespace

// The module's entry point, with C linkage so that the core can find it by its plain name. The
// version is compared before anything is built, because a core with another interface version
// could not call the object correctly; it gets null. Otherwise the new host passes to the caller,
// who must call start before using it.
extern "C" __attribute__((visibility("default"))) platform::host::Host* tolvane_host_create(int interface_version) {
    if (interface_version != HOST_INTERFACE_VERSION) return nullptr;
    return new GtkHost();
}
