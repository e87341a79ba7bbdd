// Window records: the list of windows, their focus, and the window and page-load events delivered
// to the core's hooks on the main thread. With windows shown, every change of a record is mirrored
// on its real window, in the order made (each mirror is a main-thread job), and the host's reports
// come back through the `shown_*` functions at the end.
//
// Locks: `records_mutex` guards the records, `hooks_mutex` the two hooks and the geometry
// observer. Neither is held while a hook or the observer runs, and neither is taken while holding
// the other.
#include "platform/windows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "logging/logging.h"
#include "platform/calls.h"
#include "platform/detail.h"
#include "platform/host.h"
#include "platform/loop.h"

namespace platform {
namespace {

constexpr std::string_view WINDOW_LIST_TARGET = "tolvane_desktop_lib::platform";

// One window as the core knows it. It is the source the getters answer from, also when no real
// window is shown.
struct Record {
    WindowInfo info;
    // Copied out before it is called, so the guard itself runs without the lock and may use the
    // window functions.
    NavigationGuard guard;
    // Tells a window apart from an earlier one with the same label, so a page load posted for a
    // window that is gone never reaches its successor.
    std::uint64_t serial = 0;
};

struct Windows {
    std::mutex records_mutex;
    std::vector<Record> records;  // creation order
    // Only ever counts up, under `records_mutex`; closing or clearing windows does not reset it,
    // so no two records share a serial. The first window gets 1.
    std::uint64_t last_serial = 0;

