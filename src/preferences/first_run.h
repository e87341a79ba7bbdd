// The earlier build's settings in this build's preferences record.
//
// - First record: when an account's `preferences.json` is created (missing, or set aside because
//   it did not parse), the record is built from the earlier build's settings files, but only for
//   the account that owns the earlier data (`machine::data_copy`); once it is written, the
//   machine's earlier model-selection files it now holds are removed.
// - Adoption on request: the web UI hands over, once, the settings it kept in its own storage
//   (`adopt_legacy_preferences`); the record is then marked `legacyKeysAdopted`.
//
// The earlier files: `appearance.json` (`mode`), `ui-prefs.json` (`zoom`) and the "app" entry of
// `project-storage.json` (`onboarding_agents_seen`) in the application data folder, and
// `selection.json`, `selected` and `self-hosted.json` in each model folder: the machine's `mastra`
// agent folder first, then `tolvane-model` in the application data folder. They are only read;
// only the machine's agent folder is ever cleaned.
//
// Thread-safety: the first record and the adoption run with the preferences lock held (the claim
// of the earlier data then takes the machine lock after it); `adopt_legacy` takes the machine lock
// before the preferences lock and never both at once. The readers are pure or read one file. The
// hooks may be set from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "json/json.h"
#include "lib/hook.h"
#include "preferences/preferences.h"
#include "preferences/record.h"

namespace tolvane {
class Commands;
}

namespace preferences::first_run {

// One earlier file as read by `read_kept`.
struct Kept {
    enum class State { found, missing, unreadable };
    State state = State::missing;
    json::Value value;  // the parser's value when found, else null
};

using Parser = std::function<std::optional<json::Value>(std::string_view text)>;

// Reads the whole file as UTF-8 text and runs `parse` on it: a value is found, nothing is missing
// (as is a file that does not exist). Any other failure (a folder or a pipe in its place, text
// that is not UTF-8) is unreadable and logged: "preferences: <path> not read (<error>); it stays".
Kept read_kept(const std::filesystem::path& path, const Parser& parse);

// One JSON value with only white space around it (a repeated key keeps its last value), or nothing;
// also nothing for a value nested too deeply to be stored inside the record.
std::optional<json::Value> parse_json(std::string_view text);

// The older form of the built-in agent's model selection: the text cut of white space at both
// ends as `{"modelId": <text>, "source": "local"}`; nothing when no text is left.
std::optional<json::Value> parse_plain_selection(std::string_view text);

// The value of `key` in the JSON object the file holds; nothing when the file is missing,
// unreadable (logged by `read_kept`), not JSON, not an object, or without the key.
std::optional<json::Value> read_json_field(const std::filesystem::path& path, std::string_view key);

// The account's first record; never fails. The owner of the earlier data gets the earlier theme,
// zoom, onboarding mark and an entry `mastra` (always there, with the model selection and
// self-hosted settings found, each absent when none); any other account, or none, the default
// record.
extern tolvane::Hook<Preferences()> from_legacy_files;

// Called after the first record was written: removes `selection.json` and `selected` (when the
// record's `mastra` entry holds a selection) and `self-hosted.json` (when it holds self-hosted
// settings) from the machine's `mastra` agent folder, each only when it is a regular file. A
// failed removal is logged ("preferences: <path> stays: <error>") and the others go on.
extern tolvane::Hook<void(const Preferences& record)> drop_legacy_model_files;

// Takes the web UI's stored settings into the held record, writes it at `path` and answers true;
// false (nothing written) when they were taken earlier (`legacyKeysAdopted`). Fails with the
// saves-off reason or the write's error text, leaving the held record as it was.
tolvane::Result<bool> adopt_into(Loaded& held, const std::map<std::string, std::string>& keys,
                                 const std::filesystem::path& path);

// The whole adoption: `machine::adopt_legacy_keys` (the update and usage keys, logged failures),
// then `adopt_into` through `preferences::with_state`, which announces a true answer. Fails with
// "no account has signed in" without an account.
tolvane::Result<bool> adopt_legacy(const std::map<std::string, std::string>& keys);

// Registers `adopt_legacy_preferences` (argument `keys`, an object of texts; answers a boolean).
void register_commands(tolvane::Commands& commands);

}  // namespace preferences::first_run
