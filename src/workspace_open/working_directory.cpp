// Moving a window onto a folder in place, and deleting what the sessions it leaves behind held.
#include "workspace_open/working_directory.h"

#include <system_error>
#include <utility>

#include "boot_trace/boot_trace.h"
#include "conversation_files/conversation_files.h"
#include "conversations/last_turn.h"
#include "home_writability/scan.h"
#include "lib/app_state.h"
#include "lib/error_origin.h"
#include "logging/logging.h"
#include "persistence/load.h"
#include "persistence/persistence.h"
#include "persistence/save.h"
#include "platform/folders.h"
#include "platform/windows.h"
#include "private_folders/private_folders.h"
#include "sessions/refs.h"
#include "tasks/tasks.h"
#include "tolvane_git/runner.h"
#include "workspace_list/workspace_list.h"
#include "workspace_open/workspace_open.h"
#include "workspace_restore/accept.h"
#include "workspace_windows/workspace_windows.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace workspace_open {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view WORKING_DIRECTORY_TARGET = "tolvane_desktop_lib::workspace_open";
// Written out: the pass loop below is a function of its own, and the UI reads this origin.
constexpr std::string_view WORKING_DIRECTORY_ORIGIN = "workspace_open::set_working_directory";

using WorkingDirectoryLocked = tasks::Guarded<std::map<std::string, tolvane::WindowState>>::Locked;

std::optional<std::string> working_directory_home(const tolvane::WindowState& window) {
    if (!window.workspace_folder) return std::nullopt;
    return window.workspace_folder->string();
}

// Where the passes over the window map ended.
struct WorkingDirectorySettled {
    // Set when the command answers now and nothing changes.
    std::optional<tolvane::Status> answer{};
    // Otherwise the map, still locked, and what the final move needs.
    std::optional<WorkingDirectoryLocked> windows{};
    std::set<std::string> held_elsewhere{};
    std::optional<std::string> previous{};
    // Set when the window changes folder.
    std::optional<FolderState> folder{};
};

// The folder's saved state and sessions, read with the map unlocked.
FolderState working_directory_load(const std::string& path) {
    std::optional<project_records::ProjectState> saved;
    if (auto record = workspaces::load(path)) saved = std::move(record->state);
    const project_records::ConversationLoader load = [path](const std::string& id) {
        return conversation_files::load(path, id);
    };
    const project_records::LastTurnLookup last_turn = [path](const std::string& id) {
        return conversations::last_seq(fs::path(path), id);
    };
    return FolderState::load(std::move(saved), load, last_turn);
}

// The passes of the command over the window map. The lock is dropped for every file read, so each
// pass finds the window again and checks everything again; the last pass keeps the lock.
WorkingDirectorySettled working_directory_passes(tolvane::AppState& app, const std::string& label, std::string& path,
                                                 std::optional<FolderProbe> probe) {
    std::optional<FolderState> loaded;
    bool warned = false;
    for (;;) {
        // 1. The map, the sessions other windows hold, and the window (made when it has no entry).
        WorkingDirectoryLocked windows = app.windows.lock();
        std::set<std::string> held = sessions_held_elsewhere(*windows, label);
        tolvane::WindowState& window = (*windows)[label];
        const std::optional<std::string> home = working_directory_home(window);

        // 2. A window working in a session keeps its folder, whatever the path.
        if (window.active_session_id) return {.answer = tolvane::Status{}};

        if (probe) {
            // 3. The probed path must be a folder, or the window's own missing folder.
            if (auto accepted = workspace_restore::accept_working_dir(home, path, probe->exists, probe->is_directory);
                !accepted) {
                std::string refusal = std::move(accepted).error();
                return {.answer = tolvane::fail(error_origin::tag(WORKING_DIRECTORY_ORIGIN, std::move(refusal)))};
            }
            if (!probe->is_directory && !warned) {
                warned = true;
                logging::warn(WORKING_DIRECTORY_TARGET,
                              "opening a workspace whose folder is missing: " + logging::outside_value(path));
            }
        } else if (home != path) {
            // 4. The window moved away from the path since the first look: check the path after all.
            {
                WorkingDirectoryLocked released = std::move(windows);
            }
            probe = probe_folder(path);
            continue;
        }

        // 5. The window already shows the path.
        if (home == path) return {.windows = std::move(windows), .held_elsewhere = std::move(held), .previous = home};

        // 6. The folder changes, with its state read in an earlier pass.
        if (loaded)
            return {.windows = std::move(windows),
                    .held_elsewhere = std::move(held),
                    .previous = home,
                    .folder = std::move(loaded)};

        // 7. Read the folder's state with the map unlocked, then look again.
        {
            WorkingDirectoryLocked released = std::move(windows);
        }
        loaded = working_directory_load(path);
    }
}

