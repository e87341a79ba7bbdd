// The folder-import commands of the UI: begin, append, finish and abandon. Each runs its file work
// on a blocking task; failures are answered as plain texts.
#include "workspace_import/commands.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "attachments/commands.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "streamed_write/streams.h"
#include "workspace_import/import.h"

namespace workspace_import {
namespace {

// Carries a dropped item from the UI into the workspace. Begin creates the item and stores its
// record under a fresh token, append looks the record up for each folder entry or chunk, and
// finish or abandon takes it out, which ends the token's use. The records and the byte streams are
// kept in two separate states under the same token. Arguments and states are read before the file
// work is handed to `blocking`, which waits for it, so the lambdas can capture locals by
// reference.
tolvane::CommandResult import_answer(tolvane::Result<nlohmann::ordered_json> answer) {
    if (!answer) return tolvane::fail(std::move(answer).error());
    return std::move(answer).value();
}

tolvane::CommandResult import_begin(tolvane::Invocation& inv) {
    const auto dest_dir = inv.required<std::string>("destDir");
    const auto name = inv.required<std::string>("name");
    const bool is_folder = inv.required<bool>("isFolder");
    auto& imports = inv.state<ImportState>();
    auto& streams = inv.state<streamed_write::Streams>();
    const std::string window = inv.window();
    // Read under the application state's lock, before any file work.
    auto home = tolvane::window_home_folder(inv.state<tolvane::AppState>(), inv.window());
    if (!home) return tolvane::fail(home.error());
    return import_answer(blocking([&]() -> tolvane::Result<nlohmann::ordered_json> {
        auto resolved = ensure_in_workspace(*home, dest_dir);
        if (!resolved) return tolvane::fail(resolved.error());
        const std::string token = make_token();
        auto root = begin_import(dest_dir, *resolved, name, is_folder, token, streams, window);
        if (!root) return tolvane::fail(root.error());
        // Copied out first, because the next statement moves the record into the map.
        const std::string path = root->path.native();
        // Stored only once the item and its stream exist: a failed begin leaves no record, and the
        // UI learns the token only when `peek` can already find it.
        imports.insert(token, std::move(root).value());
        return to_json(ImportHandle{.token = token, .path = path});
    }));
}

tolvane::CommandResult import_append(tolvane::Invocation& inv) {
    auto token = attachments::commands::header(inv.headers(), "import-token");
    if (!token) return tolvane::fail(token.error());
    auto relative = attachments::commands::header(inv.headers(), "relative-path");
    if (!relative) return tolvane::fail(relative.error());
    const auto kind = attachments::commands::header(inv.headers(), "entry-kind");
    // Only the exact value "dir" marks a folder; a header that cannot be read counts as a file
    // chunk instead of failing the request.
    const bool folder_entry = kind && *kind == "dir";
    const auto body = attachments::commands::raw_body(inv.call());
    if (!body) return tolvane::fail(body.error());
    auto& imports = inv.state<ImportState>();
    auto& streams = inv.state<streamed_write::Streams>();
    const std::string window = inv.window();
    return import_answer(blocking([&]() -> tolvane::Result<nlohmann::ordered_json> {
        // A copy is enough here: the record has to stay for the next chunk, and its lock is not
        // held during the write.
        auto root = imports.peek(*token, window);
        if (!root) return tolvane::fail(root.error());
        // Puts the created item's name in place of the dropped one: for a folder item named
        // "Photos copy", "Photos/a/b.jpg" becomes "Photos copy/a/b.jpg".
        auto path = stream_path(*root, *relative, folder_entry);
        if (!path) return tolvane::fail(path.error());
        if (folder_entry) {
            if (auto made = streams.make_dir(*token, *path); !made) return tolvane::fail(made.error());
            // A folder entry carries no bytes to write, so it answers 0 where a chunk answers the
            // size from `append`.
            return nlohmann::ordered_json(0);
        }
        auto size = streams.append(*token, *path, *body);
        if (!size) return tolvane::fail(size.error());
        return nlohmann::ordered_json(*size);
    }));
}

tolvane::CommandResult import_finish(tolvane::Invocation& inv) {
    const auto token = inv.required<std::string>("token");
    auto& imports = inv.state<ImportState>();
    auto& streams = inv.state<streamed_write::Streams>();
    const std::string window = inv.window();
    return import_answer(blocking([&]() -> tolvane::Result<nlohmann::ordered_json> {
        // Taken before the stream is closed, so a later append with this token already fails at
        // its `peek`.
        auto root = imports.take(token, window);
        if (!root) return tolvane::fail(root.error());
        return to_json(finish_import(*root, token, streams));
    }));
}

tolvane::CommandResult import_abandon(tolvane::Invocation& inv) {
    const auto token = inv.required<std::string>("token");
    auto& imports = inv.state<ImportState>();
    auto& streams = inv.state<streamed_write::Streams>();
    const std::string window = inv.window();
    return import_answer(blocking([&]() -> tolvane::Result<nlohmann::ordered_json> {
        // A token that was finished or abandoned before fails here, so a late abandon cannot
        // delete an item the UI has already finished.
        auto root = imports.take(token, window);
        if (!root) return tolvane::fail(root.error());
        abandon_import(*root, token, streams);
        return nlohmann::ordered_json(nullptr);
    }));
}

}  // namespace

void register_commands(tolvane::Commands& commands) {
    commands.add("begin_workspace_import", import_begin);
    commands.add("append_workspace_import_bytes", import_append);
    commands.add("finish_workspace_import", import_finish);
    commands.add("abandon_workspace_import", import_abandon);
}

}  // namespace workspace_import
