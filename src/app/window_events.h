// The shell's handlers of the platform's life cycle: the page-load hook (re-applies the saved
// zoom), the window-event hook (theme, focus, close requests, and the teardown of a destroyed
// window), the run-event handler (whether the last window's closing ends the process, and the
// work done at exit) and the second-launch callback.
//
// Thread-safety: the handlers run on the main thread, inside the loop. None holds two locks at
// once: a destroyed window's teardown releases `window_locks` before taking `windows`, and
// `windows` before it saves the window list or reads the account-switch record.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/windows.h"

namespace tolvane {

// A second launch passes on at most this many links, each at most this long (in bytes).
inline constexpr std::size_t MAX_SECOND_LAUNCH_LINKS = 8;
inline constexpr std::size_t MAX_LINK_BYTES = 2048;

void on_page_load(const std::string& label, const std::string& page);
void on_window_event(platform::WindowEvent& event);
void on_run_event(platform::RunEvent& event);
// Brings "main" (else any window) to the front and hands the launch's links to the open-URL
// listeners. The folder and every other entry are ignored: they come from another process.
void on_second_launch(const std::vector<std::string>& argv, const std::string& cwd);

// The entries of a second launch's argv that are passed on: the first MAX_SECOND_LAUNCH_LINKS
// entries that begin with "tolvane-app:" or "tolvane-app-dev:" (the scheme in any case) and are at
// most MAX_LINK_BYTES long, in argv order.
std::vector<std::string> second_launch_links(const std::vector<std::string>& argv);

}  // namespace tolvane
