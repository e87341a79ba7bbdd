// The tree's command, and the read-only marks' commands beside it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/commands.h"
#include "filesystem/read_only.h"
#include "filesystem/register.h"
#include "filesystem/tree.h"
#include "lib/app_state.h"
#include "trace/trace.h"

namespace filesystem::detail {

namespace {

tolvane::CommandResult read_directory_tree_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto max_depth = inv.required<std::uint32_t>("maxDepth");
    auto& state = inv.state<tolvane::AppState>();
    const auto context = resolve_home_context(path, state);
    trace::Trace trace = trace::Trace::continue_from(inv.headers(), "read_directory_tree");
    // The answer is written as the walk goes and handed on as text: a tree of a million files is
    // never held as entries and as a JSON value besides.
    auto text = write_tree_json(path, max_depth, context, trace);
    trace.set_outcome(!text);
    if (!text) return tolvane::fail(std::move(text).error());
    trace.set_count("entry_count", static_cast<std::int64_t>(text->entries));
    inv.answer_json(std::move(text->json));
    return nullptr;
}

}  // namespace

void register_tree_commands(tolvane::Commands& commands) {
    commands.add("read_directory_tree", read_directory_tree_command);
    register_read_only_commands(commands);
}

}  // namespace filesystem::detail
