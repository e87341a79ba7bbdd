// The account switch: signing an account in, applying it, and the deferred switch that waits for
// the previous account's windows to close; and the browser sign-in's last step, which is this
// switch.
#include "account_switch/account_switch.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "account_switch/prepare_data.h"
#include "accounts/accounts.h"
#include "auth/login.h"
#include "auth/session.h"
#include "auth/session_gate.h"
#include "credentials/credentials.h"
#include "lib/app_state.h"
#include "lib/folder_name.h"
#include "lib/guarded.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "platform/windows.h"
#include "preferences/preferences.h"
#include "private_folders/private_folders.h"
#include "sessions/session_changes.h"
#include "sidecar/sidecar.h"
#include "tasks/tasks.h"
#include "workspace_list/workspace_list.h"
#include "workspace_windows/workspace_windows.h"

namespace account_switch {
namespace {

constexpr std::string_view SWITCH_TARGET = "tolvane_desktop_lib::accounts";

// "user_01/" passes as a folder name; the account is the name without the slash.
std::string without_trailing_slashes(std::string account) {
    while (!account.empty() && account.back() == '/') account.pop_back();
    return account;
}

// The labels of the windows registered in the application state (the settings window is never
// one of them); none before the state exists.
std::vector<std::string> registered_labels() {
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return {};
    return app->windows.with([](const auto& windows) {
        std::vector<std::string> labels;
        for (const auto& [label, state] : windows) labels.push_back(label);
        return labels;
    });
}

void end_switch() {
    accounts::SWITCH.with([](accounts::Switch& s) { s.switching = false; });
}

// Records the account and claims the window records of no account; answers whether a window record
// of the account is in the file as written.
bool record_in_install_file(const std::string& account) {
    tolvane::Result<machine::Install> written = tolvane::fail("the install file was not updated");
    try {
        written = machine::update([&](machine::Install& install) {
            install.account = account;
            claim_windows(install, account);
        });
    } catch (const std::exception& e) {
        written = tolvane::fail(e.what());
    }
    if (!written) {
        logging::error(SWITCH_TARGET, "accounts: the account was not recorded: " + written.error());
        return false;
    }
    return std::any_of(written->windows.begin(), written->windows.end(),
                       [&](const machine::WindowRef& window) { return window.account == account; });
}

// The Open Recent menu and the Places menu for the now-current account, by the same rules as at
// start-up. The list's lock is held throughout so that no write of the list slips between the read
// and the rebuild.
void rebuild_workspace_menus() {
    std::lock_guard<std::mutex> held(workspace_list::lock::LOCK);
    const std::vector<workspace_list::Entry> entries = workspace_list::logged(workspace_list::read_entries());
    workspace_list::refresh_menus(workspace_list::recent(entries), workspace_list::places(entries));
}

// The finishing work, on the main thread after the window event that found the last window gone.
// `switching` is cleared whatever happens, or the process could never exit again.
void complete_switch(const std::optional<std::string>& pending) {
    if (pending)
        tolvane::run_logged("account_switch::apply", [&] { (void)account_switch::apply(*pending, accounts::current()); });
    tolvane::run_logged("restore_windows", [] { tolvane::restore_windows(); });
    end_switch();
}

void restore_windows_on_main() {
    tasks::post_main([] { tolvane::restore_windows(); });
}

}  // namespace

void claim_windows(machine::Install& install, const std::string& account) {
    for (machine::WindowRef& window : install.windows) {
        if (!window.account) window.account = account;
    }
}

bool apply(const std::string& account, const std::optional<std::string>& previous) {
    // While the previous account is still current: its open turns are closed in its own logs and
    // its checkpoints land in its own repositories, and no log of it stays open or locked.
    if (tolvane::managed::try_get<open_transcripts::TranscriptState>())
        tolvane::run_logged("transcript::hooks::retire_every_writer", [] { open_transcripts::retire_every_writer(); });
    accounts::set_current(account);
    const bool owns_windows = record_in_install_file(account);
    // Each step runs even when one before it failed: the account is current from here on, and a
    // step left out would keep the previous account's state around.
    tolvane::run_logged("auth::rekey_session", [&] { auth::rekey_session(previous); });
    tolvane::run_logged("credentials::forget_all", [] { credentials::forget_all(); });
    tolvane::run_logged("sidecar::stop_in_background", [] { sidecar::stop_in_background(); });
    tolvane::run_logged("preferences::on_account_changed", [] { preferences::on_account_changed(); });
    // The older layout's data belongs to the first account prepared on the machine; a switch from
    // another account never claims it.
    if (!previous) tolvane::run_logged("account_switch::prepare_data", [] { prepare_data(); });
    // The start-up finished only the sessions of the account then current: this one's creations and
    // removals an earlier run was killed in are finished before any of its windows is restored.
    tolvane::run_logged("sessions::finish_session_changes", [] {
        if (auto root = private_folders::root()) sessions::finish_session_changes(*root);
    });
    // So are its copies staged by writes a kill cut short: a file such a write took out of its
    // place is back under its name before a window or a snapshot of this account looks at it.
    tolvane::run_logged("sweep_staged_copies", [] { sweep_staged_copies(); });
    tolvane::run_logged("rebuilding the workspace menus", [] { rebuild_workspace_menus(); });
    return owns_windows;
}

void begin_close(const std::vector<std::string>& labels, std::optional<std::string> pending) {
    accounts::SWITCH.with([&](accounts::Switch& s) {
        s.switching = true;
        s.pending = std::move(pending);
    });
    for (const std::string& label : labels) {
        if (platform::window_exists(label)) platform::request_close(label);
    }
}

void sign_in(const std::string& requested, bool reopen_windows) {
    if (!tolvane::is_plain_folder_name(requested)) {
        logging::error(SWITCH_TARGET, "accounts: the sign-in names an account that is not a folder name");
        return;
    }
    const std::string account = without_trailing_slashes(requested);
    const std::optional<std::string> previous = accounts::current();
    const std::vector<std::string> labels = registered_labels();
    if (previous) {
        if (*previous == account) return;
        // Another account's windows are open: they go first, and the account is applied only
        // once they are gone, so none of them ever shows the new account's data.
        if (reopen_windows && !labels.empty()) {
            tolvane::run_logged("persistence::save_windows", [] { persistence::save_windows(); });
            begin_close(labels, account);
            return;
        }
    }
    const bool owns_windows = account_switch::apply(account, previous);
    if (!reopen_windows || (!previous && !owns_windows)) return;
    if (labels.empty())
        restore_windows_on_main();
    else
        begin_close(labels, std::nullopt);
}

void close_refused() {
    bool was_switching = false;
    std::optional<std::string> pending;
    accounts::SWITCH.with([&](accounts::Switch& s) {
        was_switching = std::exchange(s.switching, false);
        pending = std::exchange(s.pending, std::nullopt);
    });
    if (!was_switching) return;
    if (pending) {
        logging::warn(SWITCH_TARGET, "accounts: a window stays open, so the account does not change");
        // The session in memory is the new sign-in's and the stored one the previous account's:
        // neither may stay, or the previous account would go on with the other user's session.
        try {
            auth::clear_session();
        } catch (const std::exception& e) {
            logging::warn(SWITCH_TARGET,
                          std::string("accounts: the other account's session was not cleared: ") + e.what());
        }
        // The browser sign-in already said true when the windows started closing.
        tolvane::run_logged("tolvane-login-done", [] { platform::emit(auth::LOGIN_DONE_EVENT, false); });
    }
    tolvane::run_logged("persistence::save_windows", [] { persistence::save_windows(); });
}

tolvane::Hook<void()> finish_switch{[] {
    std::optional<std::string> pending =
        accounts::SWITCH.with([](accounts::Switch& s) { return std::exchange(s.pending, std::nullopt); });
    try {
        // A task of its own, so that it runs after the window event that called this has ended.
        tasks::post_main([pending] { complete_switch(pending); });
    } catch (const std::exception& e) {
        end_switch();
        logging::error(SWITCH_TARGET, std::string("accounts: the account's windows were not opened: ") + e.what());
    }
}};

}  // namespace account_switch

namespace auth {

// The browser sign-in's last step: the account switch, closing the other account's windows
// through the close guard, applying the account and restoring its windows.
tolvane::Hook<void(const std::string& account)> apply_signed_in_account{
    [](const std::string& account) { account_switch::sign_in(account, true); }};

}  // namespace auth
