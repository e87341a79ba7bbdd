// Loading saved windows: records from the window refs, the folders' records and the recent
// workspaces, their build order, and the live window state built from a record.
#include "persistence/load.h"

#include <algorithm>
#include <set>
#include <utility>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "persistence/save.h"
#include "workspaces/record.h"

namespace persistence {
namespace {

// Rebuilds windows in two stages. Saved refs or recent folders first become persisted records,
// read from the workspace files with retired sessions taken out. Each record then becomes live
// state, with conversations filled in through lookups the caller supplies and sessions without a
// worktree left out. Between the stages the list can be put in build order, which gives the front
// window the main label.
constexpr const char* MAIN_WINDOW_LABEL = "main";
constexpr std::string_view LOAD_LOG_TARGET = "tolvane_desktop_lib::persistence";

std::set<std::string> retired_sessions_of(tolvane::AppState& app) {
    // Returns a copy, so the lock is held only while copying and the caller can search the set
    // without it.
    return app.retired_sessions.with([](const std::set<std::string>& retired) { return retired; });
}

}  // namespace

std::vector<project_records::PersistedWindow> load_windows(tolvane::AppState& app) {
    const std::optional<std::string> account = accounts::current();
    if (!account) return {};
    const machine::Install install = machine::get();
    std::vector<project_records::PersistedWindow> windows;
    std::set<std::string> labels, folders;
    std::size_t repeated = 0;
    for (const machine::WindowRef& ref : install.windows) {
        // `account` holds a value by now, so a ref without an account compares unequal and is
        // skipped as well.
        if (ref.account != account) continue;
        // Both sets are tested before either is filled, so a skipped ref reserves neither its
        // label nor its folder. With (a, /x), (b, /x), (b, /y) the second is skipped for its
        // folder, and the third still comes back because label b was never kept. Refs without a
        // folder are compared by label alone.
        if (labels.count(ref.label) || (ref.folder && folders.count(*ref.folder))) {
            ++repeated;
            continue;
        }
        labels.insert(ref.label);
        if (ref.folder) folders.insert(*ref.folder);
        windows.push_back(persisted_window_for(app, ref.label, ref.folder));
    }
    if (repeated > 0)
        logging::warn(LOAD_LOG_TARGET, "the saved window list repeats a folder or a label " + std::to_string(repeated) +
                                           " time(s); one window comes back for each");
    return windows;
}

project_records::PersistedWindow persisted_window_for(tolvane::AppState& app, const std::string& label,
                                     const std::optional<std::string>& folder) {
    if (!folder) return project_records::PersistedWindow::create(label, std::nullopt);
    std::optional<workspaces::WorkspaceFile> record = workspaces::load(*folder);
    if (!record) return project_records::PersistedWindow::create(label, folder);
    // The store's lock is released: the retired set is copied under its own lock alone.
    const std::set<std::string> retired = retired_sessions_of(app);
    project_records::PersistedWindow window = project_records::PersistedWindow::create(label, folder);
    // Only the state comes from the record; the label and the folder stay those of the arguments.
    window.state = std::move(record->state);
    std::erase_if(window.state.sessions,
                  [&](const project_records::PersistedSession& session) { return retired.count(session.id) > 0; });
    return window;
}

std::vector<project_records::PersistedWindow> recent_workspace_windows(tolvane::AppState& app,
                                                      const std::vector<tolvane::RecentProject>& recent) {
    std::vector<project_records::PersistedWindow> windows;
    windows.reserve(recent.size());
    for (const auto& project : recent) {
        // The shared label does not tell these records apart, and a path listed twice gives two
        // records. If the list goes through `plan_window_restore`, its stable sort keeps this
        // order.
        windows.push_back(persisted_window_for(app, MAIN_WINDOW_LABEL, project.path.string()));
    }
    return windows;
}

std::vector<project_records::PersistedWindow> plan_window_restore(std::vector<project_records::PersistedWindow> windows) {
    // `front()` below needs at least one element.
    if (windows.empty()) return windows;
    std::stable_sort(windows.begin(), windows.end(), [](const project_records::PersistedWindow& a, const project_records::PersistedWindow& b) {
        // The flag is compared before the text so that "main" also leads labels with lower bytes:
        // "b", "main", "a" becomes "main", "a", "b".
        const bool a_other = a.label != MAIN_WINDOW_LABEL;
        const bool b_other = b.label != MAIN_WINDOW_LABEL;
        if (a_other != b_other) return !a_other;
        return a.label < b.label;
    });
    // Has to follow the sort. Without a saved "main" the lowest label gives way to it: "w2", "w1"
    // sorts to "w1", "w2" and ends as "main", "w2".
    windows.front().label = MAIN_WINDOW_LABEL;
    return windows;
}

tolvane::WindowState window_state_from_persisted(const project_records::PersistedWindow& window, const project_records::ConversationLoader& load,
                                                 const project_records::LastTurnLookup& last_turn) {
    const project_records::ProjectState& saved = window.state;
    tolvane::WindowState state;
    // 1. The window's own conversations; an empty list stays empty.
    state.conversations = saved.lists.hydrate(load, last_turn);
    // 2. The sessions whose worktrees are there.
    state.sessions = sessions_from_persisted(saved.sessions, project_records::RESTORE_LIMIT, load, last_turn);
    // 3. The active session only when it came back.
    if (saved.active_session_id && state.session(*saved.active_session_id)) {
        // The test above looks the id up in `state`, so the sessions have to be restored before
        // this step.
        state.active_session_id = saved.active_session_id;
    }
    // 4. The rest as saved.
    if (window.folder) {
        state.workspace_folder = std::filesystem::path(*window.folder);
        state.working_folder = state.workspace_folder;
    }
    state.last_setup = saved.last_setup;
    state.always_allowed = saved.always_allowed;
    state.auto_named_sessions = saved.auto_named_sessions;
    state.referenced_folders = saved.referenced_folders;
    state.generation = 0;
    return state;
}

std::vector<tolvane::Session> sessions_from_persisted(const std::vector<project_records::PersistedSession>& saved, std::size_t limit,
                                                      const project_records::ConversationLoader& load,
                                                      const project_records::LastTurnLookup& last_turn) {
    std::vector<tolvane::Session> sessions;
    for (const project_records::PersistedSession& session : saved) {
        // The limit counts sessions restored, not sessions examined. With a limit of 2 and saved A
        // (worktree gone), B, C, D, the loop skips A, returns B and C and never looks at D.
        if (sessions.size() >= limit) break;
        if (!worktree_present(session)) continue;
        tolvane::Session live;
        live.id = session.id;
        live.name = session.name;
        live.branch = session.branch;
        live.worktree_path = session.worktree_path;
        // Runs after the worktree test, so no conversations are loaded for a session that is
        // dropped.
        live.conversations = session.lists.hydrate(load, last_turn);
        // A session whose records are all closed would show no tab at all.
        if (live.conversations.open.empty()) live.conversations.add(tolvane::Conversation::create());
        live.fork_point = session.fork_point;
        live.baseline_pending = session.baseline_pending;
        sessions.push_back(std::move(live));
    }
    return sessions;
}

}  // namespace persistence