    // The hooks and the observer are copied out under this lock and called after it is released,
    // which lets a hook replace itself or open and close windows.
    std::mutex hooks_mutex;
    std::function<void(WindowEvent&)> window_event_hook;
    std::function<void(const std::string&, const std::string&)> page_load_hook;
    detail::WindowObserver observer;
};

// Never destroyed: detached threads may still touch the records while the process ends.
Windows& state() {
    static Windows* w = new Windows;
    return *w;
}

// The caller must hold `records_mutex` and keep holding it while using the pointer: it points into
// the vector, and adding or removing a record can move or end what it points to. Null when there
// is no such window.
Record* find_locked(const std::string& label) {
    auto it = std::find_if(state().records.begin(), state().records.end(),
                           [&](const Record& r) { return r.info.label == label; });
    return it == state().records.end() ? nullptr : &*it;
}

tolvane::Status not_found(const std::string& label) {
    return tolvane::fail("window " + label + " not found");
}

// Keeps a throwing hook, guard or observer from cutting short the caller's remaining steps, such
// as the rest of a window's destruction. The caller is not told, so one that needs to know sets
// its fallback beforehand, as `navigate` does.
void run_guarded(const char* what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logging::error(WINDOW_LIST_TARGET, std::string(what) + " failed: " + e.what());
    } catch (...) {
        logging::error(WINDOW_LIST_TARGET, std::string(what) + " failed with an unknown exception");
    }
}

// Runs `fn` now when already on the main thread, else queues it there.
void on_main(std::function<void()> fn) {
    // On the main thread the hooks have finished by the time the caller goes on. Callers must
    // therefore have released both locks first, since a hook may call straight back into these
    // functions.
    if (on_main_thread())
        fn();
    else
        post(std::move(fn));
}

// Mirrors a record's change on its real window when windows are shown. Always queued, so the
// mirrors reach the host in the order the records changed, whichever thread changed them.
void show(std::function<void(host::Host&)> fn) {
    // Without a host there is nothing to mirror, so nothing is queued.
    if (!detail::host()) return;
    post([fn = std::move(fn)] {
        // Asked again when the job runs, because the host may have gone since the job was queued.
        if (host::Host* h = detail::host()) fn(*h);
    });
}

host::Rect rect_of(const Geometry& g) { return {g.x, g.y, g.width, g.height}; }

// Runs the window event hook on the calling (main) thread.
void raise_now(WindowEvent& event) {
    std::function<void(WindowEvent&)> hook;
    {
        // The lock covers only the copy. Calling the hook under it would hang as soon as the hook
        // set a new one.
        std::lock_guard<std::mutex> l(state().hooks_mutex);
        hook = state().window_event_hook;
    }
    if (hook) run_guarded("window event hook", [&] { hook(event); });
}

// A window event that cannot be prevented, delivered on the main thread.
void raise(WindowEventKind kind, const std::string& label) {
    on_main([kind, label] {
        // The event is built inside the job and lives just for this delivery; what the hook does
        // to it is not looked at, unlike in `close_now`.
        WindowEvent event(kind, label);
        raise_now(event);
    });
}

detail::WindowObserver current_observer() {
    std::lock_guard<std::mutex> l(state().hooks_mutex);
    return state().observer;
}

// Tells the observer, on the main thread, that a window's saved properties may have changed.
void notify_changed(const std::string& label) {
    on_main([label] {
        // Looked up when the notice is delivered, not when it was made, so a notice still queued
        // when the observer is removed reaches nobody.
        auto observer = current_observer();
        if (observer.changed) run_guarded("window observer", [&] { observer.changed(label); });
    });
}

// A shown window's page loads are the web view's own (the host reports each start and end).
void post_page_load(std::string label, std::string page, std::uint64_t serial) {
    // With a host, `shown_page_load` runs the hook instead; posting here too would report each
    // load twice.
    if (detail::host()) return;
    // Posted even from the main thread, so the function that started the load returns before the
    // hook hears of it.
    post([label = std::move(label), page = std::move(page), serial] {
        {
            std::lock_guard<std::mutex> l(state().records_mutex);
            Record* r = find_locked(label);
            // If "main" had serial 3, was closed and was opened again as serial 7, a load posted
            // for 3 stops here although a window "main" exists.
            if (!r || r->serial != serial) return;
        }
        std::function<void(const std::string&, const std::string&)> hook;
        {
            std::lock_guard<std::mutex> l(state().hooks_mutex);
            hook = state().page_load_hook;
        }
        if (hook) run_guarded("page load hook", [&] { hook(label, page); });
    });
}

// What `move_focus_locked` changed, carried out of the lock so that the events can be raised
// without it.
struct FocusChange {
    std::optional<std::string> unfocused;
    bool focused = false;
};

// Moves the focus to `target` (which must exist); answers whose focus changed.
FocusChange move_focus_locked(Record& target) {
    FocusChange change;
    // Focusing the focused window again changes nothing and so raises no events.
    if (target.info.focused) return change;
    // Clears the old holder before setting the new one, which keeps at most one record focused.
    // Moving from a to b gives `unfocused` = a and `focused` = true.
    for (Record& r : state().records) {
        if (r.info.focused) {
            r.info.focused = false;
            change.unfocused = r.info.label;
        }
    }
    target.info.focused = true;
    change.focused = true;
    return change;
}

void raise_focus_change(const FocusChange& change, const std::string& label) {
    // The loss is raised before the gain, so a hook following along does not see two focused
    // windows.
    if (change.unfocused) raise(WindowEventKind::unfocused, *change.unfocused);
    if (change.focused) raise(WindowEventKind::focused, label);
}

// On the main thread: removes the record (and its real window), delivers Destroyed and, once its
// hook finished and no window is left, raises the exit request of the last window.
void destroy_now(const std::string& label) {
    // Takes over the record's contents, because the closing observer needs the window's last state
    // after the record is gone.
    WindowInfo last;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        auto it = std::find_if(state().records.begin(), state().records.end(),
                               [&](const Record& r) { return r.info.label == label; });
        // A second destroy of the same window ends here, so its Destroyed event and the steps
        // after it happen once. The record goes before any hook runs, so hooks no longer find the
        // window.
        if (it == state().records.end()) return;
        last = std::move(it->info);
        state().records.erase(it);
    }
    // Called directly rather than through `show`, so the real window is gone before the observer
    // and the hook hear of it.
    if (host::Host* h = detail::host()) h->destroy_window(label);
    if (auto observer = current_observer(); observer.closing)
        run_guarded("window observer", [&] { observer.closing(last); });
    // Nobody is left to answer the window's open dialogs.
    cancel_dialogs(label);
    // Raised after the state was saved and the dialogs cancelled. It can no longer be prevented.
    WindowEvent destroyed(WindowEventKind::destroyed, label);
    raise_now(destroyed);
    // Counted only after the Destroyed hook has run: a hook that opens a new window in answer
    // keeps the list filled, and no exit is requested.
    bool none_left;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        none_left = state().records.empty();
    }
    if (none_left) detail::last_window_closed();
}

