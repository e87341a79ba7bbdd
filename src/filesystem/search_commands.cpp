#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/commands.h"
#include "filesystem/register.h"
#include "filesystem/search.h"

namespace filesystem::detail {

// An asynchronous command: the dispatcher already runs it as a pool task, so the walk blocks
// nobody but its own call.
void register_search_commands(tolvane::Commands& commands) {
    commands.add("search_files", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto query = call.required<std::string>("query");
        auto working_dir = call.required<std::string>("workingDir");
        auto limit = call.required<std::uint64_t>("limit");
        // Answered as the text written while the walk went: a search of a large folder with a
        // large limit is never held as hits and as a JSON value besides.
        auto text = write_search_json(working_dir, query, limit);
        if (!text) return tolvane::fail(text.error());
        call.answer_json(std::move(text->json));
        return nullptr;
    });
}

}  // namespace filesystem::detail
