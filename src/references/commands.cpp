// The referenced-folder commands: arguments decoded by the dispatcher (a `mode` outside the two
// texts is refused before the body runs), answers in the saved form of a referenced folder.
#include "references/commands.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "references/folders.h"

namespace references {
namespace {

using persistence::ReferenceMode;

// Connects four named commands to the functions that list and change a window's referenced
// folders, and turns their results into JSON. Each handler decodes its arguments, fetches the
// shared `AppState`, calls the matching function for the window the call came from, and passes on
// its error or answers. The handlers hold no lock, and must not, because those functions take the
// window lock themselves. This adapter is the decoder that add and update use for `mode`.
tolvane::Result<ReferenceMode> commands_mode(const nlohmann::json& value) {
    return project_records::reference_mode_from_json(value);
}

tolvane::CommandResult list_referenced_folders_command(tolvane::Invocation& inv) {
    auto& app = inv.state<tolvane::AppState>();
    auto folders = list_referenced_folders(inv.window(), app);
    if (!folders) return tolvane::fail(std::move(folders).error());
    // Created as an array up front, so a window without folders answers [] and not null.
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& folder : *folders) answer.push_back(project_records::referenced_folder_saved_json(folder));
    return answer;
}

tolvane::CommandResult add_referenced_folder_command(tolvane::Invocation& inv) {
    NewReference folder;
    folder.path = inv.required<std::string>("path");
    folder.label = inv.optional<std::string>("label");
    // A mode left out stays none here; `add_referenced_folder` then picks read_only.
    folder.mode = inv.optional_as<ReferenceMode>("mode", commands_mode);
    auto& app = inv.state<tolvane::AppState>();
    auto added = add_referenced_folder(folder, inv.window(), app);
    if (!added) return tolvane::fail(std::move(added).error());
    // Answers the stored record, which can differ from the request: the id is new, the path
    // canonical and the label trimmed.
    return project_records::referenced_folder_saved_json(*added);
}

tolvane::CommandResult remove_referenced_folder_command(tolvane::Invocation& inv) {
    const auto id = inv.required<std::string>("id");
    auto& app = inv.state<tolvane::AppState>();
    // An id that matches nothing is an error, so removing the same folder twice fails the second
    // time.
    auto removed = remove_referenced_folder(id, inv.window(), app);
    if (!removed) return tolvane::fail(std::move(removed).error());
    return nlohmann::ordered_json(nullptr);
}

tolvane::CommandResult update_referenced_folder_command(tolvane::Invocation& inv) {
    ReferenceChange change;
    change.id = inv.required<std::string>("id");
    // None and blank differ here: a label left out keeps the old one, while "  " is trimmed to
    // nothing and clears it.
    change.label = inv.optional<std::string>("label");
    change.mode = inv.optional_as<ReferenceMode>("mode", commands_mode);
    auto& app = inv.state<tolvane::AppState>();
    auto updated = update_referenced_folder(change, inv.window(), app);
    if (!updated) return tolvane::fail(std::move(updated).error());
    return project_records::referenced_folder_saved_json(*updated);
}

}  // namespace

void register_commands(tolvane::Commands& commands) {
    commands.add("list_referenced_folders", list_referenced_folders_command);
    commands.add("add_referenced_folder", add_referenced_folder_command);
    commands.add("remove_referenced_folder", remove_referenced_folder_command);
    commands.add("update_referenced_folder", update_referenced_folder_command);
}

}  // namespace references