void close_now(const std::string& label) {
    // A window already gone gets no close request.
    if (!window_exists(label)) return;
    WindowEvent request(WindowEventKind::close_requested, label);
    raise_now(request);
    // The hook has run by now, so its answer is in the event. With no hook set, or one that throws
    // before preventing it, the window closes. If the hook destroyed the window itself,
    // `destroy_now` finds no record and returns.
    if (!request.close_prevented()) destroy_now(label);
}

}  // namespace

// Builds the record first, lets the observer put saved values in, adds it under the lock, and only
// then queues the real window and raises events. May be called from any thread; the creating
// observer runs on the calling one, with no lock held.
tolvane::Status create_window(const WindowConfig& config) {
    if (config.label.empty()) return tolvane::fail("a window label cannot be empty");
    WindowInfo info;
    info.label = config.label;
    info.page = config.page;
    info.title = config.title;
    info.geometry = config.geometry;
    info.min_width = config.min_width;
    info.min_height = config.min_height;
    info.visible = config.visible;
    info.decorations = config.decorations;
    info.look = config.look;
    info.has_navigation_guard = static_cast<bool>(config.navigation_guard);
    if (auto system = detail::shown_system_theme()) info.theme = *system;
    // Centres by the size the window will really have: asked for 800 wide with a minimum of 1000,
    // it is placed as 1000 wide. This centre is for the record only, and the host is told to
    // centre on its own screen.
    if (config.look.center) {
        info.geometry.x = (SCREEN_WIDTH - std::max(info.geometry.width, info.min_width)) / 2;
        info.geometry.y = (SCREEN_HEIGHT - std::max(info.geometry.height, info.min_height)) / 2;
    }
    // Remembered before the observer runs, to tell below whether a saved position took the
    // centre's place.
    const Geometry centred = info.geometry;
    // An early answer, so the observer is not asked about a label already in use. It does not
    // settle the matter, since the lock is released again; the check under the lock further down
    // does.
    if (window_exists(config.label))
        return tolvane::fail("a window labelled " + config.label + " already exists");
    // The saved geometry, when there is one, replaces what the caller asked for.
    if (auto observer = current_observer(); observer.creating)
        run_guarded("window observer", [&] { observer.creating(info); });
    // After the observer on purpose: a saved size may be smaller than the minimum this caller asks
    // for.
    info.geometry.width = std::max(info.geometry.width, info.min_width);
    info.geometry.height = std::max(info.geometry.height, info.min_height);
    FocusChange change;
    std::uint64_t serial;
    // Geometry and flags are copied here because `info` is moved into the record below and cannot
    // be read afterwards, while the host still needs the values as restored.
    const Geometry info_geometry = info.geometry;
    struct {
        bool visible, maximized, fullscreen, decorations;
    } info_flags{info.visible, info.maximized, info.fullscreen, info.decorations};
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        // Another thread, or the observer, may have added the label since the first check. Check
        // and insertion share one lock, which keeps labels unique.
        if (find_locked(config.label))
            return tolvane::fail("a window labelled " + config.label + " already exists");
        Record r;
        r.guard = config.navigation_guard;
        r.serial = serial = ++state().last_serial;
        r.info = std::move(info);
        state().records.push_back(std::move(r));
        Record& added = state().records.back();
        // A window that starts hidden, by its config or by its saved state, does not take the
        // focus from the current one.
        if (config.focused && added.info.visible) change = move_focus_locked(added);
    }
    if (detail::host()) {
        // The spec carries its own copies, as the job may run after the caller's config is gone.
        // Title, page and minimum size come from the config, while geometry and state flags are
        // those left by the observer.
        host::WindowSpec spec;
        spec.label = config.label;
        spec.url = detail::page_url(config.page);
        spec.title = config.title;
        // A saved place replaces the centre the record was given; the real screen has its own.
        spec.centre = config.look.center && info_geometry.x == centred.x && info_geometry.y == centred.y;
        spec.geometry = rect_of(info_geometry);
        spec.min_width = config.min_width;
        spec.min_height = config.min_height;
        spec.visible = info_flags.visible;
        spec.focused = config.focused;
        spec.maximized = info_flags.maximized;
        spec.fullscreen = info_flags.fullscreen;
        spec.decorations = info_flags.decorations;
        // Set only when the config forces a theme; otherwise the spec keeps its default.
        if (config.look.forced_theme)
            spec.forced_dark = *config.look.forced_theme == Theme::dark ? host::Dark::yes : host::Dark::no;
        if (config.look.background)
            spec.background = host::Rgb{config.look.background->r, config.look.background->g, config.look.background->b};
        show([spec = std::move(spec)](host::Host& h) { h.create_window(spec); });
    }
    raise_focus_change(change, config.label);
    post_page_load(config.label, config.page, serial);
    return {};
}

