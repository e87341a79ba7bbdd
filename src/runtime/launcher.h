// Launchers: the two-line shell script "tolvane-launch" that an npm install puts at the top of its
// install folder so the command runs with the Node program the application publishes. This is the
// part the stranded-install check needs: the exact text an install writes, how its `exec` line
// reads back, and which Node program launchers of this build name. Writing launchers comes with the
// npm installer.
//
// Thread-safety: pure functions, except `launcher_node`, which creates the machine tools folder
// (as every machine folder lookup does); all may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace runtime {

// The launcher's file name at the top of an install folder.
inline constexpr std::string_view LAUNCHER_NAME = "tolvane-launch";

// The launcher text an install writes: "#!/bin/sh", then "exec ", the node program (when given)
// and the command, each single-quoted (a quote inside written as '\''), and "$@" in double quotes;
// each line ends with a line feed. Paths that are not valid UTF-8 are written lossily.
std::string launcher_script(const std::optional<std::filesystem::path>& node, const std::filesystem::path& command);

// The absolute paths named on the first line that starts with "exec ", in order, read back with
// the shell's quoting (single and double quotes, backslash escapes); words that are not absolute
// paths (such as "$@") are dropped. Empty when there is no such line.
std::vector<std::filesystem::path> launcher_paths(std::string_view text);

// The Node program that launchers written by this build name: the machine tools folder's `node`.
// None for a development build (application version exactly "0.0.0-dev"), whose launchers name
// whatever Node the developer has. Fails with the tools folder's error text.
tolvane::Result<std::optional<std::filesystem::path>> launcher_node();
// The same for a given application version.
tolvane::Result<std::optional<std::filesystem::path>> launcher_node(std::string_view app_version);

}  // namespace runtime
