// The setup hook and the two pieces of background work it starts itself: the sweep thread
// (attachments, then what interrupted writes staged in the folders) and the sidecar warm-up task.
#include "app/setup.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "account_switch/account_switch.h"
#include "account_switch/earlier_session.h"
#include "account_switch/prepare_data.h"
#include "accounts/accounts.h"
#include "app/context.h"
#include "app/startup_trace.h"
#include "app_updates/staged_update/staged_update.h"
#include "attachments/attachments.h"
#include "checkpoint/staging_journals.h"
#include "checkpoint/unfinished_writes.h"
#include "boot_trace/boot_trace.h"
#include "config/config.h"
#include "dialog/dialog.h"
#include "git_setup/git_setup.h"
#include "lib/app_state.h"
#include "lib/guarded.h"
#include "lib/managed.h"
#include "links/links.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "memory/cache.h"
#include "menu/menu.h"
#include "message_meter/message_meter.h"
#include "minisign/minisign.h"
#include "observability/observability.h"
#include "platform/fs_plugin.h"
#include "resource_cache/resource_cache.h"
#include "runtime/publish.h"
#include "search_path/search_path.h"
#include "sessions/session_changes.h"
#include "sidecar/sidecar.h"
#include "tasks/tasks.h"
#include "workspace_list/workspace_list.h"
#include "workspace_windows/workspace_windows.h"
#include "private_folders/private_folders.h"
#include "zoom/zoom.h"

namespace tolvane {
namespace {

constexpr std::string_view SETUP_TARGET = "tolvane_desktop_lib";

void record_step(int number, std::string_view name) {
    record_startup_step("setup " + std::to_string(number) + ": " + std::string(name));
}

// A step that only logs its failures.
template <class Body>
void background_step(int number, std::string_view name, Body&& body) {
    record_step(number, name);
    run_logged(name, std::forward<Body>(body));
}

// ---- The panic hook ----

std::mutex panic_hook_mutex;
std::terminate_handler previous_terminate = nullptr;
std::atomic<bool> panicking{false};

[[noreturn]] void on_panic() {
    // Handlers chained in a loop (installed again after another one chained on top of it) must
    // end rather than recurse: a second entry goes straight to the abort.
    if (panicking.exchange(true)) std::abort();
    if (logging::enabled(logging::Level::error)) {
        try {
            const observability::ExceptionInfo info = observability::current_exception_info();
            logging::error(SETUP_TARGET, "fatal panic: " + info.value + " (" + info.type + ")");
        } catch (...) {
            // The previous handler still runs: the crash report matters more than this line.
        }
    }
    if (previous_terminate) previous_terminate();
    std::abort();
}

// ---- Step 11 ----

// How long the start waits for the sweep of staged copies before it goes on: a folder on a disk
// that never answers (a hung FUSE daemon, a network share gone quiet) would otherwise keep every
// window from opening. A sweep of folders that answer ends far sooner.
constexpr std::chrono::seconds STAGED_COPY_SWEEP_WAIT{10};

// The sweep of staged copies on a thread of its own, waited for here until it ends or for
// `STAGED_COPY_SWEEP_WAIT`; its end, which the sweep thread waits for before the put-back of
// unfinished writes. Run here when no thread can be made. The account switch runs it the same way
// for the account it makes current.
std::shared_future<void> sweep_staged_copies_first() {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended = done->get_future().share();
    try {
        std::thread([done] {
            run_logged("sweep_staged_copies", [] { sweep_staged_copies(); });
            done->set_value();
        }).detach();
    } catch (const std::system_error&) {
        run_logged("sweep_staged_copies", [] { sweep_staged_copies(); });
        done->set_value();
        return ended;
    }
    if (ended.wait_for(STAGED_COPY_SWEEP_WAIT) != std::future_status::ready)
        logging::warn(SETUP_TARGET,
                      "the sweep of staged copies goes on past the start: a folder it sweeps does not answer");
    return ended;
}

Status start_attachment_sweep(std::chrono::system_clock::time_point cutoff, std::shared_future<void> staged_swept) {
    try {
        std::thread([cutoff, staged_swept] {
            run_logged("the attachment sweep", [cutoff] { sweep_attachments(cutoff); });
            staged_swept.wait();
            run_logged("the put-back of unfinished writes", [] { put_back_unfinished_writes(); });
            // Until here a session may still hold a write a kill cut short (each operation on it
            // puts that back first); the line tells a watcher of the log that the start is whole.
            logging::info(SETUP_TARGET, "the start-up sweeps have ended");
        }).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("failed to spawn thread: ") + e.what());
    }
    return {};
}

// ---- Step 12 ----

Status add_runtime_plugins() {
    for (std::string_view plugin : RUNTIME_PLUGINS) {
        record_step(12, "plugin " + std::string(plugin));
        if (Status added = add_runtime_plugin(plugin); !added) return added;
    }
    return {};
}

// The updater plugin reads its endpoints and key from the built-in configuration when it is
// added, so a key that does not decode stops start-up rather than every later install. It
// registers no commands: the update commands are the one way to check, download and install, so
// that each goes through the update token and the install lock.
Status add_updater_plugin() {
    const context::Context context = context::build_context();
    const auto section = context.record.plugins.find("updater");
    if (section == context.record.plugins.end() || !section->second.is_object())
        return fail("plugin updater failed to set up: the configuration has no updater section");
    const auto endpoints = section->second.find("endpoints");
    if (endpoints == section->second.end() || !endpoints->is_array())
        return fail("plugin updater failed to set up: endpoints is not a list");
    for (const auto& endpoint : *endpoints)
        if (!endpoint.is_string()) return fail("plugin updater failed to set up: an endpoint is not a text");
    const auto key = section->second.find("pubkey");
    if (key == section->second.end() || !key->is_string())
        return fail("plugin updater failed to set up: pubkey is not a text");
    if (Status decoded = minisign::check_minisign_pubkey(key->get<std::string>()); !decoded)
        return fail("plugin updater failed to set up: " + decoded.error());
    return {};
}

// ---- Step 20 ----

void start_sidecar_warm_up() {
    tasks::spawn([] { warm_up_sidecar(); }, "sidecar warm-up");
}

}  // namespace

