// The account switch: a sign-in names an account; when it is not the current one, it becomes
// current and is recorded in `install.json`, the session moves to its keychain item, the
// per-account caches are reset, and (for a browser sign-in) the previous account's windows give
// way to the new account's saved windows. The windows close through the ordinary close guard,
// which may ask the user, so such a switch ends later, on the main thread, when the last window is
// gone; a window that stays open drops it. The record of a switch under way is `accounts::SWITCH`
// (accounts/accounts.h), which the window list's save reads too.
//
// The browser sign-in's last step, `auth::apply_signed_in_account` (auth/login.h), has its body
// here: it is this switch with the windows reopened.
//
// Thread-safety: `sign_in` and `apply` may run on any thread (the setup hook's main thread, or
// the browser sign-in's task); `close_refused` runs on the main thread, called by the close
// guard. SWITCH's lock is held only to read or change it, never while calling out. `apply` takes,
// one after another, CURRENT's lock, the machine lock (inside `machine::update`) and last the
// workspace list's lock, held while it reads the list and hands the menus to the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/hook.h"
#include "machine/machine.h"

namespace account_switch {

// Makes `account` (a user id from a sign-in) current. Signing in as the current account changes
// nothing. With `reopen_windows` (the browser sign-in) and another account current while windows
// are open, the window list is saved and the windows are asked to close; the account is applied
// once the last one is gone (`finish_switch`), and the switch is dropped if one stays open
// (`close_refused`). Otherwise the account is applied at once and, with `reopen_windows`, the
// open windows are replaced by the account's saved windows (or those are opened, when no window
// is open) when there was a previous account or the account owns saved windows. Without
// `reopen_windows` (start-up) no window is closed or opened. An id that is not a plain folder name
// is refused with an error line. Logs its failures.
void sign_in(const std::string& account, bool reopen_windows);

// Applies `account` in this order: makes it current; records it in `install.json` (claiming the
// window records that belong to no account); moves the session to its keychain item; empties the
// credential cache; stops the sidecar in the background; reloads the preferences; prepares the
// account data only when no account was current before (`previous` none); finishes the session
// creations and removals an earlier run was killed in within the account's workspaces
// (`sessions::finish_session_changes`, which the start-up did only for the account then current);
// sweeps what writes an earlier run was killed in staged in the account's folders
// (`sweep_staged_copies`, which the start-up too ran only for the account then current);
// rebuilds the workspace menus. Answers whether `install.json` now holds a window record of the account (false when it
// could not be written; the remaining steps still run).
bool apply(const std::string& account, const std::optional<std::string>& previous);

// The start-up's sweep of the copies killed writes staged in the folders (`tolvane::sweep_staged_copies`,
// app/setup.h) over the now-current account's workspaces, bounded as the start-up bounds it: waited
// for ten seconds at most, then left going on with the start-up's warning "the sweep of staged
// copies goes on past the start: a folder it sweeps does not answer". The setup, above this
// component, holds its body beside its own (app/setup.cpp).
extern tolvane::Hook<void()> sweep_staged_copies;

// Gives every window record that names no account `account`; other accounts' records stay.
void claim_windows(machine::Install& install, const std::string& account);

// Starts a deferred switch: sets `switching`, replaces `pending`, and asks every window of
// `labels` that still exists to close, exactly as the user's close would.
void begin_close(const std::vector<std::string>& labels, std::optional<std::string> pending);

// The close guard's call when the user keeps a window open. During a switch: ends it; when an
// account was pending, signs the user out (the new sign-in's session in memory and the previous
// account's stored session are cleared; the previous account stays current) and sends
// "tolvane-login-done" false; then saves the window list, which now holds the windows that stayed.
// Does nothing when no switch is under way.
void close_refused();

// Called by the window-event hook on the main thread when the last registered window is gone
// during a switch: takes `pending` and posts one main-thread task, to run after the current window
// event, that applies it (when there was one), restores the current account's windows and then
// clears `switching`. When the task cannot be posted, `switching` is cleared and the failure
// logged.
extern tolvane::Hook<void()> finish_switch;

}  // namespace account_switch
