// One command through the built program's command line, `tolvane call --window W <command>
// <args>`, for end-to-end tests that read its answer as JSON; and the label of a window to send it to.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "support/app_process.h"

namespace testing_support {

// The answer parsed with its keys in the order they came. A non-zero exit or an answer that is not
// JSON fails the test (and gives null).
nlohmann::ordered_json call_ok(const AppProcess& app, const std::string& window, const std::string& command,
                               const nlohmann::ordered_json& args,
                               std::chrono::milliseconds deadline = std::chrono::seconds(120));

// The label of the first window `tolvane ui windows` lists whose title starts with `title_start`
// (a project window is titled "<folder name> — Tolvane Desktop"). None there, or a dump that is not
// a list, fails the test (and gives "").
std::string window_label(const AppProcess& app, const std::string& title_start);

// The label of the one window titled "<name> — Tolvane Desktop", the window on a folder named
// `name`. None, several, or a dump that is not a list fails the test (and gives "").
std::string window_on(const AppProcess& app, const std::string& name);

// `open_project` on `folder` through the command line; the label of the window it opened, the one
// titled after the folder's name. An open that fails fails the test (and gives "").
std::string open_project(const AppProcess& app, const std::filesystem::path& folder,
                         std::chrono::milliseconds deadline = std::chrono::seconds(120));

}  // namespace testing_support
