// The UI commands of comments pinned to HTML artifacts and of their sync with a shared page. The
// comment and the plan are read by their own readers, so a malformed one is an argument error and
// nothing is written.
#include "html_comments/commands.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "html_comments/html_comments.h"
#include "lib/app_state.h"

namespace html_comments {
namespace {

// A failed status becomes the command's error value, carrying the failure as JSON. Success answers
// JSON null, because save, delete and clear have no data to give back.
tolvane::CommandResult answer_status(const tolvane::Status& done) {
    if (!done) return tolvane::Err{nlohmann::json(done.error())};
    return nlohmann::ordered_json(nullptr);
}

// An empty list counts as success, so a page without comments takes the same way out as one with
// comments; only a failed result becomes an error.
tolvane::CommandResult answer_list(const tolvane::Result<std::vector<StoredComment>>& list) {
    if (!list) return tolvane::Err{nlohmann::json(list.error())};
    return to_json(*list);
}

}  // namespace

// The command names and argument keys are strings the caller must match exactly. Each handler
// reads its arguments before it touches the window state, and the calling window together with
// `artifactKey` selects the page.
void register_commands(tolvane::Commands& commands) {
    commands.add("save_html_comment", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto file = inv.required<std::string>("artifactKey");
        auto comment = inv.required_as<StoredComment>("comment", comment_from_json);
        auto& windows = inv.state<tolvane::AppState>().windows;
        return answer_status(save_comment(windows, inv.window(), file, std::move(comment)));
    });
    commands.add("list_html_comments", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto file = inv.required<std::string>("artifactKey");
        auto& windows = inv.state<tolvane::AppState>().windows;
        return answer_list(list_comments(windows, inv.window(), file));
    });
    commands.add("delete_html_comment", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto file = inv.required<std::string>("artifactKey");
        const auto id = inv.required<std::string>("id");
        auto& windows = inv.state<tolvane::AppState>().windows;
        // Deleting an id the page does not hold still answers null, so a repeated delete does no
        // harm.
        return answer_status(delete_comment(windows, inv.window(), file, id));
    });
    commands.add("prepare_html_comments_sync", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto file = inv.required<std::string>("artifactKey");
        const auto page_id = inv.required<std::string>("pageId");
        auto& windows = inv.state<tolvane::AppState>().windows;
        auto cursor = prepare_sync(windows, inv.window(), file, page_id);
        // The result has two layers: a failure is an error, while success without a cursor answers
        // null. The second dereference below is reached only when the inner value exists.
        if (!cursor) return tolvane::Err{nlohmann::json(cursor.error())};
        return *cursor ? nlohmann::ordered_json(**cursor) : nlohmann::ordered_json(nullptr);
    });
    commands.add("apply_html_comments_sync", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto file = inv.required<std::string>("artifactKey");
        const auto plan = inv.required_as<SyncPlan>("plan", sync_plan_from_json);
        auto& windows = inv.state<tolvane::AppState>().windows;
        // A plan made for a page other than the bound one is ignored, yet this still succeeds with
        // the unchanged list.
        return answer_list(apply_sync(windows, inv.window(), file, plan));
    });
    commands.add("clear_html_comments_sync", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto file = inv.required<std::string>("artifactKey");
        auto& windows = inv.state<tolvane::AppState>().windows;
        // The comments themselves stay; only the binding and their remote ids go.
        return answer_status(clear_sync(windows, inv.window(), file));
    });
}

}  // namespace html_comments
