// Window restore at start-up and after an account switch.
#include "lib/windows.h"

#include "logging/logging.h"
#include "platform/windows.h"

namespace tolvane {
namespace {

constexpr std::string_view RESTORE_WINDOWS_TARGET = "tolvane_desktop_lib::windows";

void open_empty_main_window() {
    // Keyed by the label, so running the hook when "main" is already open leaves that window
    // alone.
    if (platform::window_exists("main")) return;
    platform::WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Tolvane";
    // The hook returns void, so a failed creation ends as this log entry and start-up carries on
    // without the window.
    if (auto created = platform::create_window(main); !created)
        logging::error(RESTORE_WINDOWS_TARGET, "could not open the empty window: " + created.error());
}

}  // namespace

Hook<void()> restore_windows{[] {
    logging::debug(RESTORE_WINDOWS_TARGET, "window restore: not built yet; opening the empty window");
    open_empty_main_window();
}};

}  // namespace tolvane
