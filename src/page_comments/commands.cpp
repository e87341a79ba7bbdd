// `fetch_page_comments`, `create_page_comment` and `delete_page_comment`: one exchange each.
#include "page_comments/commands.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "page_comments/page_comments.h"

namespace page_comments {

// Binds three UI command names to the page-comment exchanges. Each handler reads its typed
// arguments from the invocation, makes one blocking call and turns the outcome into JSON. A
// failure's text goes back as a bare JSON string, so the code at its start stays where the UI
// matches on it.
void register_commands(tolvane::Commands& commands) {
    commands.add("fetch_page_comments", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto page_id = call.required<std::string>("pageId");
        const auto since = call.optional<std::string>("since");
        auto page = fetch_page_comments(page_id, since);
        if (!page) return tolvane::Err{nlohmann::json(page.error())};
        return to_json(*page);
    });
    commands.add("create_page_comment", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto comment = call.required_as<NewPageComment>("comment", new_comment_from_json);
        auto row = create_page_comment(comment);
        if (!row) return tolvane::Err{nlohmann::json(row.error())};
        return to_json(*row);
    });
    commands.add("delete_page_comment", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto comment_id = call.required<std::string>("commentId");
        auto deleted = delete_page_comment(comment_id);
        if (!deleted) return tolvane::Err{nlohmann::json(deleted.error())};
        // There is no row to hand back after a delete, so success is JSON null and only the Err
        // branch above carries text.
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace page_comments
