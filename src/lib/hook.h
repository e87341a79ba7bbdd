// A seam: one operation of a component, called like a function, whose body can be replaced. A
// component that is not built yet declares its operations as hooks with an honest default (it does
// nothing and says so at debug level, or fails with a clear text); tests set recording doubles in
// them; the owner's work later replaces the default.
//
// Thread-safety: calls, `set` and `reset` may come from any thread. A call runs the body that was
// current when it started, outside the hook's lock, so a body may block or call other hooks.
//
// The seams in use (each a Hook of its owner's header):
// - The setup hook's and the window hooks' operations: `search_path::prepare` (real: reads the
//   login shell's search path on a thread of its own), `message_meter::start`,
//   `sidecar::spawn_sidecar` (real: the warm-up starts the sidecar), `persistence::save_windows`
//   (real: `save_every_window`), `memory::cache::sync` (real: `src/memory/cache.h`),
//   `filesystem::mark_home_writability_stale`, `dialog::executable_identity`, `menu::install`,
//   `tolvane::restore_windows`, `links::{start, forget_window}`, `close_guard::{WorkingChats::set,
//   on_close_requested}` and `zoom::{load_zoom, apply_shell_min_width, apply_persisted}` (all real
//   now; `close_guard::stop_chat` is a hook over `stop_turn` for tests),
//   `workspace_list::{menu_views, record_workspace_closed}` (real), `attachments::sweep_pending`
//   (real), `resource_cache::prepare` (real: starts the cache sweeper),
//   `app_updates::staged_update::{clear_leftovers, apply_on_exit}`.
// - `activity_capture::settle::spawn` (`src/activity_capture/settle.h`), which every `watch_home`
//   calls: it settles nothing and says so at debug level.
// - The scheme handlers `html_preview`, `sealed_html`: 501 with a plain-text body naming what is
//   missing (`resource_cache::handle_request` is real).
// - `workspaces::first_run::prepare_in` (the first-run workspace migration) answers that neither
//   step succeeded, so account preparation never marks that work done before it exists;
//   `private_folders::root_in` and `workspaces::opened_as_each` are real (the latter through
//   `tasks::probe_each`, each folder on its own thread, one 300 ms deadline).
// - The workspace record keeps `comments` and `comment_sync` as raw JSON per page key until the
//   comments component types them.
// - `sessions::recover_stranded_pull_stash` and `sessions::apply_pull` (`src/sessions/pull.h`) are
//   built hooks whose defaults are the real stash restore and Pull; `sessions::remove_deleted_path`
//   and `home_write_sleep` (the Save's removal and retry pause), `report_home_write`,
//   `after_save_snapshot`, `after_whole_write`, `after_discard_git_steps` and `on_resolution_step`
//   stay hooks for tests.
// - `activity_capture::spawn_record_save` (`src/activity_capture/record_save.h`): the Save hands a
//   published Save to it; it records nothing and says so at info level.
// - `home_writability::scan::read_only_map` is real; `scan::forget` is called after a Save's write
//   into the folder failed for a reason other than a gone path, and only the folder watchers call
//   `scan::mark_stale`.
// - `preferences::first_run::{from_legacy_files, drop_legacy_model_files}` are real and stay hooks
//   for tests (a first record that throws leaves the defaults with saves off).
// - Built hooks that stay hooks: `preferences::on_account_changed` (reloads and announces) and
//   `sidecar::tell_preferences` (`sidecar::tell_current_preferences`). Preferences notices carry
//   the number of their announcement; a running sidecar is written one only when it is newer than
//   the last it was told (`SidecarHandle::preferences_told`).
// - Announcements of a lower component whose bodies the higher one defines beside what they call
//   (real, no start-up step): `auth::session_changed` (the memory cache's `sync`, after every saved
//   session and the sign-out), `auth::signed_out` (the removal of the downloaded shared pages),
//   `preferences::offer_to_sidecar` (the `set_preferences` notice to a running sidecar) and
//   `open_transcripts::chat_closed` (a closed chat's memory write), as
//   `auth::apply_signed_in_account` is the account switch's.
// - Used by the account switch, sign-in and the agent CLI checks: `sidecar::stop_in_background`,
//   `sidecar::{resolve_harness, resolve_harness_off_runtime, resolve_node_and_sidecar}` (all real
//   now), `search_path::expanded_path_off_runtime` (real: the login shell's path, read once),
//   `workspace_list::{read_entries, logged, recent, refresh_menus}` (all real; `refresh_menus` only
//   announces, and the menu bar's installation sets it to its rebuild, whose main-thread post is
//   the hook `menu::post_menu_refresh`). The close guard calls `account_switch::close_refused` when
//   a window stays open during a switch.
// - Built hooks keep their `Hook` form so tests can replace them: `machine::prepare` (the first-run
//   copy), `accounts::{prepare, data_dir, accounts_root}`, `account_switch::{prepare,
//   prepare_data}`, `legacy_layout::fail_step` (injected copy failures),
//   `tolvane_http::make_connections`, `quickstart::now`.
// - `access_choice::binding_json` carries the provider's API key to the sidecar, which must keep it
//   out of its logs.
// - The workspace list's hooks (`workspace_list::{record_workspace_opened, clean_up_in_background,
//   load, remove_workspace}`) are real and stay hooks for tests; the restore's probe, sleep and
//   notification (`workspace_restore::{probe_all, watch_for_mounts}`), the fallback's candidate
//   provider and planner (`with_last_workspace`), and the Drive check's data folder and attribute
//   reader (`drive_offline::{data_folder, read_attribute}`) come in as parameters or hooks.
// - Around conversations: `attachments::{attachments_dir, discard_pending}` (real; hooks for
//   tests); `runtime::{install, can_install}` are built hooks (the installer; git can be installed
//   when the manifest offers it here).
// - Around chat sends: `attachments::prepare_for_send` (real; a hook for tests),
//   `tolvane_model::{effective_source, ensure_local_server, local_runtime_extras,
//   context_window_for, utility_model}` (real; hooks for tests), `memory::add_to_query` and
//   `memory::write::bind_to_sender` (real: `src/memory/write.h`).
// - Around the transcript hooks: `runtime::ensure_sidecar_runtime` is a built hook (unpacks the
//   shipped sidecar runtime when it changed), `memory::write::write_new_turns` is real
//   (`src/memory/write.h`); `activity_capture::call::on_reply` and `memory::extract::on_reply` are
//   real (each delivers a reply to its waiter by its id, see docs/checkpoints.md and
//   `src/memory/extract.h`).
// - Around checkpoints: `checkpoint::checkpoint_changes` (folder, gitdir, files, message) stays a
//   hook (tests put doubles in it) whose default is the real checkpoint into the given gitdir;
//   `workspaces::first_run::legacy_copy_gitdir` answers none, so a session copy of the older layout
//   uses its own folder's private repository until the migration is built;
//   `checkpoint::on_walk_path` (a test's hook into the cold walk) does nothing;
//   `checkpoint::put_back_unfinished_writes` does nothing until the sessions register their
//   commands, which set it to the undo of an interrupted merge write; `checkpoint::in_cloud_folder`
//   is `references::detect_cloud_kind` (tests inject their own).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvane {

template <class Signature>
class Hook;

template <class R, class... Args>
class Hook<R(Args...)> {
public:
    using Body = std::function<R(Args...)>;

    explicit Hook(Body fallback)
        : fallback_(std::make_shared<const Body>(std::move(fallback))), current_(fallback_) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    R operator()(Args... args) const {
        std::shared_ptr<const Body> body;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body = current_;
        }
        return (*body)(std::forward<Args>(args)...);
    }

    // Replaces the body; an empty function restores the default.
    void set(Body body) {
        auto next = body ? std::make_shared<const Body>(std::move(body)) : fallback_;
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = std::move(next);
    }
    void reset() { set(nullptr); }

    // Whether a body other than the default is in place.
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_ != fallback_;
    }

private:
    mutable std::mutex mutex_;
    const std::shared_ptr<const Body> fallback_;
    std::shared_ptr<const Body> current_;
};

}  // namespace tolvane
