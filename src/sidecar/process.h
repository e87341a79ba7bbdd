// The sidecar process: starting the Node agent host into the one slot (each start a new
// generation), writing command lines to its stdin, stopping it, and finding the node program and
// the sidecar script.
//
// The slot (sidecar/sidecar.h) lives in SidecarState behind its fair lock. Whoever holds that lock
// may start a sidecar into it (only when it is empty), queue lines for it, or take its handle out;
// a handle leaves the slot only by a stop, after a failed write, or by the stdout reader of its
// own generation when its output ends. Lines go through the handle's one stdin writer
// (sidecar/stdin_writer.h): the lock is held only to queue them, never while a pipe is full.
//
// Thread-safety: every function may be called from any thread; those that block (the slot's
// lock, a start, file work, a wait for a write) run on pool threads. `write_lines`, `queue_lines`,
// `drop_if_failed` and `start_into_slot` are called with the slot's lock held by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ground/result.h"
#include "process/process.h"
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

// With the slot's lock held: queues `lines` (each already ending with its line feed) as one batch
// for the running sidecar's stdin, written whole after the batches queued before it; `proceed`,
// when given, is checked just before its first byte (its failure is the answer, nothing of the
// batch written). `done` runs exactly once, without the slot's lock and on the writer's thread
// (or here), and must not block: "The sidecar is not running" when the slot is empty; "Failed to
// send to sidecar: <error>" when a write failed or made no progress for the write time-out (or
// one queued before it did: the process is no longer listened to).
void queue_lines(Sidecar& slot, std::vector<std::string> lines, Written done,
                 std::function<tolvane::Status()> proceed = {});

// `queue_lines` for a caller that learns of a failure later, from the next batch: fails at once
// with "The sidecar is not running" when the slot is empty, else queues and succeeds.
tolvane::Status write_lines(Sidecar& slot, const std::vector<std::string>& lines);

// With the slot's lock held: a handle whose writer failed leaves the slot, and a process whose
// write timed out is killed with its group (a sidecar that stopped reading; noted first, for
// `ended_for_not_reading`; its end is then reported as an unexpected exit), so the next send
// starts afresh. Every holder that writes calls it first.
void drop_if_failed(Sidecar& slot);

// A sender that waits for its lines: `answer()` is the batch's `done`; `wait` blocks, with the
// slot's lock released, until it ran, and after a failed write empties the slot as
// `drop_if_failed` does.
class WrittenWait {
public:
    WrittenWait();
    Written answer() const;
    tolvane::Status wait(tasks::AsyncGuarded<Sidecar>& slot);

private:
    std::shared_ptr<std::promise<tolvane::Status>> promise_;
    std::future<tolvane::Status> future_;
};

// How long a write may wait on a full pipe without any byte going through: 30 s, or
// `config::sidecar_write_limit`'s override. Settable so tests need not wait that long.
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
// of the process waits for that task like any other. One that does not end within the quit's grace
// is ended by `end_left_running`.
void end_for_quit();

// How long the quit lets a sidecar take to end by itself once its input closed.
inline constexpr std::chrono::seconds QUIT_GRACE{2};

// Every sidecar process this process starts is noted here, by its start (`start_sidecar_process`),
// with its generation, so that none outlives the app: `child` must lead a process group of its own.
// Nothing is noted when the child cannot be watched (logged).
void note_started(std::uint64_t generation, const process::Child& child);

// The end of the quit: waits until `deadline` for every sidecar this process started to end by
// itself, then ends each that still runs with its process group (SIGKILL) and waits a moment for
// it; the group of one that ended is ended too while it can still be told apart (its leader not
// yet reaped). Answers the generations it had to end, and logs each: their output readers still
// run their end-of-output steps, which close their open turns. A sidecar whose start was under way
// and is noted after this call began is ended at once. Called once, after the bridge stopped (at
// the end of the run, or just before a restart replaces the process); blocks, on the thread that
// ends the run.
std::vector<std::uint64_t> end_left_running(std::chrono::steady_clock::time_point deadline);

// Whether the app ended the sidecar of `generation` for not reading its input (a write made no
// progress for the write time-out; `drop_if_failed`). Known from the moment of the kill on.
bool ended_for_not_reading(std::uint64_t generation);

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
