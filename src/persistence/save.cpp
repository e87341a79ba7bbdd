// Saving the open windows: the transcript writers of closed chats retired, each folder's project
// state and conversation files, and the current account's window list.
#include "persistence/save.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "accounts/accounts.h"
#include "conversation_files/conversation_files.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "persistence/persistence.h"
#include "platform/window_geometry.h"
#include "transcript/hooks/state.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace persistence {
namespace {

constexpr std::string_view SAVE_LOG_TARGET = "tolvane_desktop_lib::persistence";
// Labels every launch gives again (the first workspace window, the what's-new window): their
// geometry stays for the next window of that label even when no saved window names them.
constexpr std::array<std::string_view, 2> REUSED_LABELS = {"main", "whats-new"};

// The conversations kept Saves ended during this run (`retire_conversations`).
std::mutex RETIRED_CONVERSATIONS_LOCK;
std::set<std::string> RETIRED_CONVERSATIONS;

using WindowsByLabel = std::map<std::string, tolvane::WindowState>;

bool account_switch_running() {
    return accounts::SWITCH.with([](const accounts::Switch& s) { return s.switching; });
}

// What one save takes from the window map, copied in one pass while the map's lock is held.
struct WindowsCopy {
    std::vector<machine::WindowRef> refs;
    std::map<std::string, ProjectState> states;
    std::map<std::string, std::vector<tolvane::Conversation>> conversations;
};

WindowsCopy copy_windows(const WindowsByLabel& windows, const std::string& account) {
    WindowsCopy copy;
    copy.refs = window_refs(windows, account);
    copy.states = project_states_by_folder(windows);
    for (const auto& [folder, state] : copy.states) copy.conversations[folder] = folder_conversations(windows, folder);
    return copy;
}

// A saved session's worktree path as a log line shows it: a path read from a record may hold a
// line break.
std::string shown_worktree(const PersistedSession& session) {
    return logging::outside_value(accounts::log_path(session.worktree_path));
}

// Appends to `lists.ids` the id of each of the window's conversations it lacks, in order, without
// opening it.
void add_conversation_ids(PersistedConversations& lists, const tolvane::Conversations& conversations) {
    std::set<std::string> held(lists.ids.begin(), lists.ids.end());
    for (const auto& conversation : conversations.conversations) {
        if (held.insert(conversation.id).second) lists.ids.push_back(conversation.id);
    }
}

// Adds a further window on the folder to the state its first window made. The conversations it
// holds, its own and those it opened in a session the state already has, are referenced as
// closed ones: the record names every chat an open window holds, so when this window goes (or
// the app is killed) none of their files is pruned.
void merge_further_window(ProjectState& state, const tolvane::WindowState& window) {
    std::map<std::string, std::size_t> held_sessions;
    for (std::size_t i = 0; i < state.sessions.size(); ++i) held_sessions.emplace(state.sessions[i].id, i);
    for (const auto& session : window.sessions) {
        if (const auto found = held_sessions.find(session.id); found != held_sessions.end()) {
            add_conversation_ids(state.sessions[found->second].lists, session.conversations);
        } else {
            held_sessions.emplace(session.id, state.sessions.size());
            state.sessions.push_back(PersistedSession::of(session));
        }
    }
    state.auto_named_sessions = std::max(state.auto_named_sessions, window.auto_named_sessions);
    state.always_allowed.insert(window.always_allowed.begin(), window.always_allowed.end());
    add_conversation_ids(state.lists, window.conversations);
}

// Appends to `lists.ids` each stored id it lacks and that is not retired, in stored order, without
// opening it.
void keep_stored_conversation_ids(PersistedConversations& lists, const PersistedConversations& stored,
                                  const std::set<std::string>& retired) {
    // Mostly the stored ids are the window's in the same order, with its newest after them: then
    // each is held already, which one pass tells without a set of every id.
    auto next = lists.ids.begin();
    bool all_held = true;
    for (const auto& id : stored.ids) {
        while (next != lists.ids.end() && *next != id) ++next;
        if (next == lists.ids.end()) {
            all_held = false;
            break;
        }
        ++next;
    }
    if (all_held) return;
    std::set<std::string> held(lists.ids.begin(), lists.ids.end());
    for (const auto& id : stored.ids) {
        if (!retired.count(id) && held.insert(id).second) lists.ids.push_back(id);
    }
}

// Drops the geometry of the windows closed for good: those no saved window of any account names.
void forget_closed_windows_geometry(const machine::Install& written) {
    std::set<std::string> kept(REUSED_LABELS.begin(), REUSED_LABELS.end());
    for (const machine::WindowRef& ref : written.windows) kept.insert(ref.label);
    if (auto dropped = platform::keep_window_geometry_of(kept); !dropped)
        logging::warn(SAVE_LOG_TARGET, "cannot save the window geometry: " + dropped.error());
}

ProjectState state_of_first_window(const tolvane::WindowState& window) {
    ProjectState state;
    state.last_setup = window.last_setup;
    state.always_allowed = window.always_allowed;
    state.lists = PersistedConversations::of(window.conversations);
    state.sessions = to_persisted_sessions(window.sessions);
    state.active_session_id = window.active_session_id;
    state.auto_named_sessions = window.auto_named_sessions;
    state.referenced_folders = window.referenced_folders;
    return state;
}

SaveReport save_copied_windows(tolvane::AppState& app, const std::string& account) {
    SaveReport report;
    const std::lock_guard<std::mutex> whole_save(SAVE);
    WindowsCopy copy = app.windows.with([&](const WindowsByLabel& windows) { return copy_windows(windows, account); });
    const std::set<std::string> retired = app.retired_sessions.with([](const std::set<std::string>& ids) { return ids; });
    const std::set<std::string> ended = retired_conversations();
    // Found once for every folder: finding it makes the account's folders again. Without it each
    // folder finds it on its own, and logs why it cannot.
    const auto found_root = workspaces::root();
    const std::filesystem::path* root = found_root ? &*found_root : nullptr;
    for (auto& [folder, state] : copy.states) {
        std::optional<std::string> record_failure;
        // Moved, not copied again: the copy is this save's own.
        auto files_failed = conversation_files::save_all(
            folder, std::optional<std::vector<tolvane::Conversation>>(std::move(copy.conversations[folder])),
            [&folder = folder, &state = state, &retired, &ended, &record_failure, root] {
                std::string failure;
                auto kept = save_workspace(folder, std::move(state), retired, ended, &failure, root);
                if (!kept) record_failure = failure;
                return kept;
            },
            root);
        if (record_failure) report.records[folder] = *record_failure;
        if (!files_failed.empty()) report.conversations[folder] = std::move(files_failed);
    }
    auto written = save_window_list(copy.refs, account);
    if (!written) {
        logging::error(SAVE_LOG_TARGET, "Failed to persist the window list: " + written.error());
        report.window_list = written.error();
        return report;
    }
    forget_closed_windows_geometry(*written);
    return report;
}

}  // namespace

