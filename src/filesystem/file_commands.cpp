// The single-file commands: each decodes its text arguments and calls one function of
// filesystem/files.h; a failure's text goes to the UI unchanged.
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "filesystem/files.h"
#include "filesystem/register.h"
#include "lib/app_state.h"

namespace filesystem::detail {
namespace {

// For operations with nothing to report: success answers null, and a failure carries its text as a
// JSON string.
tolvane::CommandResult answer_null_or_error(const tolvane::Status& status) {
    if (!status) return tolvane::Err{nlohmann::json(status.error())};
    return nlohmann::ordered_json(nullptr);
}

// `T` must be a type the JSON library can convert, such as the string of rename_path or the bool
// of dir_is_empty. The error is tested first because a failed result has no value to dereference.
template <class T>
tolvane::CommandResult answer_value_or_error(const tolvane::Result<T>& result) {
    if (!result) return tolvane::Err{nlohmann::json(result.error())};
    return nlohmann::ordered_json(*result);
}

}  // namespace

// The handlers capture nothing: arguments and shared state are taken from the invocation at each
// call.
void register_file_commands(tolvane::Commands& commands) {
    commands.add("read_file_contents", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        return answer_value_or_error(read_file_contents(path));
    });
    commands.add("write_file_contents", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        const auto contents = inv.required<std::string>("contents");
        return answer_null_or_error(write_file_contents(path, contents));
    });
    commands.add("get_file_modified", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        return answer_value_or_error(get_file_modified(path));
    });
    // Asynchronous: the dispatcher already runs it on a pool thread, where the read may block.
    commands.add("read_file_base64", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        auto file = read_file_base64_blocking(path);
        if (!file) return tolvane::Err{nlohmann::json(file.error())};
        // The answer is built by hand because it joins two values. The ordered object keeps "data"
        // before "mime", and both strings are moved out since `file` is not used again.
        nlohmann::ordered_json body;
        body["data"] = std::move(file->data);
        body["mime"] = std::move(file->mime);
        return body;
    });
    // Answers the new path, which the caller cannot simply assemble itself because the name is
    // trimmed: " b.md " for /w/a.md gives /w/b.md.
    commands.add("rename_path", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        const auto new_name = inv.required<std::string>("newName");
        return answer_value_or_error(rename_path(path, new_name));
    });
    // The state is needed because delete_path refuses an item outside the open workspaces. The
    // item goes to the Trash, and a link's target goes rather than the link.
    commands.add("delete_path", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        auto& state = inv.state<tolvane::AppState>();
        return answer_null_or_error(delete_path(path, state));
    });
    // Makes one folder in an existing parent inside an open workspace, and refuses a name that is
    // taken.
    commands.add("create_workspace_folder", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto parent = inv.required<std::string>("parent");
        const auto name = inv.required<std::string>("name");
        auto& state = inv.state<tolvane::AppState>();
        return answer_null_or_error(create_workspace_folder(parent, name, state));
    });
    // Needs an absolute path where nothing stands yet, and also makes the missing parents, unlike
    // create_workspace_folder.
    commands.add("create_directory", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        return answer_null_or_error(create_directory(path));
    });
    // A folder holding only .DS_Store counts as empty. One that cannot be read is an error, not
    // false.
    commands.add("directory_is_empty", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        return answer_value_or_error(dir_is_empty(path));
    });
    // Links are followed, so a link whose target is gone answers false. This command and
    // file_exists answer a bare bool, with no failure text.
    commands.add("path_exists", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        return nlohmann::ordered_json(path_exists(path));
    });
    // True only for a regular file, reached directly or through a link; a folder answers false.
    commands.add("file_exists", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        return nlohmann::ordered_json(file_exists(path));
    });
    // This command and open_in_finder first resolve the path to the canonical path of an existing
    // item and pass that on, so a missing item fails before the platform is called.
    commands.add("reveal_in_finder", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        return answer_null_or_error(reveal_in_finder(path));
    });
    commands.add("open_in_finder", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto path = inv.required<std::string>("path");
        return answer_null_or_error(open_in_finder(path));
    });
}

}  // namespace filesystem::detail
