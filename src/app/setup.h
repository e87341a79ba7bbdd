// The setup hook: the ordered steps that run once, on the main thread, when the loop is ready and
// before the ready event: machine and account preparation, the panic hook, the start line of the
// log, the finish of session creations and removals an earlier run was killed in, the sweep of the
// copies interrupted writes staged in the folders, the sweep thread (attachments, then the put-back
// of interrupted writes into sessions),
// the plugins that need the running app, the menu bar, the first windows, deep links, zoom, and the
// background starts (git, usage reporting, memory, the sidecar warm-up). Each step is recorded in
// the start-up trace as "setup <n>: <name>".
//
// Only a plugin that cannot be added (step 12) or the menu bar (step 13) fails the hook; every
// other step logs its own failures and start-up goes on.
// Thread-safety: `run_setup` runs on the main thread; the hooks may be set from any thread; the
// sweep thread and the warm-up task run on threads of their own.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {

Status run_setup();

// The plugins added by step 12, in order.
inline constexpr std::array<std::string_view, 6> RUNTIME_PLUGINS = {
    "updater", "dialog", "fs", "notification", "clipboard", "deep-link"};

// Adds one plugin of RUNTIME_PLUGINS to the running app; an error fails the setup hook.
extern Hook<Status(std::string_view plugin)> add_runtime_plugin;

// The wall clock the attachment sweep's cutoff is taken from.
extern Hook<std::chrono::system_clock::time_point()> setup_clock;

// Attachments staged before this long ago were left by an earlier launch.
inline constexpr auto ATTACHMENT_SWEEP_AGE = std::chrono::seconds(5);

// Chains a terminate handler on top of the current one (the crash client's): it writes
// "fatal panic: <what()> (<type>)" at error level (nothing while logging is off), then calls the
// handler it replaced. Installing it again while it is current does nothing.
void install_panic_hook();

// The attachment sweep thread's body: the current account's data folder, its workspaces folder,
// then the sweep with `cutoff`; a missing folder ends it without a word.
void sweep_attachments(std::chrono::system_clock::time_point cutoff);

// Start-up, on the main thread after `finish_session_changes`, before the sweep thread starts and
// any window is restored or main-thread command runs: what Saves, Pulls and restores an earlier
// run was killed in had staged in the folders they wrote, swept through the journals of every
// workspace of the current account (`checkpoint::sweep_all_staging_journals`): a file such a write
// had moved aside to a hidden name is back under its own before anything looks at the folder (a
// snapshot meanwhile would find the journal held by the sweep and the file's name empty). A missing
// folder ends it without a word. The setup runs it on a thread of its own and waits for it ten
// seconds at most: a folder that never answers (a hung FUSE daemon) leaves it going on beside the
// start, with the warning "the sweep of staged copies goes on past the start: a folder it sweeps
// does not answer", and the sweep thread's put-back waits for its end. The account switch runs it,
// bounded and warned about alike, for the account it makes current
// (`account_switch::sweep_staged_copies`).
void sweep_staged_copies();
// Start-up, on the sweep thread after the attachment sweep: what a Pull, a resolution or a
// fold-back killed while it wrote into a session worktree left there is put back
// (`checkpoint::put_back_all_unfinished_writes` over the current account's workspaces); a turn's
// send and every checkpoint look for it themselves too, so none that starts meanwhile reads it.
void put_back_unfinished_writes();

// Start-up, on the main thread before the sweep thread starts and any window is restored: the
// sessions whose creation or
// removal an earlier run was killed in are finished (`sessions::finish_session_changes` over the
// current account's workspaces), so no window lists one half made; a missing folder ends it
// without a word.
void finish_session_changes();

// The sidecar warm-up task's body: under the slot's lock, starts a sidecar when none runs and
// tells it the preferences; its failures are logged as warnings.
void warm_up_sidecar();

}  // namespace tolvane