// A snapshot: later changes to the window do not show in it, and changing it does not change the
// window.
std::optional<WindowInfo> window(const std::string& label) {
    std::lock_guard<std::mutex> l(state().records_mutex);
    const Record* r = find_locked(label);
    if (!r) return std::nullopt;
    return r->info;
}

std::vector<std::string> window_labels() {
    std::lock_guard<std::mutex> l(state().records_mutex);
    std::vector<std::string> labels;
    labels.reserve(state().records.size());
    for (const Record& r : state().records) labels.push_back(r.info.label);
    return labels;
}

// True only for the moment of the call; another thread may close the window right after, so later
// steps must cope with a missing record.
bool window_exists(const std::string& label) {
    std::lock_guard<std::mutex> l(state().records_mutex);
    return find_locked(label) != nullptr;
}

tolvane::Status set_title(const std::string& label, std::string title) {
    std::lock_guard<std::mutex> l(state().records_mutex);
    Record* r = find_locked(label);
    if (!r) return not_found(label);
    r->info.title = title;
    // Queued while the lock is held, so two threads setting titles queue their mirrors in the same
    // order as the record took them. This works because `show` just queues and does not run the
    // mirror here.
    show([label, title = std::move(title)](host::Host& h) { h.set_title(label, title); });
    return {};
}

tolvane::Status set_geometry(const std::string& label, Geometry geometry) {
    bool moved, resized;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return not_found(label);
        // As a native window would, never smaller than its minimum size.
        geometry.width = std::max(geometry.width, r->info.min_width);
        geometry.height = std::max(geometry.height, r->info.min_height);
        Geometry& g = r->info.geometry;
        // Compared after the minimum was applied: a window 400 wide with a minimum of 400 that is
        // asked for 300 ends at 400, so nothing is mirrored, raised or saved.
        moved = g.x != geometry.x || g.y != geometry.y;
        resized = g.width != geometry.width || g.height != geometry.height;
        g = geometry;
    }
    // The lock is released by now, since the events and the notice run hooks at once on the main
    // thread.
    if (moved || resized) show([label, geometry](host::Host& h) { h.set_geometry(label, rect_of(geometry)); });
    if (moved) raise(WindowEventKind::moved, label);
    if (resized) raise(WindowEventKind::resized, label);
    if (moved || resized) notify_changed(label);
    return {};
}

tolvane::Status set_zoom(const std::string& label, double zoom) {
    // Not-a-number, infinity, zero and negative factors are refused before the record is touched.
    // The change is not told to the observer, as the zoom is not among the saved properties.
    if (!std::isfinite(zoom) || zoom <= 0)
        return tolvane::fail("a zoom must be a positive finite factor");
    std::lock_guard<std::mutex> l(state().records_mutex);
    Record* r = find_locked(label);
    if (!r) return not_found(label);
    r->info.zoom = zoom;
    show([label, zoom](host::Host& h) { h.set_zoom(label, zoom); });
    return {};
}

// Loads a page on the program's own behalf: unlike `navigate`, it does not ask the navigation
// guard.
tolvane::Status set_page(const std::string& label, std::string page) {
    std::uint64_t serial;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return not_found(label);
        r->info.page = page;
        // Taken under the same lock as the change, so the load belongs to this very window and not
        // to a later one with its label.
        serial = r->serial;
    }
    show([label, url = detail::page_url(page)](host::Host& h) { h.load(label, url); });
    post_page_load(label, std::move(page), serial);
    return {};
}

