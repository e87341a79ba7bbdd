// The window geometry store: one map of saved windows behind `Store::m`, written whole with
// write_atomic after each change (also when nothing differs: the file may have been removed). The lock is never held while a window function runs that could
// call back into the store (the setters post their notice to the main thread).
#include "platform/window_geometry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "platform/detail.h"
#include "platform/folders.h"
#include "platform/loop.h"
#include "platform/plugins.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view GEOMETRY_TARGET = "tolvane_desktop_lib::platform::window_state";
constexpr const char* PLUGIN = "window-state";
// An entry is some two hundred bytes; a longer file is not one this store wrote.
constexpr std::uint64_t GEOMETRY_FILE_LIMIT = 1ull << 20;

// One instance holds the plugin's whole state, and `m` guards each field. Functions ending in
// `_locked` expect the caller to hold `m` already; it is a plain mutex, so locking it again on the
// same thread would hang or worse.
struct Store {
    std::mutex m;
    // Observer calls and saves that arrive before the start or after the stop see false here and
    // leave the map and the file alone.
    bool active = false;  // the plugin is added
    fs::path file;
    // False when the file on disk must survive: it could not be read, could not be set aside, or
    // comes from a newer build. The map still works in memory for this run, but `write_locked`
    // skips the disk.
    bool writable = true;
    std::map<std::string, SavedWindow> windows;
    // Kept so that `stop_store` can take back the handler that `start_store` registered.
    std::uint64_t exit_handler = 0;
};

// Never destroyed: the exit handler and observer may run while the process ends.
Store& store() {
    // The static local makes the first call build the store exactly once, even when several
    // threads arrive together.
    static Store* s = new Store;
    return *s;
}

// Checked on the way in from the file, on restore and on save, so an entry for this label that is
// already in the file is dropped at the next write.
bool excluded(const std::string& label) { return label == GEOMETRY_EXCLUDED_LABEL; }

// ---- the file's shape ----

json::Value to_json(const SavedWindow& w) {
    return json::Value{{"size", {{"width", w.geometry.width}, {"height", w.geometry.height}}},
                       {"position", {{"x", w.geometry.x}, {"y", w.geometry.y}}},
                       {"maximized", w.maximized},
                       {"visible", w.visible},
                       {"decorations", w.decorations},
                       {"fullscreen", w.fullscreen}};
}

