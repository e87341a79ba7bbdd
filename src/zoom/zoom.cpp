// Zoom: the factor from the preferences, applied to every web view and to the workspace windows'
// minimum width, stored back after each action, and mirrored in the View menu's zoom items.
#include "zoom/zoom.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/menu.h"
#include "platform/windows.h"
#include "preferences/preferences.h"

namespace zoom {
namespace {
constexpr std::string_view ZOOM_TARGET = "tolvane_desktop_lib::zoom";

// The shortest text that reads back as `value` (log lines and error texts).
std::string zoom_text(double value) {
    // The JSON serializer writes the shortest digits that round-trip, so 0.67 gives "0.67" and 1.0
    // gives "1.0"; a non-finite value would come out as "null".
    nlohmann::json number = value;
    return number.dump();
}

// Linear scan that replaces the best index only on a strictly smaller distance, so a tie stays
// with the lower level: 1.375 is 0.125 from both 1.25 and 1.5 and yields the index of 1.25.
std::size_t nearest_level(double current) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < LEVELS.size(); ++i)
        if (std::abs(LEVELS[i] - current) < std::abs(LEVELS[best] - current)) best = i;
    return best;
}

// The labels of the workspace windows registered in the app's window map (none without an app).
std::vector<std::string> workspace_labels() {
    std::vector<std::string> labels;
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return labels;
    // The lock lasts until the return, which is why callers get a copy of the labels: their
    // platform calls then run without holding the window map.
    auto windows = app->windows.lock();
    for (const auto& [label, state] : *windows) labels.push_back(label);
    return labels;
}

void set_every_page_zoom(double factor) {
    for (const std::string& label : platform::window_labels()) {
        if (tolvane::Status set = platform::set_zoom(label, factor); !set)
            logging::warn(ZOOM_TARGET, "set_zoom failed for " + logging::outside_value(label) + ": " + logging::outside_value(set.error()));
    }
}

void persist(double factor) {
    auto updated = preferences::update(json::Value{{"app", {{"zoom", factor}}}});
    if (!updated) logging::error(ZOOM_TARGET, "Failed to persist zoom: " + updated.error());
}

// Exact comparison of doubles works here because `handle_zoom` passes a value from LEVELS or 1.0,
// and the ends of LEVELS equal MIN_FACTOR and MAX_FACTOR. At 2.0 zoom in goes off, at 0.5 zoom out
// does.
void mirror_in_menu(double factor) {
    const ZoomMenu* menu = tolvane::managed::try_get<ZoomMenu>();
    if (!menu) return;
    // Failures are of no consequence here: the item keeps its state.
    (void)platform::set_menu_item_enabled(menu->zoom_in, factor < MAX_FACTOR);
    (void)platform::set_menu_item_enabled(menu->zoom_out, factor > MIN_FACTOR);
}

std::optional<ZoomAction> action_named(std::string_view text) {
    if (text == "in") return ZoomAction::in;
    if (text == "out") return ZoomAction::out;
    if (text == "reset") return ZoomAction::reset;
    return std::nullopt;
}
}  // namespace

double effective_factor(double stored) {
    // Must come before the clamp: std::clamp would hand NaN back unchanged and turn infinity into
    // 2.0.
    if (!std::isfinite(stored)) return 1.0;
    return std::clamp(stored, MIN_FACTOR, MAX_FACTOR);
}

double target_factor(ZoomAction action, double current) {
    if (action == ZoomAction::reset) return 1.0;
    // A `current` between two levels is first snapped, then moved: 1.2 snaps to 1.25, so in gives
    // 1.5 and out gives 1.1.
    std::size_t level = nearest_level(current);
    // The two bounds keep the index inside LEVELS; without `level > 0` the unsigned index would
    // wrap around at the lowest level.
    if (action == ZoomAction::in && level + 1 < LEVELS.size()) ++level;
    if (action == ZoomAction::out && level > 0) --level;
    return LEVELS[level];
}

tolvane::Hook<double()> load_zoom{[] { return effective_factor(preferences::get().app.zoom); }};

tolvane::Hook<void(double)> apply_shell_min_width{[](double factor) {
    for (const std::string& label : workspace_labels()) {
        // The labels are a copy taken under a lock since released, so a window may be gone by now;
        // it is skipped without a warning.
        if (!platform::window_exists(label)) continue;
        // Only the width scales: a factor of 1.5 gives 849 by 500.
        if (tolvane::Status set = platform::set_min_size(label, SHELL_MIN_WIDTH * factor, SHELL_MIN_HEIGHT); !set)
            logging::warn(ZOOM_TARGET, "set_min_size failed for " + logging::outside_value(label) + ": " + logging::outside_value(set.error()));
    }
}};

tolvane::Hook<void(const std::string&)> apply_persisted{[](const std::string& label) {
    const double factor = load_zoom();
    if (std::abs(factor - 1.0) < std::numeric_limits<double>::epsilon()) return;
    if (tolvane::Status set = platform::set_zoom(label, factor); !set)
        logging::warn(ZOOM_TARGET, "set_zoom failed for " + logging::outside_value(label) + " on page load: " + logging::outside_value(set.error()));
}};

// The stored factor is read once, before `persist` replaces it, and the same target goes to pages,
// window sizes, preferences and menu, so they agree. A failure in one step is not reported back
// and does not stop the next.
void handle_zoom(ZoomAction action) {
    const double target = target_factor(action, load_zoom());
    set_every_page_zoom(target);
    apply_shell_min_width(target);
    persist(target);
    mirror_in_menu(target);
    logging::debug(ZOOM_TARGET, "zoom: now " + zoom_text(target));
}

void zoom_step(std::string_view action) {
    auto known = action_named(action);
    if (!known) {
        logging::error(ZOOM_TARGET, "zoom_step: ignoring unknown action " + utf8::debug_quoted(action));
        return;
    }
    handle_zoom(*known);
}

void register_commands(tolvane::Commands& commands) {
    // Goes through `load_zoom`, so the caller sees the limited value: a stored 3.0 is reported as
    // 2.0.
    commands.add("zoom_level", [](tolvane::Invocation&) -> tolvane::CommandResult {
        return nlohmann::ordered_json(load_zoom());
    });
    commands.add("zoom_step", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        // Held as a string of its own because `zoom_step` takes only a view of it.
        const auto action = call.required<std::string>("action");
        zoom_step(action);
        // An unknown action ends in null too, since `zoom_step` logs it and returns nothing.
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace zoom
