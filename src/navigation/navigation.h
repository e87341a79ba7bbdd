// The navigation guard of every web view and the command `open_url`.
//
// The guard allows the schemes data, blob, about, tolvane (the app's assets), tolvanesealed and
// tolvanepreview; http and https only to the hosts localhost, 127.0.0.1, tolvane.localhost,
// tolvanesealed.localhost and tolvanepreview.localhost (any port and path). Other http, https and
// mailto URLs are handed to the desktop's opener (`platform::open_path_or_url`, not waiting; a
// failure ignored) and refused; every other scheme is refused and nothing is opened. The host is
// the one the web view would load: tabs and line breaks are dropped, controls and spaces trimmed at
// the ends, and a backslash in an http or https URL is read as a slash; a URL holding a NUL, or
// one the parser cannot read, is refused with nothing opened.
//
// Thread-safety: stateless; may be called from any thread. The opener is started, never waited for.
#pragma once

#include <string>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace navigation {

// True when the web view may navigate to `url`. A refused web or mail URL goes to the opener only
// when the person asked for the navigation (`user_asked`: a click, a key); a page's or a frame's
// own load of an outside page is refused and opens nothing, so a previewed document with an
// outside frame never starts the browser.
bool guard_navigation(const std::string& url, bool user_asked = true);

// Hands `url` unchanged to the desktop's opener without waiting.
// Error: "Failed to open URL: <the opener's start error>".
tolvane::Status open_url(const std::string& url);

// open_url
void register_commands(tolvane::Commands& commands);

}  // namespace navigation
