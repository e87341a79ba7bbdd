// Registers every component's command handlers with the dispatcher.
#include "app/register_commands.h"

#include "access_choice/access_choice.h"
#include "activity_capture/commands.h"
#include "analytics/commands.h"
#include "api_proxy/api_proxy.h"
#include "app/load_session_history.h"
#include "app/sandbox_probe.h"
#include "app/shell_commands.h"
#include "app/window_commands.h"
#include "app_storage/app_storage.h"
#include "app_tools/app_tools.h"
#include "app_updates/commands.h"
#include "app_updates/staged_update/staged_update.h"
#include "attachments/commands.h"
#include "auth/harness_auth.h"
#include "auth/login.h"
#include "auth/status.h"
#include "bug_report/bug_report.h"
#include "checkpoint/checkpoint.h"
#include "close_guard/close_guard.h"
#include "commands/commands.h"
#include "connectors/connectors.h"
#include "conversation_files/conversation_files.h"
#include "conversations/chat_sessions.h"
#include "conversations/tabs.h"
#include "credentials/credentials.h"
#include "dialog/dialog.h"
#include "drive_offline/commands.h"
#include "file_headers/file_headers.h"
#include "file_watcher/file_watcher.h"
#include "filesystem/filesystem.h"
#include "git_sync/git_sync.h"
#include "home_changes/home_changes.h"
#include "home_watcher/home_watcher.h"
#include "html_comments/commands.h"
#include "html_preview/commands.h"
#include "installs/commands.h"
#include "launch_claim/launch_claim.h"
#include "licenses/licenses.h"
#include "links/links.h"
#include "machine/install_state.h"
#include "memory/commands.h"
#include "menu/item_state.h"
#include "observability/observability.h"
#include "open_transcripts/open_transcripts.h"
#include "page_comments/commands.h"
#include "preferences/preferences.h"
#include "quickstart/quickstart.h"
#include "references/commands.h"
#include "requirements/requirements.h"
#include "resource_cache/commands.h"
#include "runtime/reconcile.h"
#include "sealed_html/commands.h"
#include "send_chat_message/send_chat_message.h"
#include "session_names/generate_title.h"
#include "sessions/context.h"
#include "sessions/integrity/commands.h"
#include "sharing/sharing.h"
#include "sidecar/harness_status.h"
#include "skills/skills.h"
#include "stop_turn/stop_turn.h"
#include "templates/commands.h"
#include "tolvane_model/commands.h"
#include "tolvane_model/ensure_runtime.h"
#include "turn_hooks/answer.h"
#include "turn_hooks/diagnostics.h"
#include "turn_hooks/slices.h"
#include "whats_new/whats_new.h"
#include "workspace_import/commands.h"
#include "workspace_list/commands.h"
#include "workspace_open/commands.h"
#include "workspaces/storage.h"
#include "zoom/zoom.h"