tolvane::Status focus(const std::string& label) {
    FocusChange change;
    bool shown;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return not_found(label);
        // Holds whether this call reveals a hidden window, read before the flag is overwritten.
        // Visibility is a saved property, so just then the observer has something to save.
        shown = !r->info.visible;
        r->info.visible = true;
        change = move_focus_locked(*r);
    }
    // Sent also when the record already has the focus and is visible, so the host is asked to
    // present the window each time.
    show([label](host::Host& h) { h.present(label); });
    raise_focus_change(change, label);
    if (shown) notify_changed(label);
    return {};
}

tolvane::Status set_visible(const std::string& label, bool visible) {
    bool lost_focus = false;
    bool changed;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return not_found(label);
        changed = r->info.visible != visible;
        r->info.visible = visible;
        // A hidden window cannot keep the focus.
        if (!visible && r->info.focused) {
            r->info.focused = false;
            lost_focus = true;
        }
    }
    // Setting the value it already has reaches neither the host nor the observer.
    if (changed) show([label, visible](host::Host& h) { h.set_visible(label, visible); });
    if (lost_focus) raise(WindowEventKind::unfocused, label);
    if (changed) notify_changed(label);
    return {};
}

namespace {
// Sets one state flag of a record, and of its real window; tells the observer when it changed.
tolvane::Status set_flag(const std::string& label, bool WindowInfo::*flag, bool value,
                         void (host::Host::*mirror)(const std::string&, bool)) {
    bool changed;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return not_found(label);
        // `flag` points to the field to set and `mirror` to the matching host function, so the
        // three setters below share one path. The caller must pass a pair that belongs together.
        changed = r->info.*flag != value;
        r->info.*flag = value;
    }
    // The pointer to the host's function is captured, not called, as the host may be used only in
    // the queued job.
    if (changed) show([label, value, mirror](host::Host& h) { (h.*mirror)(label, value); });
    if (changed) notify_changed(label);
    return {};
}
}  // namespace

tolvane::Status set_maximized(const std::string& label, bool maximized) {
    return set_flag(label, &WindowInfo::maximized, maximized, &host::Host::set_maximized);
}

tolvane::Status set_fullscreen(const std::string& label, bool fullscreen) {
    return set_flag(label, &WindowInfo::fullscreen, fullscreen, &host::Host::set_fullscreen);
}

tolvane::Status set_decorations(const std::string& label, bool decorations) {
    return set_flag(label, &WindowInfo::decorations, decorations, &host::Host::set_decorations);
}

// Loads the recorded page again without asking the navigation guard. The page is copied under the
// lock for the load notice, while the host is just told to reload.
tolvane::Status reload(const std::string& label) {
    std::string page;
    std::uint64_t serial;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return not_found(label);
        page = r->info.page;
        serial = r->serial;
    }
    show([label](host::Host& h) { h.reload(label); });
    post_page_load(label, std::move(page), serial);
    return {};
}

tolvane::Status set_min_size(const std::string& label, double min_width, double min_height) {
    bool resized;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return not_found(label);
        r->info.min_width = min_width;
        r->info.min_height = min_height;
        Geometry& g = r->info.geometry;
        // The record grows to a larger minimum at once but never shrinks to a smaller one: 300
        // wide with a new minimum of 400 becomes 400 and counts as resized, while 500 stays 500.
        // The position is not touched.
        const Geometry before = g;
        g.width = std::max(g.width, min_width);
        g.height = std::max(g.height, min_height);
        resized = before.width != g.width || before.height != g.height;
    }
    // Sent on each call, since the minimum may have changed even when the size did not.
    show([label, min_width, min_height](host::Host& h) { h.set_min_size(label, min_width, min_height); });
    if (resized) {
        raise(WindowEventKind::resized, label);
        notify_changed(label);
    }
    return {};
}

// A minimized window gives up the focus, as a hidden one does. The observer is not told, because
// being minimized is not a saved property.
tolvane::Status minimize(const std::string& label) {
    bool lost_focus = false;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return not_found(label);
        r->info.minimized = true;
        if (r->info.focused) {
            r->info.focused = false;
            lost_focus = true;
        }
    }
    show([label](host::Host& h) { h.set_minimized(label, true); });
    if (lost_focus) raise(WindowEventKind::unfocused, label);
    return {};
}

