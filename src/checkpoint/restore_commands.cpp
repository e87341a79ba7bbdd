// The restore commands of checkpoints: restore and discard (asynchronous, only on a folder open in
// the calling window, under the git runner's lock), and the names and descriptions (synchronous,
// small file work).
#include <nlohmann/json.hpp>

#include "checkpoint/commands.h"
#include "checkpoint/discard.h"
#include "checkpoint/names.h"
#include "checkpoint/restore.h"
#include "checkpoint/setup.h"
#include "commands/commands.h"
#include "tolvane_git/locks.h"

namespace checkpoint {
namespace {

using tolvane::CommandResult;
using tolvane::Invocation;

CommandResult failure(const std::string& text) { return tolvane::Err{nlohmann::json(text)}; }

CommandResult done(const tolvane::Status& status) {
    if (!status) return failure(status.error());
    return nlohmann::ordered_json(nullptr);
}

// A writing command's folder must be open in the calling window, checked before any repository
// (or private folder for one) is touched; the command then works on the folder as the window holds
// it, with its private repository.
struct WritableFolder {
    std::string path;
    std::filesystem::path gitdir;
};

tolvane::Result<WritableFolder> writable_folder(Invocation& inv, const std::string& path) {
    auto open = folder_open_in_window(inv.window(), path);
    if (!open) return tolvane::fail(open.error());
    auto gitdir = project_gitdir(*open);
    if (!gitdir) return tolvane::fail(gitdir.error());
    return WritableFolder{std::move(open).value(), std::move(gitdir).value()};
}

CommandResult restore_command(Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto checkpoint_id = inv.required<std::string>("checkpointId");
    auto folder = writable_folder(inv, path);
    if (!folder) return failure(folder.error());
    auto restored = tolvane_git::with_index_lock(folder->gitdir, folder->path, [&]() -> tolvane::Result<Checkpoint> {
        return restore_checkpoint(folder->gitdir, folder->path, checkpoint_id);
    });
    if (!restored) return failure(restored.error());
    return json_of(*restored);
}

CommandResult discard_command(Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto checkpoint_id = inv.required<std::string>("checkpointId");
    const auto file_path = inv.required<std::string>("filePath");
    auto folder = writable_folder(inv, path);
    if (!folder) return failure(folder.error());
    auto made = tolvane_git::with_index_lock(
        folder->gitdir, folder->path, [&]() -> tolvane::Result<std::optional<Checkpoint>> {
            return discard_file(folder->gitdir, folder->path, checkpoint_id, file_path);
        });
    if (!made) return failure(made.error());
    if (!*made) return nlohmann::ordered_json(nullptr);
    return json_of(**made);
}

CommandResult rename_command(Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto checkpoint_id = inv.required<std::string>("checkpointId");
    const auto name = inv.required<std::string>("name");
    auto gitdir = project_gitdir(path);
    if (!gitdir) return failure(gitdir.error());
    return done(rename_checkpoint(*gitdir, checkpoint_id, name));
}

CommandResult get_descriptions_command(Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    auto gitdir = project_gitdir(path);
    if (!gitdir) return failure(gitdir.error());
    auto descriptions = load_descriptions(*gitdir);
    if (!descriptions) return failure(descriptions.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [id, text] : *descriptions) out[id] = text;
    return out;
}

CommandResult set_description_command(Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto checkpoint_id = inv.required<std::string>("checkpointId");
    const auto description = inv.required<std::string>("description");
    auto gitdir = project_gitdir(path);
    if (!gitdir) return failure(gitdir.error());
    return done(set_checkpoint_description(*gitdir, checkpoint_id, description));
}

CommandResult import_descriptions_command(Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto entries = inv.required<TextMap>("entries");
    auto gitdir = project_gitdir(path);
    if (!gitdir) return failure(gitdir.error());
    return done(import_descriptions(*gitdir, entries));
}

}  // namespace

void register_restore_commands(tolvane::Commands& commands) {
    // Reference note: the restored checkpoint becomes the tip of the work tree's branch: the
    // checkpoints made after it leave History (`list_checkpoints`), and the next checkpoint follows
    // the restored one.
    commands.add("restore_checkpoint", restore_command);
    commands.add("discard_file", discard_command);
    commands.add("rename_checkpoint", rename_command);
    commands.add("get_checkpoint_descriptions", get_descriptions_command);
    commands.add("set_checkpoint_description", set_description_command);
    commands.add("import_checkpoint_descriptions", import_descriptions_command);
}

}  // namespace checkpoint
