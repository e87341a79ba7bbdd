// The installed menu bar as one line per entry (kind, id, "text", [accelerator], states, a submenu's
// entries indented after it): what the unit tests read from the menu model and the end-to-end tests
// from `tolvane ui menu` must both equal.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The whole bar with empty workspace lists; `about_suffix` ends the About line (" icon=<path>"
// when the icon loaded, else empty).
std::vector<std::string> expected_menu_bar(const std::string& about_suffix = "");

// Line by line, so that a difference names its line.
void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

}  // namespace testing_support