tolvane::Status unminimize(const std::string& label) {
    std::lock_guard<std::mutex> l(state().records_mutex);
    Record* r = find_locked(label);
    if (!r) return not_found(label);
    // The focus does not come back with the window; the host's report or a call to `focus` brings
    // it.
    r->info.minimized = false;
    show([label](host::Host& h) { h.set_minimized(label, false); });
    return {};
}

tolvane::Result<bool> is_focused(const std::string& label) {
    std::lock_guard<std::mutex> l(state().records_mutex);
    const Record* r = find_locked(label);
    if (!r) return tolvane::fail("window " + label + " not found");
    return r->info.focused;
}

tolvane::Result<Theme> appearance(const std::string& label) {
    std::lock_guard<std::mutex> l(state().records_mutex);
    const Record* r = find_locked(label);
    if (!r) return tolvane::fail("window " + label + " not found");
    return r->info.appearance();
}

// Three outcomes: true when the page was changed, false when the guard refused, and a failure when
// the window is missing or closed while the guard ran.
tolvane::Result<bool> navigate(const std::string& label, const std::string& url) {
    NavigationGuard guard;
    std::uint64_t serial;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        const Record* r = find_locked(label);
        if (!r) return tolvane::fail("window " + label + " not found");
        // Guard and serial are taken together, so the check after the guard can tell whether this
        // is still the window it was asked for.
        guard = r->guard;
        serial = r->serial;
    }
    bool allowed = true;
    if (guard) {
        // `run_guarded` swallows an exception, so without this the earlier true would stand and a
        // failing guard would let the page through.
        allowed = false;  // a guard that throws refuses
        run_guarded("navigation guard", [&] { allowed = guard(url); });
    }
    if (!allowed) return false;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        // The window closed (or was replaced) while its guard ran: nothing is left to navigate.
        if (!r || r->serial != serial) return tolvane::fail("window " + label + " not found");
        r->info.page = url;
    }
    show([label, url](host::Host& h) { h.load(label, url); });
    post_page_load(label, url, serial);
    return true;
}

std::string_view theme_name(Theme theme) { return theme == Theme::dark ? "dark" : "light"; }

// Without a label it applies to every window, and having none open is no failure; a label that
// matches nothing is one.
tolvane::Status set_theme(const std::optional<std::string>& label, Theme theme) {
    std::vector<std::string> labels;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        for (Record& r : state().records) {
            if (label && r.info.label != *label) continue;
            r.info.theme = theme;
            // The labels are gathered under the lock and the events raised after it, in one job
            // that goes through them in creation order. An event is raised for each window, also
            // when its theme stays the same.
            labels.push_back(r.info.label);
        }
    }
    if (label && labels.empty()) return not_found(*label);
    on_main([labels = std::move(labels), theme] {
        for (const std::string& l : labels) {
            WindowEvent event(WindowEventKind::theme_changed, l, theme);
            raise_now(event);
        }
    });
    return {};
}

void request_close(const std::string& label) {
    // The hook may prevent this, so a caller must not take the window as closed. Unknown labels
    // are ignored. On the main thread the whole close has run when this returns.
    on_main([label] { close_now(label); });
}

void destroy(const std::string& label) {
    // Skips the close request, so no hook can prevent it; otherwise it takes the same path as a
    // granted close.
    on_main([label] { destroy_now(label); });
}

void set_window_event_hook(std::function<void(WindowEvent&)> hook) {
    // An empty function turns the hook off. A delivery that copied the old hook before this may
    // still be running it afterwards.
    std::lock_guard<std::mutex> l(state().hooks_mutex);
    state().window_event_hook = std::move(hook);
}

void set_page_load_hook(std::function<void(const std::string& label, const std::string& page)> hook) {
    std::lock_guard<std::mutex> l(state().hooks_mutex);
    state().page_load_hook = std::move(hook);
}

namespace detail {
void set_window_observer(WindowObserver observer) {
    // Replaces all three functions together, so a reader copies either the old set or the new one,
    // never a mix.
    std::lock_guard<std::mutex> l(state().hooks_mutex);
    state().observer = std::move(observer);
}
}  // namespace detail

