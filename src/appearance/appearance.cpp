// The theme preference and the background mode it resolves to.
#include "appearance/appearance.h"

namespace appearance {

std::string load_mode() { return "auto"; }

std::string resolved_background_mode(const std::string& theme) { return theme == "auto" ? "light" : theme; }

}  // namespace appearance
