// The machine's first run: bringing what is still useful from an older layout (the window
// geometry, the single `runtime` folder of tools, the `tolvane-model` files) into the `machine`
// folder, once per machine. The older places are only read. Agent command-line tools are not
// copied: their installer installs them again.
//
// Thread-safety: meant for the start-up, before anything else uses the new places; each function
// may run on any thread. `copy` reads the machine state and sets its `machine` mark through
// `machine::get` and `machine::mark_copied`, so it must not be called with `machine::LOCK`
// held.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace machine::first_run {

// The body of `machine::prepare`: makes the machine folder (stopping with a warning when it cannot
// be made) and the window-geometry folder in the config folder, then runs `copy`. Only logs.
void prepare();

// The window-geometry copy on every start; the rest until the `machine` mark of `legacyCopy` is
// set. The mark is set when the copy reached its end, even when single entries failed (their
// owners install them again); a copy that ended early runs again on the next start.
void copy();

// Failure texts of single entries that were not copied, in order; an error ends the copy early.
using Failures = std::vector<std::string>;

// The older `runtime` and `tolvane-model` folders of the app data folder, copied into the machine
// folder.
tolvane::Result<Failures> copy_legacy_files();

// Where an entry of the older runtime folder goes: a `<name>.json` file to the stamp of `<name>`'s
// install folder; a folder (not `sidecar`, `npm` or hidden) to its install folder; anything else
// into the tools folder. The builders it uses create the parent folders.
using DestinationRule = std::function<tolvane::Result<std::filesystem::path>(const std::filesystem::path& entry)>;
tolvane::Result<std::filesystem::path> destination_of(const std::filesystem::path& entry);

// Copies the entries of the older runtime folder by `rule`: folders before the stamps that
// describe them, agents skipped, and a stamp of a folder that did not reach its new place left to
// the installer. Errors: "read runtime: <os text>", or the rule's error.
tolvane::Result<Failures> copy_runtimes(const std::filesystem::path& runtime, const DestinationRule& rule);

// Copies one entry unless something is at the destination already. A JSON stamp is rewritten so
// that paths into the source's folder point into the destination's folder; anything else (a stamp
// that is not JSON included) is copied as it is.
tolvane::Status copy_entry(const std::filesystem::path& source, const std::filesystem::path& destination);

// Every text in `value` (object keys aside) that is `old_path`, or begins with `old_path` and a
// slash or backslash, gets `new_path` in place of that beginning.
void rewrite_paths(nlohmann::ordered_json& value, std::string_view old_path, std::string_view new_path);

}  // namespace machine::first_run
