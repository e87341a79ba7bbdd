// The shared builder of the settings and what's-new windows.
#include "settings_window/auxiliary_window.h"

#include <utility>

#include "appearance/appearance.h"
#include "navigation/navigation.h"

namespace settings_window {

// Expects a mode that is already resolved: a raw preference other than "dark" would get the light
// colour here.
platform::Rgba auxiliary_background(const std::string& resolved_mode) {
    if (resolved_mode == "dark") return platform::Rgba{16, 16, 16, 255};
    return platform::Rgba{253, 250, 248, 255};
}

platform::WindowConfig auxiliary_window_config(const AuxiliaryWindow& window) {
    // Read once, so the forced theme and the background below follow the same preference.
    const std::string theme = appearance::load_mode();
    platform::WindowConfig config;
    config.label = window.label;
    config.page = window.page;
    config.title = window.title;
    config.geometry.width = window.width;
    config.geometry.height = window.height;
    config.min_width = window.min_width;
    config.min_height = window.min_height;
    config.look.center = true;
    // A preference that is neither "dark" nor "light" passes both tests and leaves `forced_theme`
    // at its default.
    if (theme == "dark") config.look.forced_theme = platform::Theme::dark;
    if (theme == "light") config.look.forced_theme = platform::Theme::light;
    config.look.transparent_title_bar = true;
    config.look.hidden_title = true;
    config.look.traffic_light_inset = std::make_pair(18.0, 30.25);
    config.look.background = auxiliary_background(appearance::resolved_background_mode(theme));
    config.look.file_drop = true;
    // The guard captures nothing, so it stays valid after `window` and this call are gone.
    config.navigation_guard = [](const std::string& url, bool user_asked) {
        return navigation::guard_navigation(url, user_asked);
    };
    return config;
}

void open_auxiliary_window(const AuxiliaryWindow& window) {
    // The label alone decides: while a window with it exists, the page, title and sizes in
    // `window` are not applied.
    if (platform::window_exists(window.label)) {
        (void)platform::focus(window.label);
        return;
    }
    (void)platform::create_window(auxiliary_window_config(window));
}

}  // namespace settings_window
