// The lines the core offers a running sidecar without starting one, the preferences notice
// (`set_preferences`) among them, and the rule that keeps a slower notice from overtaking a newer
// one: each notice carries the number the preferences store gave its announcement, and a running
// sidecar is written a notice only when it is newer than the last it was told.
//
// Thread-safety: `command_line` and `preferences_command` are pure. The senders take the sidecar
// slot's fair lock to queue their lines for its one stdin writer, so lines of two senders never
// interleave, and wait for the write with the lock released; they block, so they run on pool
// threads. `tell_current_preferences` is called with the slot already held, and only queues.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "preferences/record.h"
#include "sidecar/sidecar.h"
#include "tasks/sync.h"

namespace sidecar {

// One command line: the value's compact JSON (keys in byte order) and a line feed. Fails with the
// writer's text (a string that is not UTF-8).
tolvane::Result<std::string> command_line(const nlohmann::json& value);
// `command_line` of each value, in order; the first failure is the answer.
tolvane::Result<std::vector<std::string>> command_lines(const std::vector<nlohmann::json>& values);

// The `set_preferences` command: exactly `cmd`, `dataDir` (the `tolvane-local` folder in the
// account's data folder as text; null without a data folder, or when its path is not UTF-8) and
// `preferences` (the record's JSON value).
nlohmann::json preferences_command(const preferences::Preferences& record,
                                   const std::optional<std::filesystem::path>& data_dir);

// Writes the lines of `values` to the running sidecar's stdin: true when written, false when no
// sidecar runs (nothing is written, none is started). A failed write drops the handle from the
// slot (its stdin closes) and fails with "Failed to send to sidecar: <os text>"; a value that
// cannot be written fails before the lock is taken.
tolvane::Result<bool> send_if_running(tasks::AsyncGuarded<Sidecar>& slot, const std::vector<nlohmann::json>& values);

// `send_if_running` for one preferences notice numbered `sequence`: a running sidecar already
// told this number or a higher one is not written (answers true: it holds a record at least as
// new).
tolvane::Result<bool> send_preferences_if_newer(tasks::AsyncGuarded<Sidecar>& slot, std::uint64_t sequence,
                                                const nlohmann::json& command);

// Tells the sidecar held in `slot` (its lock held by the caller) the current preferences, and
// marks it told up to the store's last announcement. The line is queued, not waited for: a failed
// write fails the lines queued after it. Fails with "The sidecar is not running" or a line's
// error.
tolvane::Status tell_current_preferences(Sidecar& slot);

}  // namespace sidecar
