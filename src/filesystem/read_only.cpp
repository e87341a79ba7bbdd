// The read-only marks of folders and drafts: thin front ends to the writability services.
#include "filesystem/read_only.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "filesystem/home_context.h"
#include "home_writability/home_writability.h"
#include "home_writability/scan.h"
#include "lib/app_state.h"

namespace filesystem::detail {

namespace {

// The path only selects the window: a folder deep inside a session worktree still gets the roots
// of that window's whole home, not just those below it. The window map's lock is already released
// when the read-only map is asked for, since the context holds its own copy of the home.
tolvane::CommandResult read_only_folders_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    auto& state = inv.state<tolvane::AppState>();
    const auto context = resolve_home_context(path, state);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (!context) return out;
    for (const auto& root : home_writability::scan::read_only_map(context->home).roots) out.push_back(root);
    return out;
}

// Unlike the folders command, this one takes the home from the caller as given and looks up no
// window.
tolvane::CommandResult read_only_drafts_command(tolvane::Invocation& inv) {
    const auto home = inv.required<std::string>("home");
    const auto paths = inv.required<std::vector<std::string>>("paths");
    return home_writability::json_of(home_writability::blocked_drafts(home, paths));
}

}  // namespace

void register_read_only_commands(tolvane::Commands& commands) {
    commands.add("read_only_folders", read_only_folders_command);
    commands.add("read_only_drafts", read_only_drafts_command);
}

}  // namespace filesystem::detail
