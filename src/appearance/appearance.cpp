// The theme preference and the background mode it resolves to.
#include "appearance/appearance.h"

#include "platform/windows.h"
#include "preferences/preferences.h"

namespace appearance {

std::string load_mode() { return preferences::get().app.theme; }

std::string resolved_background_mode(const std::string& theme) {
    if (theme != "auto") return theme;
    for (const std::string& label : platform::window_labels()) {
        const tolvane::Result<platform::Theme> shown = platform::appearance(label);
        if (shown) return std::string(platform::theme_name(*shown));
    }
    return "light";
}

}  // namespace appearance