namespace tolvane {

// Fills the dispatcher's table by handing one Commands object to each component's registrar in
// turn; the table is all that passes between them here. `run_core` calls it after the managed
// states exist and before `install_dispatcher`, so handlers can look their state up when a command
// runs. The log and the single-instance check are set up later, in `build`, so this also runs in a
// launch that is then handed over to a running core: a registrar should add handlers and start
// nothing. An exception thrown here ends the start through the catch in `run`, with exit 1.
void register_all(Commands& commands) {
    // Each component adds its `register_commands(commands)` call here, one line per component,
    // as its commands are built. A table name without a handler answers "Command <name> not
    // found", like an unknown name.
    shell::register_commands(commands);
    launch_claim::register_commands(commands);
    licenses::register_commands(commands);
    whats_new::register_commands(commands);
    observability::register_commands(commands);
    quickstart::register_commands(commands);
    credentials::register_commands(commands);
    access_choice::register_commands(commands);
    // `auth` is spread over three registrars, and each call adds only its own part. Leaving one
    // out still compiles; its commands then fail only when they are called.
    auth::register_commands(commands);
    auth::register_harness_commands(commands);
    auth::register_login_commands(commands);
    machine::register_commands(commands);
    app_storage::register_commands(commands);
    // `api_proxy` is declared outside `tolvane`, so the name is found by looking outward from this
    // namespace. A namespace `tolvane::api_proxy` would hide it and break this call.
    api_proxy::register_commands(commands);
    sharing::register_commands(commands);
    preferences::register_commands(commands);
    workspaces::register_commands(commands);
    open_transcripts::register_commands(commands);
    app_tools::register_commands(commands);
    turn_hooks::register_slice_commands(commands);
    turn_hooks::register_diagnostic_commands(commands);
    turn_hooks::register_answer_commands(commands);
    // Adds `load_session_history`, whose three arguments are optional. With none given it takes
    // the active conversation and that conversation's provider, or "claude" when none is set; with
    // no such conversation it answers false. A `sessionId` is bound and the windows saved before
    // the working folder is checked, so a call failing with "No working directory" has still
    // changed the conversation.
    history::register_commands(commands);
    connectors::register_commands(commands);
    conversations::register_chat_session_commands(commands);
    sandbox_probe::register_commands(commands);
    skills::register_commands(commands);
    sidecar::register_harness_status_commands(commands);
    send_chat_message::register_commands(commands);
    stop_turn::register_commands(commands);
    conversations::register_commands(commands);
    conversation_files::register_commands(commands);
    sessions::register_commands(commands);
    // The nested namespace has a registrar of its own. Shortening this to
    // `sessions::register_commands` would compile, but run the previous line's registrar twice and
    // this one not at all.
    sessions::integrity::register_commands(commands);
    session_names::register_commands(commands);
    git_sync::register_commands(commands);
    checkpoint::register_commands(commands);
    installs::register_commands(commands);
    runtime::register_install_commands(commands);
    requirements::register_commands(commands);
    // The other `tolvane_model` registrars stand further down, so taking this component out means
    // removing six calls in two places.
    tolvane_model::register_ensure_commands(commands);
    home_changes::register_commands(commands);
    home_watcher::register_commands(commands);
    file_watcher::register_commands(commands);
    filesystem::register_commands(commands);
    file_headers::register_commands(commands);
    zoom::register_commands(commands);
    close_guard::register_commands(commands);
    dialog::register_commands(commands);
    menu::register_commands(commands);
    // No namespace qualifies this call, so the function needs a name that is distinct among those
    // visible from `tolvane`.
    register_window_commands(commands);
    links::register_commands(commands);
    workspace_list::register_commands(commands);
    workspace_open::register_commands(commands);
    references::register_commands(commands);
    drive_offline::register_commands(commands);
    // The `commands` before the last `::` is a namespace inside `attachments`; the argument is
    // this function's parameter. The two do not clash, because a name followed by `::` is not
    // looked up as a variable.
    attachments::commands::register_commands(commands);
    workspace_import::register_commands(commands);
    tolvane_model::register_selection_commands(commands);
    tolvane_model::register_server_commands(commands);
    tolvane_model::register_catalog_commands(commands);
    tolvane_model::register_codex_commands(commands);
    tolvane_model::register_self_hosted_commands(commands);
    activity_capture::register_count_commands(commands);
    activity_capture::register_listing_commands(commands);
    activity_capture::register_view_commands(commands);
    memory::register_commands(commands);
    html_preview::register_commands(commands);
    sealed_html::register_commands(commands);
    resource_cache::register_commands(commands);
    html_comments::register_commands(commands);
    page_comments::register_commands(commands);
    templates::register_commands(commands);
    analytics::register_commands(commands);
    app_updates::register_commands(commands);
    bug_report::register_commands(commands);
    // `run_core` has `Staged` managed before this call, as it has `PendingUpdate` and
    // `InstallLock` for the enclosing `app_updates`.
    app_updates::staged_update::register_commands(commands);
}

}  // namespace tolvane
