// The UI's per-workspace stores: the `storage` map of a workspace's `workspace.json` (private to
// the account) and the pins file `.tolvane/pins.yaml` in the user's own folder (travels with the
// folder). The core never looks into a stored value or the pins text. Also the registration of
// every command of the workspace store.
//
// Thread-safety: any thread; the commands are synchronous. Storage reads and sets hold
// `workspaces::LOCK`; the pins file has no lock: it is replaced whole by a rename, so a reader sees
// the old file or the new one.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include <filesystem>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {
class Commands;
}

namespace workspaces {

// A value this deep or deeper (its outermost list or object counting as one) cannot be kept: the
// record's own two levels above it would reach the reader's depth cap.
inline constexpr std::size_t MAX_STORED_DEPTH = 126;

// The stored value of `key` for `folder`; null when there is none or the record does not load.
nlohmann::json get_project_storage(std::string_view folder, std::string_view key);

// Sets `key` to `value` in `folder`'s store, or removes it when `value` is null; the record is
// written either way. Errors: "value nested too deeply to be stored", or `workspaces::update`'s.
tolvane::Status set_project_storage(std::string_view folder, std::string_view key, const nlohmann::json& value);

// The text of `<folder>/.tolvane/pins.yaml`; none when there is no such file.
// Errors: "Path is not a directory", "read <full path>: <os text>".
tolvane::Result<std::optional<std::string>> read_pins_file(const std::string& folder);

// Replaces `<folder>/.tolvane/pins.yaml` with `contents`, making `.tolvane` when missing. Refuses
// a `.tolvane` that leads outside the folder, or a `pins.yaml` that is a link, since a cloned
// folder may ship either to make the write land elsewhere. `.tolvane` is opened beneath the folder
// once, and the file written in that open folder, so a link swapped in later leads nothing out.
// Errors: "Path is not a directory", "create <full path>: <os text>", "<full path>: it leads
// outside the workspace folder", or `write_atomic`'s text.
tolvane::Status write_pins_file(const std::string& folder, std::string_view contents);

namespace detail {
// For tests: runs in `write_pins_file` once `.tolvane` was checked, right before the file is
// written into it, with the path of `.tolvane` (default: nothing).
extern tolvane::Hook<void(const std::filesystem::path& dot)> before_pins_write;
}  // namespace detail

// get_project_storage, set_project_storage, read_pins_file, write_pins_file,
// save_published_artifact, get_published_artifact, delete_published_artifact.
void register_commands(tolvane::Commands& commands);

}  // namespace workspaces
