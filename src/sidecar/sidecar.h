// The sidecar slot: the one running Node.js agent host, if any. The slot lives in AppState behind
// its fair asynchronous lock; starting and telling it the preferences are hooks with honest
// defaults until the sidecar process is built.
//
// Thread-safety: the slot is reached only with its lock held (on pool threads); the hooks may be
// called and set from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "lib/hook.h"
#include "lib/result.h"
#include "process/process.h"

namespace sidecar {

// One started sidecar.
struct SidecarHandle {
    // The child; its stdin pipe is the writer. Dropping the handle closes stdin and neither kills
    // the process nor waits for it (the reaper collects it when it ends).
    process::Child child;
    // Provider ids whose CLI path this process has been told with `set_bin`.
    std::set<std::string> bins_told;
    std::uint64_t generation = 0;
    // The number of the newest preferences announcement this process was told (0: none); an
    // older notice that arrives later is not written (sidecar/preferences_notice.h).
    std::uint64_t preferences_told = 0;
};

struct Sidecar {
    // The generation of the sidecar started last; never cleared.
    std::optional<std::uint64_t> current_generation;
    // The generation whose stop was requested last; the output reader compares it with its own to
    // tell a requested stop from a crash. Never cleared.
    std::optional<std::uint64_t> stop_requested;
    // Present while a sidecar runs and the core may write to it.
    std::optional<SidecarHandle> handle;
};

// Starts the Node sidecar script (piped stdin and stdout, the login-shell search path), starts
// its output readers and answers its handle with a new generation; fails with a text that begins
// "Failed to start Node.js sidecar: ".
// Default: fails with "Failed to start Node.js sidecar: the sidecar process is not built yet";
// while it is the default, start-up does not warm a sidecar up.
extern tolvane::Hook<tolvane::Result<SidecarHandle>()> spawn_sidecar;

// Writes a `set_preferences` line with the current preferences to the running sidecar of `slot`
// (its lock held by the caller); starts none; fails with a text.
// Default: `tell_current_preferences` (sidecar/preferences_notice.h).
extern tolvane::Hook<tolvane::Status(Sidecar& slot)> tell_preferences;

// Starts a task that ends the running sidecar, if any, and answers at once; the next command that
// needs a sidecar starts a new one. The account switch calls it so that no sidecar of the
// previous account keeps running. Logs its own failures.
// Default: nothing can be running yet; does nothing and says so at debug level.
extern tolvane::Hook<void()> stop_in_background;

}  // namespace sidecar
