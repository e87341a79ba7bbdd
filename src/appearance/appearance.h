// Appearance: the theme the user chose ("auto", "light", "dark" or any other stored text) and the
// light or dark mode a window background should take for it.
//
// Thread-safety: both functions may be called from any thread; they read the preferences and the
// platform's window records, and hold no lock of their own.
#pragma once

#include <string>

namespace appearance {

// The `theme` text of the preferences' `app` group ("auto" by default), unchanged.
std::string load_mode();

// "light" or "dark" for "auto": the current appearance of the first window (in the platform's
// order) that answers, "light" when none does; any other text unchanged.
std::string resolved_background_mode(const std::string& theme);

}  // namespace appearance
