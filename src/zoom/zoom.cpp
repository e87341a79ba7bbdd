// Zoom's defaults until it is built: every window stays at 1.0.
#include "zoom/zoom.h"

#include "logging/logging.h"

namespace zoom {
namespace {
constexpr std::string_view TARGET = "tolvane_desktop_lib::zoom";
}

tolvane::Hook<double()> load_zoom{[] {
    logging::debug(TARGET, "zoom: not built yet; the zoom factor is 1.0");
    return 1.0;
}};

tolvane::Hook<void(double)> apply_shell_min_width{[](double) {
    logging::debug(TARGET, "zoom: not built yet; window minimum sizes are left as they are");
}};

tolvane::Hook<void(const std::string&)> apply_persisted{[](const std::string& label) {
    logging::debug(TARGET, "zoom: not built yet; the page of " + label + " stays at 1.0");
}};

}  // namespace zoom
