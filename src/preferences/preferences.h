// Preferences: the current account's settings (`preferences.json` in its folder), loaded lazily
// with defaults, changed only through `update`, written atomically and announced to every window
// (event `preferences-changed`) and to a running sidecar (a `set_preferences` line).
//
// Thread-safety: one process-wide lock guards the loaded record; every function here takes it for
// its whole work (load, merge, write, announce), so two changes never interleave and a change is
// seen by readers only once it is written. Lock order: the preferences lock comes before the
// machine lock (the first run's claim of the earlier data) and is never held while the sidecar
// slot is written; `snapshot` may be called with the sidecar slot held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ground/result.h"
#include "lib/hook.h"
#include "preferences/record.h"

namespace tolvane {
class Commands;
}

namespace preferences {

// What one load found.
struct Loaded {
    Preferences preferences;
    // `preferences.json` in the account's folder; none when no account folder could be had, and
    // then nothing can be written.
    std::optional<std::filesystem::path> path;
    // Why this load's file must not be written (every write is refused with this text); present
    // only with `path`, and then `preferences` holds the defaults.
    std::optional<std::string> saves_off;
};

// A copy of the current record; loads first when nothing is loaded. Never fails: without an
// account it is the default record.
Preferences get();

// The current record and the sequence number of the last announcement (0 before any). The held
// record is always the one announced last, or one never announced because no announcement was
// made yet, so a notice with a higher number is newer than this record.
struct Snapshot {
    Preferences preferences;
    std::uint64_t sequence = 0;
};
Snapshot snapshot();

// Loads the account that is now current afresh (even the same one), announces its record, and
// only then puts it in place. Called by the account services after every change of the current
// account. Reports no failure to its caller.
extern tolvane::Hook<void()> on_account_changed;

// One load (called with the lock held): the account folder, then `preferences.json`. A missing
// file, or one that does not parse and was set aside, gets its first record (first_run.h),
// written at once. A file that cannot be read, one from a newer build, one that could not be set
// aside, or a first record whose builder threw, leaves the defaults with saves off.
Loaded load();

// Writes the record as the pretty file with `write_atomic`; fails with its error text.
tolvane::Status write_at(const std::filesystem::path& path, const Preferences& record);

// Runs `operation` on the held record under the lock (loading first when needed). Without a file
// path it fails with "no account has signed in" and does not run. The operation answers true when
// it changed and wrote the record (which is then announced), false when there was nothing to do.
tolvane::Result<bool> with_state(
    const std::function<tolvane::Result<bool>(Loaded& loaded, const std::filesystem::path& path)>& operation);

// Merges `patch` into the record's JSON value, reads the result back, stamps `version` 1, checks
// theme and zoom, writes and announces. A patch that changes nothing answers the held record
// and writes nothing. Errors, first to fail: "preferences patch refused: <reader message>",
// "value nested too deeply to be stored", "unknown theme \"<theme>\"", "zoom <n> is not a scale",
// the saves-off reason, "no account has signed in", the write's error. After a failure nothing
// changed and nothing was announced.
tolvane::Result<Preferences> update(const json::Value& patch);

// Offers the announcement numbered `sequence` to a running sidecar; returns at once. The body is
// the sidecar's (sidecar/preferences_notice.cpp): it makes the `set_preferences` line and starts a
// task that writes it unless the sidecar was told a newer one (a failure is logged).
extern tolvane::Hook<void(std::uint64_t sequence, const Preferences& record,
                          const std::optional<std::filesystem::path>& data_dir)>
    offer_to_sidecar;

// Emits `preferences-changed` with the record, numbers the announcement and starts a task that
// offers the `set_preferences` line to a running sidecar (a failure is logged). Only the store's
// own operations call it, with the lock held, so that numbers follow the order of the changes.
// Never fails.
void announce(const Preferences& record);

// Empties the slot, so that the next operation loads again (tests that load several times in one
// process).
void unload();

// Registers `get_preferences`, `update_preferences` and `adopt_legacy_preferences` (first_run.h).
void register_commands(tolvane::Commands& commands);

}  // namespace preferences
