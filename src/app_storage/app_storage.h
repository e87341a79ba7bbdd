// Application storage: the UI's own small values that belong to no workspace, kept as members of
// one JSON object in the current account's `data/storage.json`. The core gives keys and values no
// meaning.
//
// Thread-safety: any thread. Writes are read-modify-writes under workspaces::LOCK (the lock of
// every `workspace.json` change); reads take no lock, since the file is only ever replaced whole.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace app_storage {

// The stored value of `key`, or null: also when no account is current or the file is missing,
// unreadable or not a JSON object (which is left as it is).
nlohmann::json get_app_storage(std::string_view key);

// Sets `key` to `value`, or removes it when `value` is null, and rewrites the file (pretty, keys in
// ascending order). A file that is not a JSON object is set aside as "storage.json.unreadable"
// first; when it cannot be moved nothing is written, so the only copy is never lost.
// Errors: `accounts::data_dir`'s text ("no account has signed in"), "read data/storage.json:
// <os text>", "data/storage.json could not be set aside (<os text>); it is not written", or
// `write_atomic`'s text.
tolvane::Status set_app_storage(std::string_view key, const nlohmann::json& value);

// get_app_storage and set_app_storage.
void register_commands(tolvane::Commands& commands);

}  // namespace app_storage
