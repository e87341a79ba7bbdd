// The page-load hook, the window-event hook, the run-event handler and the second-launch callback.
#include "app/window_events.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>

#include "account_switch/account_switch.h"
#include "accounts/accounts.h"
#include "analytics/analytics.h"
#include "app/startup_trace.h"
#include "app_updates/staged_update/staged_update.h"
#include "boot_trace/boot_trace.h"
#include "close_guard/close_guard.h"
#include "filesystem/filesystem.h"
#include "home_watcher/home_watcher.h"
#include "lib/app_state.h"
#include "lib/guarded.h"
#include "lib/managed.h"
#include "links/links.h"
#include "logging/logging.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "platform/open_urls.h"
#include "sidecar/process.h"
#include "workspace_list/workspace_list.h"
#include "zoom/zoom.h"

namespace tolvane {
namespace {

constexpr std::string_view WINDOW_EVENTS_TARGET = "tolvane_desktop_lib";
// The settings window has no record of its own: its closing changes nothing the shell keeps.
constexpr std::string_view SETTINGS_LABEL = "settings";
constexpr auto ANALYTICS_QUIT_FLUSH = std::chrono::seconds(2);

bool switch_in_progress() {
    return accounts::SWITCH.with([](const accounts::Switch& s) { return s.switching; });
}

std::size_t registered_windows(AppState& app) {
    return app.windows.with([](const auto& windows) { return windows.size(); });
}

// Drops what the core kept for the window, then saves the window list and lets a pending account
// switch go on once the last workspace window is gone.
// Each step runs even when one before it failed: a record left behind would keep the process from
// ever exiting.
void on_window_destroyed(const std::string& label) {
    run_logged("home_watcher::release_window_watchers", [&] { home_watcher::release_window_watchers(label); });
    run_logged("boot_trace::forget_window", [&] { boot_trace::forget_window(label); });
    run_logged("close_guard::WorkingChats::set", [&] { close_guard::WorkingChats::set(label, {}); });
    run_logged("links::forget_window", [&] { links::forget_window(label); });
    if (label == SETTINGS_LABEL) return;

    AppState& app = managed::get<AppState>();
    app.window_locks.with([&](auto& locks) { locks.erase(label); });
    std::optional<std::filesystem::path> folder;
    const std::size_t left = app.windows.with([&](auto& windows) {
        if (auto it = windows.find(label); it != windows.end()) {
            folder = std::move(it->second.workspace_folder);
            windows.erase(it);
        }
        return windows.size();
    });
    run_logged("persistence::save_windows", [] { persistence::save_windows(); });
    if (folder)
        run_logged("workspace_list::record_workspace_closed",
                   [&] { workspace_list::record_workspace_closed(*folder); });
    if (left == 0 && switch_in_progress())
        run_logged("account_switch::finish_switch", [] { account_switch::finish_switch(); });
}

// An exit request without a code comes from the last window closing; it is refused while a
// workspace window is registered or an account switch is replacing the windows.
void on_exit_requested(platform::RunEvent& event) {
    if (event.code()) return;
    if (registered_windows(managed::get<AppState>()) > 0) {
        event.prevent_exit();
        return;
    }
    if (switch_in_progress()) event.prevent_exit();
}

// The quit begins: no sidecar is started from here on, and the running one is given its stdin's
// end once the sends already waiting are through. The flush waits at most 2 s; the staged update
// is installed after it, as the last thing.
void on_exit() {
    run_logged("sidecar::end_for_quit", [] { sidecar::end_for_quit(); });
    run_logged("analytics::shutdown", [] { analytics::shutdown(ANALYTICS_QUIT_FLUSH); });
    run_logged("staged_update::apply_on_exit", [] { app_updates::staged_update::apply_on_exit(); });
}

void focus_a_window() {
    std::optional<std::string> target;
    if (platform::window_exists("main")) {
        target = "main";
    } else if (auto labels = platform::window_labels(); !labels.empty()) {
        target = labels.front();
    }
    if (target) (void)platform::focus(*target);
}

}  // namespace

void on_page_load(const std::string& label, const std::string&) { zoom::apply_persisted(label); }

void on_window_event(platform::WindowEvent& event) {
    switch (event.kind()) {
    case platform::WindowEventKind::theme_changed:
        // A failed emit is of no consequence: the page reads the theme again when it loads.
        run_logged("os-theme-changed", [&] {
            platform::emit("os-theme-changed", platform::theme_name(event.theme().value_or(platform::Theme::light)));
        });
        break;
    case platform::WindowEventKind::focused:
        filesystem::mark_home_writability_stale(event.label());
        break;
    case platform::WindowEventKind::close_requested:
        close_guard::on_close_requested(event);
        break;
    case platform::WindowEventKind::destroyed:
        on_window_destroyed(event.label());
        break;
    case platform::WindowEventKind::unfocused:
    case platform::WindowEventKind::moved:
    case platform::WindowEventKind::resized:
        break;
    }
}

void on_run_event(platform::RunEvent& event) {
    switch (event.kind()) {
    case platform::RunEventKind::ready:
        record_startup_step("ready");
        break;
    case platform::RunEventKind::exit_requested:
        on_exit_requested(event);
        break;
    case platform::RunEventKind::exit:
        on_exit();
        break;
    }
}

std::vector<std::string> second_launch_links(const std::vector<std::string>& argv) {
    std::vector<std::string> links;
    for (const std::string& entry : argv) {
        if (links.size() == MAX_SECOND_LAUNCH_LINKS) break;
        if (entry.size() > MAX_LINK_BYTES) continue;
        if (!links::begins_with_link_scheme(entry)) continue;
        links.push_back(entry);
    }
    return links;
}

void on_second_launch(const std::vector<std::string>& argv, const std::string&) {
    focus_a_window();
    std::vector<std::string> links = second_launch_links(argv);
    logging::info(WINDOW_EVENTS_TARGET, "second launch handed over with " + std::to_string(links.size()) + " link(s)");
    platform::deliver_open_urls(links);
}

}  // namespace tolvane
