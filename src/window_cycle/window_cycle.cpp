// Bringing a window to the front and cycling the workspace windows.
#include "window_cycle/window_cycle.h"

#include <algorithm>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "logging/logging.h"
#include "platform/windows.h"

namespace window_cycle {
namespace {

// Moves the focus between workspace windows: the command supplies the calling window's label and a
// direction, the labels are copied from the window map and sorted, and the neighbour found there
// is restored and focused. A move that is skipped answers null just like one that is made; only a
// failed focus request reaches the UI as an error.
constexpr std::string_view WINDOW_CYCLE_TARGET = "tolvane_desktop_lib::window_cycle";

std::vector<std::string> registered_labels(tolvane::AppState& app) {
    std::vector<std::string> labels;
    auto locked = app.windows.lock();
    for (const auto& entry : *locked) labels.push_back(entry.first);
    return labels;
}

}  // namespace

tolvane::Status bring_to_front(const std::string& label) {
    if (auto restored = platform::unminimize(label); !restored)
        logging::warn(WINDOW_CYCLE_TARGET, "window: could not restore " + logging::outside_value(label) + ": " + logging::outside_value(restored.error()));
    return platform::focus(label);
}

tolvane::Status focus_adjacent_workspace_window(tolvane::AppState& app, const std::string& calling, bool forward) {
    std::vector<std::string> labels = registered_labels(app);
    if (labels.size() < 2) return {};
    std::sort(labels.begin(), labels.end());
    const auto at = std::find(labels.begin(), labels.end(), calling);
    if (at == labels.end()) return {};
    const std::size_t n = labels.size();
    const std::size_t i = static_cast<std::size_t>(at - labels.begin());
    // Adding n before subtracting keeps the unsigned index from going below zero: with n = 3 and i
    // = 0, backward gives (0 + 3 - 1) % 3 = 2, the last label, and forward from i = 2 gives 0.
    const std::string& target = labels[forward ? (i + 1) % n : (i + n - 1) % n];
    // The labels are a copy, so this window may have closed since the map's lock was released.
    if (!platform::window_exists(target)) return {};
    return bring_to_front(target);
}

void register_commands(tolvane::Commands& commands) {
    commands.add("focus_adjacent_workspace_window", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const bool forward = inv.required<bool>("forward");
        tolvane::AppState& app = inv.state<tolvane::AppState>();
        if (auto moved = focus_adjacent_workspace_window(app, inv.window(), forward); !moved)
            return tolvane::Err{nlohmann::json(moved.error())};
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace window_cycle
