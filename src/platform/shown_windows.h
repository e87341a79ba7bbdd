// Windows a person sees: the choice between headless records and real windows, and the loading
// of the native host that shows them (platform/host.h).
//
// A core started with a display (DISPLAY or WAYLAND_DISPLAY set and not empty) and without
// `--headless` calls `show_windows` before its loop runs: the host module is loaded with dlopen
// from beside the program (`host_module_path`) and started, and from then on every window record
// is a real window whose web view loads the app's pages from the app's own scheme and the three
// document schemes, calls commands with `fetch` to `ipc://localhost/<command>` and hears events.
// Nothing else loads it: the clients, `--version` and a headless core never map a GTK or WebKit
// library.
//
// A page's call reaches the same path as a bridge client's (platform::deliver_call), with the
// calling web view's window and the `Origin` the web view sent (an absent one counts as "null"),
// only once it carries the launch's invoke key; a call with another key, or none, is dropped
// unanswered with one line on standard error ("tolvane: a web view call to <command> carried no
// invoke key or another one; dropped it"), so a document that is not the app's own gets nothing,
// not even a refusal. Answers: 200 with the value's JSON, or 400 with the error value's JSON.
//
// Thread-safety: `show_windows` on the main thread before `run_loop`; the rest from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "ground/result.h"

namespace platform {

// Whether windows could be shown: DISPLAY or WAYLAND_DISPLAY names a display.
bool display_present();

// The host module: `libtolvane_gtk_host.so` in the program's folder (/proc/self/exe).
std::filesystem::path host_module_path();

// Loads and starts the host; the app's own pages get `invoke_key` (the launch's) and must send it
// back with each call. Fails with "cannot load the window host <path>: <dlerror>", "the
// window host module was built for another version of Tolvane", or the host's own reason (a
// display that cannot be opened); nothing is shown then and the records stay headless.
tolvane::Status show_windows(const std::string& invoke_key);

// True once `show_windows` succeeded.
bool windows_shown();

}  // namespace platform