// Absent for a missing key and for a value of another type, so the caller need not tell them
// apart. Integers and fractions both count as numbers and come back as double.
std::optional<double> number_at(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<bool> flag_at(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// All eight values must be there with the right type; there are no partial entries and no defaults
// for a missing flag. Extra keys are ignored. An absent answer makes `load` reject the whole file.
std::optional<SavedWindow> from_json(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto size = v.find("size");
    auto position = v.find("position");
    if (size == v.end() || !size->is_object() || position == v.end() || !position->is_object()) return std::nullopt;
    auto width = number_at(*size, "width"), height = number_at(*size, "height");
    auto x = number_at(*position, "x"), y = number_at(*position, "y");
    auto maximized = flag_at(v, "maximized"), visible = flag_at(v, "visible");
    auto decorations = flag_at(v, "decorations"), fullscreen = flag_at(v, "fullscreen");
    if (!width || !height || !x || !y || !maximized || !visible || !decorations || !fullscreen) return std::nullopt;
    SavedWindow w;
    w.geometry = Geometry{*x, *y, *width, *height};
    w.maximized = *maximized;
    w.visible = *visible;
    w.decorations = *decorations;
    w.fullscreen = *fullscreen;
    return w;
}

// What `load` found, together with whether the store may later write over the file. An empty map
// with `writable` true is an ordinary first start.
struct Loaded {
    std::map<std::string, SavedWindow> windows;
    bool writable = true;
};

// Sets an unreadable file aside; the store may write only when it is out of the way.
Loaded set_aside(const fs::path& file) {
    Loaded loaded;
    loaded.writable = tolvane::set_aside_unreadable(file).moved;
    if (!loaded.writable) logging::warn(GEOMETRY_TARGET, "the window geometry file stays as it is and is not written");
    return loaded;
}

Loaded load(const fs::path& file) {
    // Window sizes are not worth a refused or hung start: a pipe, a device, a folder or a huge file
    // in the file's place is judged at once, unread, and left as it is; windows then open with
    // their default geometry.
    auto read = tolvane::read_regular_if_exists(file, GEOMETRY_FILE_LIMIT);
    // The outer result tells whether reading worked, the inner optional whether there was a file
    // at all. A failed read turns writing off, while a missing file falls through to an empty,
    // writable store.
    if (!read) {
        logging::warn(GEOMETRY_TARGET, "cannot read the window geometry file " + file.string() + " (" + read.error() +
                                           "); windows open with their default geometry and it is not written");
        return Loaded{{}, false};
    }
    if (!*read) return {};
    const std::string& text = **read;
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return set_aside(file);
    auto version = doc->find("version");
    if (version == doc->end()) return set_aside(file);
    auto number = json::as_u64(*version);
    if (!number) return set_aside(file);
    // Judged before the "windows" key is looked at, because a newer build may have another shape
    // there and its file must not be set aside as broken. With the current version 1, a file
    // saying 2 is left in place and unwritten, while one saying 0 or 1 is read on.
    if (*number > GEOMETRY_FILE_VERSION) {
        logging::info(GEOMETRY_TARGET, "the window geometry file was written by a newer build; it is left as it is");
        return Loaded{{}, false};
    }
    auto windows = doc->find("windows");
    if (windows == doc->end() || !windows->is_object()) return set_aside(file);
    Loaded loaded;
    for (auto it = windows->begin(); it != windows->end(); ++it) {
        auto saved = from_json(it.value());
        // One bad entry sets the whole file aside, including the entries already read, since
        // `set_aside` answers a fresh, empty `Loaded`.
        if (!saved) return set_aside(file);
        if (!excluded(it.key())) loaded.windows[it.key()] = *saved;
    }
    return loaded;
}

// ---- keeping the map ----

void merge(SavedWindow& saved, const WindowInfo& info, std::uint32_t flags) {
    // Each bit copies its own group of fields, and fields whose bit is clear keep what was saved
    // before. Flags 5 (1 + 4), for example, update width, height and maximized and leave the
    // position and the other three flags alone.
    if (flags & STATE_SIZE) {
        saved.geometry.width = info.geometry.width;
        saved.geometry.height = info.geometry.height;
    }
    if (flags & STATE_POSITION) {
        saved.geometry.x = info.geometry.x;
        saved.geometry.y = info.geometry.y;
    }
    if (flags & STATE_MAXIMIZED) saved.maximized = info.maximized;
    if (flags & STATE_VISIBLE) saved.visible = info.visible;
    if (flags & STATE_DECORATIONS) saved.decorations = info.decorations;
    if (flags & STATE_FULLSCREEN) saved.fullscreen = info.fullscreen;
}

void remember_locked(Store& s, const WindowInfo& info, std::uint32_t flags) {
    // `try_emplace` leaves an existing entry untouched and otherwise adds one with default values.
    // Merging only the asked flags into a new entry would save those defaults as if they were the
    // window's: with STATE_SIZE alone, a hidden window would be stored as visible.
    auto [it, added] = s.windows.try_emplace(info.label);
    // A window saved for the first time is saved whole.
    merge(it->second, info, added ? STATE_ALL : flags);
}

tolvane::Status write_locked(Store& s) {
    // Success, not a failure: a store that must not write still serves its map, and callers have
    // nothing to report.
    if (!s.writable) return {};
    json::Value doc{{"version", GEOMETRY_FILE_VERSION}, {"windows", json::Value::object()}};
    for (const auto& [label, saved] : s.windows) doc["windows"][label] = to_json(saved);
    std::string text;
    // Turning the document into text throws on a string that is not UTF-8. Catching it here makes
    // it an ordinary failed save, and the file on disk stays as it was.
    try {
        text = json::pretty(doc);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());  // a label that is not UTF-8
    }
    // The machine folder is made by the machine state's start-up too; the store does not count on it.
    if (auto dir = ensure_private_dir(s.file.parent_path()); !dir) return dir;
    return tolvane::write_atomic(s.file, text);
}

// For saves that no caller waits for, such as those from the observer and the exit handler; the
// commands hand their failure to the page instead.
void log_if_failed(const tolvane::Status& saved) {
    if (!saved) logging::warn(GEOMETRY_TARGET, "cannot save the window geometry: " + saved.error());
}

// Saves the whole window from the copy it is given, not from the window list. That is what lets it
// serve as the closing call, when the record has already been removed.
void remember(const WindowInfo& info) {
    if (excluded(info.label)) return;
    Store& s = store();
    std::lock_guard<std::mutex> l(s.m);
    if (!s.active) return;
    remember_locked(s, info, STATE_ALL);
    log_if_failed(write_locked(s));
}

// ---- the observer: restore at creation, save on change and close ----

void restore_at_creation(WindowInfo& info) {
    if (excluded(info.label)) return;
    Store& s = store();
    std::lock_guard<std::mutex> l(s.m);
    if (!s.active) return;
    auto it = s.windows.find(info.label);
    if (it == s.windows.end()) return;
    const SavedWindow& saved = it->second;
    info.geometry = saved.geometry;
    info.maximized = saved.maximized;
    info.visible = saved.visible;
    info.decorations = saved.decorations;
    info.fullscreen = saved.fullscreen;
}

void on_changed(const std::string& label) {
    // Reads the window as it is now, not as it was when the change was announced, so several
    // changes in a row end with the latest state saved. A window closed meanwhile is not found,
    // and its closing call has saved it. The window list's lock is released before the store's is
    // taken.
    if (auto info = window(label)) remember(*info);
}

// ---- the plugin ----

tolvane::Result<std::uint32_t> flags_arg(const Call& call) {
    auto value = detail::plugin_arg(call, "flags", false);
    if (!value) return tolvane::fail(value.error());
    // An absent argument selects everything, which differs from an explicit 0, which selects
    // nothing.
    if (!*value) return STATE_ALL;
    auto flags = json::as_u32(**value);
    if (!flags) return tolvane::fail(detail::invalid_arg(call, "flags", flags.error()));
    // Unknown bits are dropped rather than refused: 69 (64 + 4 + 1) becomes 5, size and maximized.
    return *flags & STATE_ALL;
}

void answer(const Call& call, const tolvane::Status& done) {
    if (done)
        call.responder.ok(nullptr);
    else
        call.responder.err(done.error());
}

// True means the command was this plugin's and has been answered, with a failure too; false is
// returned before anything is answered.
bool window_state_plugin(std::string_view command, Call& call) {
    if (command == "filename") {
        call.responder.ok(std::string(GEOMETRY_FILE));
        return true;
    }
    if (command != "save_window_state" && command != "restore_state") return false;
    auto flags = flags_arg(call);
    if (!flags) {
        call.responder.err(flags.error());
        return true;
    }
    if (command == "save_window_state") {
        answer(call, save_window_state(*flags));
        return true;
    }
    auto label = detail::text_arg(call, "label");
    if (!label) {
        call.responder.err(label.error());
        return true;
    }
    answer(call, restore_window_state(*label, *flags));
    return true;
}

tolvane::Status start_store() {
    Store& s = store();
    {
        // File, map, `writable` and `active` are set under one lock, so no other thread can see
        // the store active with a half-loaded map. A file that cannot be used does not fail the
        // start.
        std::lock_guard<std::mutex> l(s.m);
        s.file = window_geometry_path();
        Loaded loaded = load(s.file);
        s.windows = std::move(loaded.windows);
        s.writable = loaded.writable;
        s.active = true;
        s.exit_handler = on_exit([] { log_if_failed(save_window_state(STATE_ALL)); });
    }
    // Installed last, after the lock is released: a window created from here on finds a loaded
    // store. The three functions serve creation, change and closing.
    detail::set_window_observer({restore_at_creation, on_changed, remember});
    return {};
}

void stop_store() {
    // The observer goes first so that no new calls begin. One that was copied before this may
    // still run, but it waits for the lock below and then finds the store inactive. The file is
    // not rewritten here; it keeps its last save.
    detail::set_window_observer({});
    Store& s = store();
    std::lock_guard<std::mutex> l(s.m);
    remove_exit_handler(s.exit_handler);
    s.active = false;
    s.windows.clear();
}

}  // namespace

