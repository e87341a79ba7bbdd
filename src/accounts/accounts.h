// Accounts: the per-account folders of the app data, the current account, and the record of an
// account switch. Built so far: the loggable form of a path. The operations start-up and the
// window hooks call are hooks with honest defaults until the accounts component is built.
//
// Thread-safety: `log_path` is pure; the hooks may be called and set from any thread; SWITCH is
// reached only with its lock held, and never together with a lock of AppState.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/hook.h"
#include "lib/result.h"
#include "tasks/sync.h"

namespace accounts {

// The text log lines and error texts show for a path: inside an account folder (a component
// `accounts` followed by the account's name, before the last component) the part below that
// folder, "." for the account folder itself, so neither the home folder nor the account name
// shows; any other path whole. Bytes that are not UTF-8 are shown as U+FFFD.
std::string log_path(const std::filesystem::path& path);

// Makes the account named in `install.json` current when it is one plain folder name.
// Default: no account becomes current, and a debug line says so.
extern tolvane::Hook<void()> prepare;

// Prepares the current account's data folder (legacy copies, the first-run workspace migration);
// logs its own failures.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> prepare_data;

// The current account's data folder, created when missing; fails when no account is current or
// the folder cannot be created.
// Default: fails with "no account is current (accounts are not built yet)".
extern tolvane::Hook<tolvane::Result<std::filesystem::path>()> data_dir;

// The folder that holds every account's folder.
// Default: fails with "accounts are not built yet".
extern tolvane::Hook<tolvane::Result<std::filesystem::path>()> accounts_root;

// An account switch: set when the old account's windows start closing, cleared when one of them
// refuses to close. While one is in progress the process does not exit on the last window.
struct Switch {
    std::optional<std::string> to;  // the account being switched to
    bool in_progress = false;
};
// Nothing sets it until the accounts component is built, so it reports no switch.
extern tasks::Guarded<Switch> SWITCH;

// Takes the pending account out of SWITCH and completes the switch on a thread of its own (makes
// the account current, restores its windows).
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> finish_switch;

}  // namespace accounts
