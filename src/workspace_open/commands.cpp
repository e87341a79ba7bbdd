// Opening a folder in a window and moving a window to another folder: the commands.
#include "workspace_open/commands.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "quickstart/quickstart.h"
#include "workspace_open/working_directory.h"
#include "workspace_open/workspace_open.h"

namespace workspace_open {
namespace {

tolvane::CommandResult open_project_command(tolvane::Invocation& inv) {
    const auto folder = inv.required<std::string>("folder");
    // The quickstart part may be left out; when present, open_from_json turns its JSON into the
    // typed value that open_project receives.
    const auto quickstart =
        inv.optional_as<quickstart::QuickstartOpen>("quickstartOpen", [](const nlohmann::json& value) {
            return quickstart::open_from_json(value);
        });
    auto opened = open_project(folder, quickstart, inv.state<tolvane::AppState>());
    if (!opened) return tolvane::fail(std::move(opened).error());
    return nullptr;
}

tolvane::CommandResult focus_open_workspace_command(tolvane::Invocation& inv) {
    const auto folder = inv.required<std::string>("folder");
    // The answer goes back as it is, with no failure branch here, unlike the other two commands.
    return focus_open_workspace(inv.state<tolvane::AppState>(), folder, inv.window());
}

// Acts on the window that sent the command. Null does not prove a move: a window with an active
// session keeps its folder and gets the same answer.
tolvane::CommandResult set_working_directory_command(tolvane::Invocation& inv) {
    auto path = inv.required<std::string>("path");
    auto moved = set_working_directory(inv.state<tolvane::AppState>(), inv.window(), std::move(path));
    // The refusal already carries its origin tag from the passes over the window map, so adding
    // one here would tag it twice.
    if (!moved) return tolvane::fail(std::move(moved).error());
    return nullptr;
}

}  // namespace

// The strings are the names callers invoke, so renaming a handler is harmless but changing a
// string breaks its callers.
void register_commands(tolvane::Commands& commands) {
    commands.add("open_project", open_project_command);
    commands.add("focus_open_workspace", focus_open_workspace_command);
    commands.add("set_working_directory", set_working_directory_command);
}

}  // namespace workspace_open