namespace detail {
// Drops all windows silently: no events, no closing observer, no cancelled dialogs and no exit
// request. Page loads still queued for them find no matching record.
void clear_windows() {
    std::vector<std::string> labels;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        for (const Record& r : state().records) labels.push_back(r.info.label);
        state().records.clear();
    }
    // Works from the copied labels, outside the lock, and calls the host directly on the calling
    // thread instead of queueing.
    if (host::Host* h = host())
        for (const std::string& label : labels) h->destroy_window(label);
}
}  // namespace detail

namespace detail {

std::string page_url(const std::string& page) {
    // A page of the app's own assets is named by its path; anything with a scheme is a URL.
    const std::size_t colon = page.find(':');
    // A colon marks a URL only when no slash comes before it: "about:blank" is returned as it is,
    // while "/docs/a:b" has its slash first and is put under APP_ORIGIN. One leading slash is
    // dropped there, so "/a.html" and "a.html" give the same address.
    const std::size_t slash = page.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return page;
    return std::string(APP_ORIGIN) + "/" + (page.starts_with('/') ? page.substr(1) : page);
}

// The host's report updates the record and is not mirrored back, which would send host and records
// round in circles. When `focus` has already moved the focus in the record, the report that
// follows finds nothing to change and raises no second event.
void shown_focus(const std::string& label, bool focused) {
    FocusChange change;
    bool lost = false;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return;
        if (focused) {
            change = move_focus_locked(*r);
        } else if (r->info.focused) {
            r->info.focused = false;
            lost = true;
        }
    }
    if (lost) raise(WindowEventKind::unfocused, label);
    raise_focus_change(change, label);
}

// Takes the real window's geometry as it is, without applying the recorded minimum. A report that
// matches the record, such as the echo of a `set_geometry`, raises nothing and saves nothing.
void shown_geometry(const std::string& label, const Geometry& geometry) {
    bool moved, resized;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return;
        Geometry& g = r->info.geometry;
        moved = g.x != geometry.x || g.y != geometry.y;
        resized = g.width != geometry.width || g.height != geometry.height;
        g = geometry;
    }
    if (moved) raise(WindowEventKind::moved, label);
    if (resized) raise(WindowEventKind::resized, label);
    if (moved || resized) notify_changed(label);
}

void shown_state(const std::string& label, bool maximized, bool fullscreen, bool minimized) {
    bool changed, lost_focus = false;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        Record* r = find_locked(label);
        if (!r) return;
        WindowInfo& info = r->info;
        // Leaves `minimized` out, as it is not saved; a report that changes only that updates the
        // record without a notice to the observer.
        changed = info.maximized != maximized || info.fullscreen != fullscreen;
        info.maximized = maximized;
        info.fullscreen = fullscreen;
        info.minimized = minimized;
        if (minimized && info.focused) {
            info.focused = false;
            lost_focus = true;
        }
    }
    if (lost_focus) raise(WindowEventKind::unfocused, label);
    if (changed) notify_changed(label);
}

// Runs the close at once instead of posting it, so the host must call this on the main thread.
void shown_close_requested(const std::string& label) { close_now(label); }

void shown_page_load(const std::string& label) {
    std::string page;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        const Record* r = find_locked(label);
        if (!r) return;
        // The hook gets the page as the record names it, not the full URL the host was given by
        // `page_url`.
        page = r->info.page;
    }
    std::function<void(const std::string&, const std::string&)> hook;
    {
        std::lock_guard<std::mutex> l(state().hooks_mutex);
        hook = state().page_load_hook;
    }
    if (hook) run_guarded("page load hook", [&] { hook(label, page); });
}

// The host asks this before its web view follows a navigation. An unknown window refuses, a window
// without a guard allows, and otherwise the guard decides, also hearing whether the user asked for
// it. The recorded page is not changed here.
bool shown_navigation_allowed(const std::string& label, const std::string& url, bool user_asked) {
    NavigationGuard guard;
    {
        std::lock_guard<std::mutex> l(state().records_mutex);
        const Record* r = find_locked(label);
        if (!r) return false;
        guard = r->guard;
    }
    if (!guard) return true;
    bool allowed = false;  // a guard that throws refuses
    run_guarded("navigation guard", [&] { allowed = guard(url, user_asked); });
    return allowed;
}

}  // namespace detail

}  // namespace platform
