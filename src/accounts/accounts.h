// Accounts: the current account, the per-account folders of the app data (`accounts/<id>` and its
// `data` folder, beside `machine`), the loggable form of a path, the start-up step that makes the
// recorded account current, and the record of an account switch (the switch itself, and the
// preparation of an account's data from an older single-user layout, are in account_switch/).
//
// Thread-safety: every function may be called from any thread. CURRENT has its own lock, held only
// to copy or replace the value. The folder functions create folders at every call; creating one
// that exists is fine, so concurrent callers are safe. SWITCH is reached only with its lock held,
// and never together with a lock of AppState.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "lib/hook.h"
#include "lib/log_path.h"
#include "tasks/sync.h"

namespace accounts {

// The text log lines and error texts show for a path (lib/log_path.h): below an account folder
// only the part inside it, so neither the home folder nor the account name shows.
using tolvane::log_path;

// The current account id (a plain folder name), or none.
std::optional<std::string> current();
// Replaces the current account. Only start-up (`prepare`) and the account switch call it, and
// tests. An id that is not a plain folder name is refused (nothing changes; answers false).
bool set_current(std::optional<std::string> account);

// Start-up: makes the account named in `install.json` current when it is a plain folder name;
// otherwise (an error line when the name is not one) no account is current.
extern tolvane::Hook<void()> prepare;

// The app data folder joined with `accounts`, created with its parents.
// Errors: "create <path>: <os text>".
extern tolvane::Hook<tolvane::Result<std::filesystem::path>()> accounts_root;

// The current account's folder, created with its parents. Errors: "no account has signed in"
// (nothing is created), "create .: <os text>", or the root's error.
tolvane::Result<std::filesystem::path> account_dir();

// The current account's data folder (`data` in its folder), created with its parents; resolved at
// every call. Errors: those of `account_dir`, "create data: <os text>".
extern tolvane::Hook<tolvane::Result<std::filesystem::path>()> data_dir;

// `root`/<account>/data/<file> for any account; nothing is created. None when `account` is not a
// plain folder name.
std::optional<std::filesystem::path> data_file_in(const std::filesystem::path& root, std::string_view account,
                                                  std::string_view file);

// The account switch under way (account_switch/account_switch.h): from the moment the windows are
// asked to close until the new account's windows have been restored, or a window refused to close.
// While `switching` is set the window list is not saved and the last window's closing does not end
// the process.
struct Switch {
    bool switching = false;
    // The account that becomes current once the windows are gone; none when it is current already
    // and only the windows still have to be replaced.
    std::optional<std::string> pending;
};
extern tasks::Guarded<Switch> SWITCH;

}  // namespace accounts