// The sessions' files may be deleted only where this app made them: a worktree in a session folder
// of the app's data (checked as spelled and as resolved, so a link cannot lead git elsewhere) and
// a session branch. A damaged or edited record can name anything.
bool working_directory_is_own_session(const RetiredSession& session) {
    if (!session.branch.starts_with("session/")) return false;
    const fs::path worktree(session.worktree_path);
    if (!worktree.is_absolute() || !private_folders::is_session_path(worktree)) return false;
    const std::string data = platform::app_data_dir().string();
    if (!private_folders::inside(data, session.worktree_path)) return false;
    return private_folders::inside(workspaces::opened_as(data), workspaces::opened_as(session.worktree_path)).has_value();
}

}  // namespace

FolderProbe probe_folder(std::string& path) {
    if (!usable_folder_text(path)) return {};
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);
    if (ec || !fs::exists(status)) return {};
    if (!fs::is_directory(status)) return {.exists = true, .is_directory = false};
    path = workspaces::opened_as(path);
    return {.exists = true, .is_directory = true};
}

std::set<std::string> sessions_held_elsewhere(const std::map<std::string, tolvane::WindowState>& windows,
                                              const std::string& label) {
    std::set<std::string> held;
    for (const auto& [other, window] : windows) {
        if (other == label) continue;
        for (const tolvane::Session& session : window.sessions) held.insert(session.id);
    }
    return held;
}

FolderState FolderState::load(std::optional<project_records::ProjectState> saved,
                              const project_records::ConversationLoader& load,
                              const project_records::LastTurnLookup& last_turn) {
    FolderState folder;
    if (saved) folder.state = std::move(*saved);
    folder.sessions = persistence::sessions_from_persisted(folder.state.sessions, SESSION_LIMIT, load, last_turn);
    return folder;
}

std::vector<RetiredSession> change_folder(tolvane::WindowState& window, FolderState folder,
                                          const std::set<std::string>& held_elsewhere,
                                          const std::set<std::string>& retired) {
    // 1. What no other window holds is retired, in the window's order.
    std::vector<RetiredSession> leaving;
    for (const tolvane::Session& session : window.sessions)
        if (!held_elsewhere.contains(session.id))
            leaving.push_back({.id = session.id, .worktree_path = session.worktree_path, .branch = session.branch});

    // 2. A retired session never comes back.
    std::erase_if(folder.sessions, [&](const tolvane::Session& session) { return retired.contains(session.id); });

    // 3. One fresh conversation.
    window.conversations = tolvane::Conversations{};
    window.conversations.add(tolvane::Conversation::create());

    // 4. The saved active session, when it came back.
    window.active_session_id.reset();
    if (const auto& active = folder.state.active_session_id) {
        for (const tolvane::Session& session : folder.sessions)
            if (session.id == *active) window.active_session_id = *active;
    }

    // 5. The folder's sessions, referenced folders, session count and grants; 6. the rest of its
    // state (setups, conversations) is dropped with `folder`.
    window.sessions = std::move(folder.sessions);
    window.referenced_folders = std::move(folder.state.referenced_folders);
    window.auto_named_sessions = folder.state.auto_named_sessions;
    window.always_allowed = std::move(folder.state.always_allowed);

    // 7.
    return leaving;
}

