#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "filesystem/register.h"
#include "filesystem/search.h"
#include "lib/commands.h"

namespace filesystem::detail {

// An asynchronous command: the dispatcher already runs it as a pool task, so the walk blocks
// nobody but its own call.
void register_search_commands(tolvane::Commands& commands) {
    commands.add("search_files", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto query = call.required<std::string>("query");
        auto working_dir = call.required<std::string>("workingDir");
        auto limit = call.required<std::uint64_t>("limit");
        auto hits = search_files(working_dir, query, limit);
        if (!hits) return tolvane::fail(hits.error());
        return to_json(*hits);
    });
}

}  // namespace filesystem::detail
