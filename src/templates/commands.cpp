// `install_template`, `install_starter_workspace` and `ensure_spaces_readme`: each runs as a task
// and answers once its files are placed.
#include "templates/commands.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "templates/templates.h"
#include "trace/trace.h"

namespace templates {

namespace {

tolvane::CommandResult install_template_command(tolvane::Invocation& call) {
    const auto repo = call.required<std::string>("repo");
    const auto slug = call.required<std::string>("slug");
    const auto branch = call.required<std::string>("branch");
    const auto destination = call.required<std::string>("destination");
    const auto within = call.required<std::string>("within");
    const auto replaces = call.required<bool>("replaces");
    auto& state = call.state<tolvane::AppState>();

    // The trace carries on from the caller's headers and is handed to `install`, which hangs its
    // "list" and "copy" spans under it.
    trace::Trace trace = trace::Trace::continue_from(call.headers(), "install_template");
    // The lambda gathers both ways to fail, the folder check and the install itself, into one
    // result. A direct return from the handler would leave without setting the outcome or
    // finishing the trace.
    auto result = [&]() -> tolvane::Result<InstallResult> {
        auto folder = open_folder(within, state);
        if (!folder) return tolvane::fail(folder.error());  // before any request
        return install(repo, slug, branch, InstallTarget{destination, *folder, replaces}, trace);
    }();
    trace.set_outcome(!result);
    // The counts exist only on success, since a failed install answers an error text and no lists.
    // Scaffold files are counted apart because they are handed back as text and not placed.
    if (result) {
        trace.set_count("placed_count", static_cast<std::int64_t>(result->installed.size()));
        trace.set_count("skipped_count", static_cast<std::int64_t>(result->skipped.size()));
        trace.set_count("scaffold_count", static_cast<std::int64_t>(result->scaffold.size()));
    }
    trace.finish();
    if (!result) return tolvane::Err{nlohmann::json(result.error())};
    return to_json(*result);
}

}  // namespace

void register_commands(tolvane::Commands& commands) {
    commands.add("install_template", install_template_command);
    commands.add("install_starter_workspace", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto destination = call.required<std::string>("destination");
        auto result = install_starter_workspace(destination);
        if (!result) return tolvane::Err{nlohmann::json(result.error())};
        return to_json(*result);
    });
    commands.add("ensure_spaces_readme", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto destination = call.required<std::string>("destination");
        auto& state = call.state<tolvane::AppState>();
        // The folder is checked inside `ensure_spaces_readme`, so the handler passes the raw path
        // on together with the state that check needs.
        auto written = ensure_spaces_readme(destination, state);
        if (!written) return tolvane::Err{nlohmann::json(written.error())};
        // The answer is a bare boolean: true when the README was written now, false when something
        // already stood at its path.
        return nlohmann::ordered_json(*written);
    });
}

}  // namespace templates