void remove_retired_sessions(const std::string& previous, const std::vector<RetiredSession>& retired) {
    auto gitdir = private_folders::gitdir(previous);
    if (!gitdir) return;
    std::error_code ec;
    if (!fs::exists(*gitdir / "HEAD", ec)) return;
    // Run in the repository itself: the previous folder is often gone (the window was pointed at
    // its new location), and none of these commands needs a work tree.
    const tolvane_git::ProjectGit git{.gitdir = *gitdir, .worktree = fs::path(previous)};
    for (const RetiredSession& session : retired) {
        if (!working_directory_is_own_session(session)) {
            logging::warn(WORKING_DIRECTORY_TARGET, "workspace: left session " + logging::outside_value(session.id) +
                                                        " in place: " + logging::outside_value(session.worktree_path) +
                                                        " is not a session folder of this app");
            continue;
        }
        (void)git.run_in_gitdir({"worktree", "remove", "--force", "--", session.worktree_path});
        (void)git.run_in_gitdir({"branch", "-D", "--", session.branch});
        // A branch still there is checked out in another worktree (git refuses to delete it): a
        // damaged record named a session still in use, whose checkpoints and last save must stay.
        if (git.run_in_gitdir({"show-ref", "--verify", "--quiet", "refs/heads/" + session.branch}).ok()) continue;
        for (const std::string& ref : sessions::session_ref_names(session.branch))
            (void)git.run_in_gitdir({"update-ref", "-d", "--", ref});
    }
    (void)git.run_in_gitdir({"worktree", "prune"});
}

tolvane::Status set_working_directory(tolvane::AppState& app, const std::string& label, std::string path) {
    // 1.
    const auto trace = boot_trace::first_call("set_working_directory", label);

    // 2. The first look.
    const std::optional<std::string> first_look = workspaces::folder_of(app.windows, label);

    // 3. The window's own folder needs no check.
    std::optional<FolderProbe> probe;
    if (first_look != path) probe = probe_folder(path);

    // 4.
    WorkingDirectorySettled settled = working_directory_passes(app, label, path, probe);
    if (settled.answer) return std::move(*settled.answer);
    WorkingDirectoryLocked& windows = *settled.windows;
    tolvane::WindowState& window = (*windows)[label];

    // 5.
    window.workspace_folder = fs::path(path);
    window.working_folder = fs::path(path);

    // 6. Ids of retired sessions enter the set before anyone else can see the window without them.
    std::vector<RetiredSession> retired;
    if (settled.folder) {
        home_writability::scan::mark_stale(fs::path(path));
        auto retired_ids = app.retired_sessions.lock();
        retired = change_folder(window, std::move(*settled.folder), settled.held_elsewhere, *retired_ids);
        for (const RetiredSession& session : retired) retired_ids->insert(session.id);
    } else if (window.conversations.open.empty()) {
        // 7.
        window.conversations.add(tolvane::Conversation::create());
    }

    // 8.
    tasks::post_main([label, title = tolvane::window_title(fs::path(path))] { (void)platform::set_title(label, title); });

    // 9.
    std::vector<std::string> ids;
    for (const RetiredSession& session : retired) ids.push_back(session.id);
    const bool planned = settled.previous && !retired.empty();

    // 10.
    settled.windows.reset();

    // 11.
    std::error_code ec;
    const bool cleanup = planned && fs::is_directory(fs::path(path), ec);

    // 12. Nothing will be deleted: the sessions are not gone for good.
    if (!cleanup && !ids.empty()) {
        auto retired_ids = app.retired_sessions.lock();
        for (const std::string& id : ids) retired_ids->erase(id);
    }

    // 13.
    persistence::save_windows();

    // 14.
    if (first_look != path) workspace_list::record_workspace_opened(fs::path(path));

    // 15.
    if (cleanup) {
        persistence::forget_saved_sessions(*settled.previous, ids);
        remove_retired_sessions(*settled.previous, retired);
    }

    // 16.
    return {};
}

}  // namespace workspace_open