fs::path window_geometry_path() { return config_dir() / GEOMETRY_FILE; }

tolvane::Status add_window_state_plugin() {
    return add_plugin(PLUGIN, window_state_plugin, start_store, stop_store);
}

// Answers a copy, so the caller can go on using it after the lock is gone and the map has changed.
std::optional<SavedWindow> saved_window(const std::string& label) {
    Store& s = store();
    std::lock_guard<std::mutex> l(s.m);
    auto it = s.windows.find(label);
    if (!s.active || it == s.windows.end()) return std::nullopt;
    return it->second;
}

tolvane::Status save_window_state(std::uint32_t flags) {
    // The open windows are copied before the store's lock is taken, so the window list's lock is
    // never wanted while holding it. Entries of windows that are not open stay in the map and are
    // written again as they were.
    std::vector<WindowInfo> open;
    for (const std::string& label : window_labels())
        if (auto info = window(label); info && !excluded(label)) open.push_back(std::move(*info));
    Store& s = store();
    std::lock_guard<std::mutex> l(s.m);
    if (!s.active) return tolvane::fail("the window-state plugin is not added");
    for (const WindowInfo& info : open) remember_locked(s, info, flags);
    return write_locked(s);
}

tolvane::Status keep_window_geometry_of(const std::set<std::string>& kept) {
    // A window that is open counts as kept even when `kept` does not name it. With entries a, b
    // and c, `kept` {a} and b open, only c is dropped and the file is rewritten once.
    const std::vector<std::string> open = window_labels();
    Store& s = store();
    std::lock_guard<std::mutex> l(s.m);
    if (!s.active) return {};
    const auto dropped = std::erase_if(s.windows, [&](const auto& entry) {
        return !kept.contains(entry.first) && std::find(open.begin(), open.end(), entry.first) == open.end();
    });
    if (dropped == 0) return {};
    return write_locked(s);
}

