// The reference of the commands (docs/commands.md, generated from the command table and the
// handlers by scripts/command-reference.py), compiled into the program for `tolvane call --help`.
//
// Thread-safety: reads constant data only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The whole document.
std::string_view command_reference();
// One command's entry: its "## NAME" heading and the lines up to the next heading, without the
// blank lines at its end; none for a name the document does not hold.
std::optional<std::string> command_reference_entry(std::string_view name);
// The argument keys one command's entry lists, in its order (empty for a command that takes
// none); none for a name the document does not hold or a command no handler serves, whose keys
// nobody knows.
std::optional<std::vector<std::string>> command_argument_keys(std::string_view name);

}  // namespace tolvane