std::mutex SAVE;

SaveReport save_every_window() {
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return {};
    try {
        close_left_conversations(*app);
    } catch (const std::exception& e) {
        logging::error(SAVE_LOG_TARGET, std::string("the transcripts of closed chats were not released: ") + e.what());
    }
    if (state_saving_off() || account_switch_running()) return {};
    const std::optional<std::string> account = accounts::current();
    if (!account) return {};
    try {
        return save_copied_windows(*app, *account);
    } catch (const std::exception& e) {
        logging::error(SAVE_LOG_TARGET, std::string("the windows were not saved: ") + e.what());
    }
    return {};
}

void close_left_conversations(tolvane::AppState& app) {
    const std::set<std::string> open_ids = app.windows.with([](const WindowsByLabel& windows) {
        std::set<std::string> ids;
        for (const auto& [label, window] : windows) {
            auto open = window.open_conversation_ids();
            ids.insert(open.begin(), open.end());
        }
        return ids;
    });
    // The window map's lock is released: the transcript state is never taken under it.
    if (tolvane::managed::try_get<transcript::hooks::TranscriptState>()) transcript::hooks::retain(open_ids);
}

std::vector<PersistedSession> to_persisted_sessions(const std::vector<tolvane::Session>& sessions) {
    std::vector<PersistedSession> saved;
    saved.reserve(sessions.size());
    for (const auto& session : sessions) saved.push_back(PersistedSession::of(session));
    return saved;
}

std::map<std::string, ProjectState> project_states_by_folder(const WindowsByLabel& windows) {
    // The map's own order is the labels' byte order.
    std::map<std::string, ProjectState> states;
    for (const auto& [label, window] : windows) {
        if (!window.workspace_folder) continue;
        const std::string folder = window.workspace_folder->string();
        if (auto found = states.find(folder); found != states.end()) {
            merge_further_window(found->second, window);
        } else {
            states.emplace(folder, state_of_first_window(window));
        }
    }
    return states;
}

std::vector<tolvane::Conversation> folder_conversations(const WindowsByLabel& windows, std::string_view folder) {
    std::vector<tolvane::Conversation> found;
    for (const auto& [label, window] : windows) {
        if (!window.workspace_folder || window.workspace_folder->string() != folder) continue;
        const auto& own = window.conversations.conversations;
        found.insert(found.end(), own.begin(), own.end());
        for (const auto& session : window.sessions) {
            const auto& in_session = session.conversations.conversations;
            found.insert(found.end(), in_session.begin(), in_session.end());
        }
    }
    return found;
}

std::vector<machine::WindowRef> window_refs(const WindowsByLabel& windows, const std::string& account) {
    std::vector<machine::WindowRef> refs;
    refs.reserve(windows.size());
    for (const auto& [label, window] : windows) {
        machine::WindowRef ref{.label = label, .folder = std::nullopt, .account = account};
        if (window.workspace_folder) ref.folder = window.workspace_folder->string();
        refs.push_back(std::move(ref));
    }
    return refs;
}