tolvane::Status restore_window_state(const std::string& label, std::uint32_t flags) {
    auto info = window(label);
    if (!info) return tolvane::fail("window " + label + " not found");
    if (excluded(label)) return {};
    // A copy is needed, and the store must be unlocked from here on. On the main thread each
    // setter below runs the observer before it returns, and `remember` then locks the store and
    // overwrites this window's entry with its current, half-restored state.
    auto saved = saved_window(label);
    if (!saved) return {};
    Geometry g = info->geometry;
    if (flags & STATE_SIZE) {
        g.width = saved->geometry.width;
        g.height = saved->geometry.height;
    }
    if (flags & STATE_POSITION) {
        g.x = saved->geometry.x;
        g.y = saved->geometry.y;
    }
    // Called whatever the flags are; without size or position it passes the current geometry,
    // which changes nothing. Each later step runs only when the one before succeeded, and
    // visibility comes last, so a hidden window is shown with its other properties already set.
    tolvane::Status done = set_geometry(label, g);
    if (done && (flags & STATE_MAXIMIZED)) done = set_maximized(label, saved->maximized);
    if (done && (flags & STATE_DECORATIONS)) done = set_decorations(label, saved->decorations);
    if (done && (flags & STATE_FULLSCREEN)) done = set_fullscreen(label, saved->fullscreen);
    if (done && (flags & STATE_VISIBLE)) done = set_visible(label, saved->visible);
    return done;
}

}  // namespace platform
