// The user's names and descriptions of checkpoints, kept in `checkpoint-names.json` and
// `checkpoint-descriptions.json` inside the private repository folder, each one JSON object from
// checkpoint id to text. Commit messages are never rewritten.
//
// Thread-safety: blocking file work, callable from any thread. Every read-modify-write of the names
// file holds NAMES_LOCK, of the descriptions file DESCRIPTIONS_LOCK; both are plain mutexes released
// on every way out. Both files are replaced whole through `write_atomic`, so readers take no lock.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "ground/result.h"

namespace checkpoint {

using TextMap = std::map<std::string, std::string>;

extern std::mutex NAMES_LOCK;
extern std::mutex DESCRIPTIONS_LOCK;

// Lenient, for the History: a missing, unreadable or broken file is an empty map (with a warning
// unless missing).
TextMap load_name_overrides(const std::filesystem::path& gitdir);
// As lenient, except that a file the process could not read for want of descriptors fails
// ("read <path>: <error>"): the History would show every renamed checkpoint under its message.
tolvane::Result<TextMap> load_name_overrides_unless_short(const std::filesystem::path& gitdir);
tolvane::Status save_name_overrides(const std::filesystem::path& gitdir, const TextMap& names);
// Strict: an unreadable file fails ("read <path>: <error>") and is kept; a broken one is set aside
// first.
tolvane::Status rename_checkpoint(const std::filesystem::path& gitdir, const std::string& checkpoint_id,
                                  const std::string& name);

// Errors: "read <path>: <error>", "parse <path>: <error>".
tolvane::Result<TextMap> load_descriptions(const std::filesystem::path& gitdir);
tolvane::Status save_descriptions(const std::filesystem::path& gitdir, const TextMap& descriptions);
tolvane::Status set_checkpoint_description(const std::filesystem::path& gitdir, const std::string& checkpoint_id,
                                           const std::string& description);
tolvane::Status import_descriptions(const std::filesystem::path& gitdir, const TextMap& entries);

}  // namespace checkpoint