Hook<Status(std::string_view)> add_runtime_plugin{[](std::string_view plugin) -> Status {
    if (plugin == "fs") return platform::add_fs_plugin();
    if (plugin == "updater") return add_updater_plugin();
    // The others have no commands on this platform yet; their commands answer "not found".
    logging::debug(SETUP_TARGET, "plugin " + std::string(plugin) + ": not built on this platform yet");
    return {};
}};

Hook<std::chrono::system_clock::time_point()> setup_clock{[] { return std::chrono::system_clock::now(); }};

void install_panic_hook() {
    std::lock_guard<std::mutex> lock(panic_hook_mutex);
    const std::terminate_handler current = std::get_terminate();
    if (current == on_panic) return;
    previous_terminate = current;
    std::set_terminate(on_panic);
}

void sweep_attachments(std::chrono::system_clock::time_point cutoff) {
    auto root = private_folders::root();
    if (!root) return;
    attachments::sweep_pending(*root, cutoff);
}

void sweep_staged_copies() {
    auto root = private_folders::root();
    if (!root) return;
    checkpoint::sweep_all_staging_journals(*root);
}

void put_back_unfinished_writes() {
    auto root = private_folders::root();
    if (!root) return;
    checkpoint::put_back_all_unfinished_writes(*root);
}

void finish_session_changes() {
    auto root = private_folders::root();
    if (!root) return;
    sessions::finish_session_changes(*root);
}

void warm_up_sidecar() {
    // The app may have ended before this task ran: then there is nothing to warm up. It may also
    // end while the sidecar starts, so the task holds the state it locks.
    const std::shared_ptr<sidecar::SidecarState> state = managed::try_hold<sidecar::SidecarState>();
    if (!state) return;
    auto slot = state->slot.lock();
    if (slot->handle || state->quitting) return;
    auto spawned = sidecar::spawn_sidecar();
    if (!spawned) {
        logging::warn(SETUP_TARGET, "sidecar pre-warm failed: " + spawned.error());
        return;
    }
    slot->current_generation = spawned->generation;
    slot->handle = std::move(spawned).value();
    if (Status told = sidecar::tell_preferences(*slot); !told)
        logging::warn(SETUP_TARGET, "sidecar pre-warm: " + told.error());
}

Status run_setup() {
    background_step(1, "search_path::prepare", [] { search_path::prepare(); });
    background_step(2, "machine::prepare", [] { machine::prepare(); });
    background_step(3, "accounts::prepare", [] { accounts::prepare(); });
    background_step(4, "account_switch::prepare", [] { account_switch::prepare(); });
    background_step(5, "resource_cache::prepare", [] { resource_cache::prepare(); });
    background_step(6, "account_switch::prepare_data", [] { account_switch::prepare_data(); });

    record_step(7, "panic hook");
    install_panic_hook();

    background_step(8, "dialog::executable_identity", [] {
        if (auto identity = dialog::executable_identity()) dialog::LAUNCH_EXECUTABLE.remember(*identity);
    });
    background_step(9, "staged_update::clear_leftovers", [] { app_updates::staged_update::clear_leftovers(); });
    background_step(9, "runtime::put_back_interrupted_installs", [] { runtime::put_back_interrupted_installs(); });
    background_step(10, "boot_trace::log_app_start", [] {
        boot_trace::log_app_start(std::string(config::VERSION), boot_trace::log_level_from_env());
    });

    // Before the sweep thread puts back what a write into a session left, and before any window
    // is restored: neither may meet a session half made or half removed.
    background_step(11, "finish_session_changes", [] { finish_session_changes(); });
    // Before any window or command looks at a folder: an entry a killed write took out of its
    // place stands under a hidden name until this puts it back, and a snapshot meanwhile would
    // find its journal held by the sweep and the entry's name empty.
    // Not past a folder that never answers, though: the sweep then goes on beside the start.
    record_step(11, "sweep_staged_copies");
    std::shared_future<void> staged_swept = sweep_staged_copies_first();
    record_step(11, "attachment sweep");
    if (Status started = start_attachment_sweep(setup_clock() - ATTACHMENT_SWEEP_AGE, staged_swept); !started)
        return started;

    if (Status added = add_runtime_plugins(); !added) return added;

    record_step(13, "menu::install");
    const workspace_list::MenuViews views = workspace_list::menu_views();
    if (Status installed = menu::install(views.recent, views.places); !installed) return installed;

    background_step(14, "restore_windows", [] { restore_windows(); });
    background_step(15, "links::start", [] { links::start(); });
    background_step(16, "zoom", [] { zoom::apply_shell_min_width(zoom::load_zoom()); });
    background_step(17, "git_setup::start", [] { git_setup::start(); });
    background_step(18, "message_meter::start", [] { message_meter::start(); });
    background_step(19, "memory::cache::sync", [] { memory::cache::sync(); });
    background_step(20, "sidecar warm-up", [] { start_sidecar_warm_up(); });
    return {};
}

}  // namespace tolvane

namespace account_switch {

// The start-up's sweep of staged copies, bounded and warned about alike; nothing waits for its end
// once the switch goes on.
tolvane::Hook<void()> sweep_staged_copies{[] { (void)tolvane::sweep_staged_copies_first(); }};

}  // namespace account_switch
