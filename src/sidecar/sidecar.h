// The sidecar slot: the one running Node.js agent host, if any. The slot lives in the component's
// managed state (`SidecarState`) behind its fair asynchronous lock; starting, telling it the
// preferences and stopping it are hooks whose defaults are the real operations (sidecar/process.h),
// so tests can put stand-ins in place.
//
// Thread-safety: the slot is reached only with its lock held (on pool threads); the hooks may be
// called and set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "ground/result.h"
#include "lib/hook.h"
#include "process/process.h"
#include "sidecar/stdin_writer.h"
#include "tasks/sync.h"

namespace sidecar {

// One started sidecar.
struct SidecarHandle {
    // The child. Its stdin goes to `writer` at the first write. Dropping the handle closes stdin
    // (once the lines already queued are through) and neither kills the process nor waits for it
    // (the reaper collects it when it ends).
    process::Child child;
    // Provider ids whose CLI path this process has been told with `set_bin`.
    std::set<std::string> bins_told;
    std::uint64_t generation = 0;
    // The number of the newest preferences announcement this process was told (0: none); an
    // older notice that arrives later is not written (sidecar/preferences_notice.h).
    std::uint64_t preferences_told = 0;
    // The one writer of its stdin, made at the first write (sidecar/stdin_writer.h).
    WriterHold writer;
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

// The component's managed state, registered at start-up right after AppState. The slot's lock is
// a fair asynchronous one, held on pool threads only and never together with a lock of AppState's.
struct SidecarState {
    tasks::AsyncGuarded<Sidecar> slot;
    // Set when the quit begins (`end_for_quit`, sidecar/process.h): from then on no sidecar is
    // started. Read without the slot's lock, so a sender already waiting for it sees it too.
    std::atomic<bool> quitting{false};
    // Set when the quit's end took the sidecars this run started (`end_left_running`): one whose
    // start finishes later is ended at once. Read and set under the list of started sidecars' lock.
    bool quit_ended = false;
};

// A send that would have to start a sidecar once the quit has begun fails with this text.
inline constexpr const char* QUITTING_TEXT = "Tolvane is quitting: no sidecar is started";

// Starts the Node sidecar script (all three pipes, the login-shell search path), starts its
// output readers and answers its handle with a new generation; fails with a text such as
// "Failed to start Node.js sidecar: <os text>. Is Node.js 18+ installed?". It does not touch the
// slot: the caller holds the slot's lock, stores the handle and sets `current_generation`.
// Default: `sidecar_events::start_sidecar_process` (sidecar_events/spawn.h), defined there, above
// the components the sidecar's output readers dispatch to.
extern tolvane::Hook<tolvane::Result<SidecarHandle>()> spawn_sidecar;

// Writes a `set_preferences` line with the current preferences to the running sidecar of `slot`
// (its lock held by the caller); starts none; fails with a text.
// Default: `tell_current_preferences` (sidecar/preferences_notice.h).
extern tolvane::Hook<tolvane::Status(Sidecar& slot)> tell_preferences;

// Starts a task that ends the running sidecar, if any, and answers at once; the next command that
// needs a sidecar starts a new one. The account switch calls it so that no sidecar of the
// previous account keeps running. Logs its own failures (sidecar/process.h `stop`).
extern tolvane::Hook<void()> stop_in_background;

}  // namespace sidecar