std::optional<std::set<std::string>> save_workspace(std::string_view folder, ProjectState state,
                                                    const std::set<std::string>& retired_session_ids,
                                                    const std::set<std::string>& retired_conversation_ids,
                                                    std::string* failure, const std::filesystem::path* workspaces_root) {
    std::set<std::string> kept;
    const workspaces::Change change = [&](workspaces::WorkspaceFile& record) {
        keep_held_sessions_conversations(state, record.state.sessions, retired_conversation_ids);
        keep_closed_windows_sessions(state, record.state.sessions, retired_session_ids);
        keep_closed_windows_conversations(state, record.state.lists, retired_conversation_ids);
        kept = conversation_ids_of(state);
        record.state = std::move(state);
    };
    const auto updated = workspaces_root ? workspaces::update_in(*workspaces_root, folder, change)
                                         : workspaces::update(folder, change);
    if (!updated) {
        logging::error(SAVE_LOG_TARGET,
                       "Failed to persist the workspace " + logging::outside_value(folder) + ": " + updated.error());
        if (failure) *failure = updated.error();
        return std::nullopt;
    }
    return kept;
}

void keep_closed_windows_sessions(ProjectState& state, const std::vector<PersistedSession>& stored,
                                  const std::set<std::string>& retired_session_ids) {
    std::set<std::string> held;
    for (const auto& session : state.sessions) held.insert(session.id);
    for (const auto& session : stored) {
        if (held.count(session.id) || retired_session_ids.count(session.id)) continue;
        if (!worktree_present(session)) continue;
        held.insert(session.id);
        state.sessions.push_back(session);
    }
}

void keep_held_sessions_conversations(ProjectState& state, const std::vector<PersistedSession>& stored,
                                      const std::set<std::string>& retired_conversation_ids) {
    std::map<std::string, std::size_t> held;
    for (std::size_t i = 0; i < state.sessions.size(); ++i) held.emplace(state.sessions[i].id, i);
    for (const auto& saved : stored) {
        const auto found = held.find(saved.id);
        if (found != held.end())
            keep_stored_conversation_ids(state.sessions[found->second].lists, saved.lists, retired_conversation_ids);
    }
}

void keep_closed_windows_conversations(ProjectState& state, const PersistedConversations& stored,
                                       const std::set<std::string>& retired_conversation_ids) {
    keep_stored_conversation_ids(state.lists, stored, retired_conversation_ids);
}

void retire_conversations(const std::vector<std::string>& ids) {
    const std::lock_guard<std::mutex> held(RETIRED_CONVERSATIONS_LOCK);
    RETIRED_CONVERSATIONS.insert(ids.begin(), ids.end());
}

std::set<std::string> retired_conversations() {
    const std::lock_guard<std::mutex> held(RETIRED_CONVERSATIONS_LOCK);
    return RETIRED_CONVERSATIONS;
}

bool worktree_present(const PersistedSession& session) {
    struct stat found {};
    if (::stat(session.worktree_path.c_str(), &found) == 0) {
        if (S_ISDIR(found.st_mode)) return true;
        logging::warn(SAVE_LOG_TARGET, "dropping session " + logging::outside_value(session.id) +
                                           ": its worktree path is not a folder: " + shown_worktree(session));
        return false;
    }
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
        logging::warn(SAVE_LOG_TARGET, "dropping session " + logging::outside_value(session.id) +
                                           ": its worktree folder is missing: " + shown_worktree(session));
        return false;
    }
    logging::warn(SAVE_LOG_TARGET, "keeping session " + logging::outside_value(session.id) +
                                       ": its worktree folder could not be checked: " + shown_worktree(session) +
                                       ": " + std::strerror(error));
    return true;
}

std::set<std::string> conversation_ids_of(const ProjectState& state) {
    std::set<std::string> ids(state.lists.ids.begin(), state.lists.ids.end());
    for (const auto& session : state.sessions) ids.insert(session.lists.ids.begin(), session.lists.ids.end());
    return ids;
}

void forget_saved_sessions(std::string_view folder, const std::vector<std::string>& session_ids) {
    if (state_saving_off()) return;
    const std::set<std::string> gone(session_ids.begin(), session_ids.end());
    const auto updated = workspaces::update(folder, [&](workspaces::WorkspaceFile& record) {
        auto& sessions = record.state.sessions;
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [&](const PersistedSession& session) { return gone.count(session.id) > 0; }),
                       sessions.end());
    });
    if (!updated)
        logging::error(SAVE_LOG_TARGET, "Failed to forget the deleted sessions of " + logging::outside_value(folder) +
                                            ": " + updated.error());
}

tolvane::Result<machine::Install> save_window_list(const std::vector<machine::WindowRef>& refs,
                                                   const std::string& account) {
    return machine::update([&](machine::Install& install) {
        auto& windows = install.windows;
        windows.erase(std::remove_if(windows.begin(), windows.end(),
                                     [&](const machine::WindowRef& ref) { return ref.account == account; }),
                      windows.end());
        windows.insert(windows.end(), refs.begin(), refs.end());
    });
}

}  // namespace persistence
