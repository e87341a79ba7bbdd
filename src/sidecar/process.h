// The sidecar process: starting the Node agent host into the one slot (each start a new
// generation), writing command lines to its stdin, stopping it, and finding the node program and
// the sidecar script.
//
// The slot (sidecar/sidecar.h) lives in AppState behind its fair lock. Whoever holds that lock
// may start a sidecar into it (only when it is empty), write to it, or take its handle out; a
// handle leaves the slot only by a stop, a failed write, or the stdout reader of its own
// generation when its output ends.
//
// Thread-safety: every function may be called from any thread; those that block (the slot's
// lock, a start, a full pipe, file work) run on pool threads. `write_lines` and
// `start_into_slot` are called with the slot's lock held by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"
#include "sidecar/harness_paths.h"
#include "sidecar/sidecar.h"

namespace sidecar {

// Takes the next generation from the process-wide counter (0 first; one atomic step).
std::uint64_t take_generation();

// With the slot's lock held: when no sidecar runs, starts one (`spawn_sidecar`), stores it with
// `current_generation`, and tells it the preferences (`tell_preferences`). A running sidecar is
// left alone. Fails with the start's or the write's text; a started sidecar stays in the slot
// unless the failed write removed it.
tolvane::Status start_into_slot(Sidecar& slot);

// With the slot's lock held: writes `lines` (each already ending with its line feed) in order to
// the running sidecar's stdin, waiting while the pipe is full. Fails with "The sidecar is not
// running" when the slot is empty. The first failed write (or a write that makes no progress for
// the no-progress time-out) writes nothing more, takes the handle out of the slot and fails with
// "Failed to send to sidecar: <error>"; a timed-out process is also killed, so its end is
// reported as an unexpected exit.
tolvane::Status write_lines(Sidecar& slot, const std::vector<std::string>& lines);

// How long a write may wait on a full pipe without any byte going through (30 s). Settable so
// tests need not wait that long.
std::chrono::milliseconds write_timeout();
void set_write_timeout(std::chrono::milliseconds timeout);

// Takes the running sidecar out of the slot (marking its generation in `stop_requested`), then,
// with the lock released, kills it (SIGKILL) and waits for it. Nothing runs: changes nothing,
// logs nothing. The body of the task `stop_in_background` starts.
void stop();

// The quit has begun: no sidecar is started from now on (`SidecarState::quitting`), and a task
// takes the running one out of the slot once the sends already waiting for the slot are through,
// marking its generation in `stop_requested` and closing its stdin, so the sidecar reads every
// whole line it was given and ends itself. Answers at once; the close of the task pool at the end
// of the process waits for that task like any other.
void end_for_quit();

// The script to run: `sidecar.mjs` of the unpacked sidecar runtime (staged there from the resource
// folder) or, when the runtime cannot be unpacked, the resource folder's own copy.
tolvane::Result<std::filesystem::path> resolve_sidecar_path();

// Makes `target` hold the bytes of `source`: written to a temporary sibling and renamed over the
// target, so a concurrent start never reads a half-written script; nothing is written when the
// bytes are already equal.
tolvane::Status stage_script(const std::filesystem::path& source, const std::filesystem::path& target);

// The node program: the published shipped runtime, else the bare name `node` (looked up on the
// child's PATH).
std::filesystem::path node_program();

// The script first (its error unchanged), then the node program. The default body of
// `resolve_node_and_sidecar`.
tolvane::Result<NodeAndSidecar> find_node_and_sidecar();

}  // namespace sidecar
