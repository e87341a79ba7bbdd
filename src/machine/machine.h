// Machine state: the machine folders and the machine-wide record `install.json` in the machine
// folder.
//
// Not built yet: `prepare` does nothing (a debug line says so) and `update` fails with a clear
// text and writes nothing.
//
// Thread-safety: `update` may be called from any thread; it serialises on the machine lock. The
// hook may be called and set from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/hook.h"
#include "lib/result.h"

namespace machine {

// The fields of `install.json` that callers read or change.
struct Install {
    // The anonymous analytics install id, written once and kept across runs.
    std::optional<std::string> install_id;
};

// Reads the record, applies `change`, writes it back and answers the record as written.
tolvane::Result<Install> update(const std::function<void(Install&)>& change);

// Creates the machine folder and the `machine` folder of the config folder (which holds the
// window geometry file), then runs the first-run copy of an older layout; logs its failures.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> prepare;

}  // namespace machine
