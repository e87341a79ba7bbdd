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
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "platform/window_geometry.h"
#include "private_folders/private_folders.h"
#include "project_records/state_version.h"
#include "workspaces/record.h"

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

// The windows on one folder, with their labels, in the labels' byte order.
using FolderWindows = std::vector<std::pair<std::string, tolvane::WindowState>>;

// What the last save of a folder that wrote every file it had to took from its windows, and what
// its record step found: a later save that finds the same windows, the same retired ids, the record
// file still as the store wrote it and the worktrees of the sessions the record carried for closed
// windows still there would rebuild the very record on disk, so it makes none. Guarded by SAVE.
struct SavedFolder {
    FolderWindows windows;
    std::set<std::string> retired_sessions;
    std::set<std::string> ended;
    // The stored sessions the record carried though no window holds them.
    std::vector<project_records::PersistedSession> carried;
    std::uint64_t record_mark = 0;
    // The ids the record names beyond the windows' conversations.
    std::set<std::string> referred;
};

std::map<std::string, SavedFolder>& saved_folders() {
    static std::map<std::string, SavedFolder> folders;
    return folders;
}

// The parts of a window a save reads are the same in both: the records compared as shared first.
bool saves_alike(const tolvane::WindowState& a, const tolvane::WindowState& b) {
    const auto same_sessions = [](const std::vector<tolvane::Session>& x, const std::vector<tolvane::Session>& y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const tolvane::Session& s = x[i];
            const tolvane::Session& t = y[i];
            if (s.id != t.id || s.name != t.name || s.branch != t.branch || s.worktree_path != t.worktree_path ||
                s.fork_point != t.fork_point || s.baseline_pending != t.baseline_pending ||
                !(s.conversations == t.conversations))
                return false;
        }
        return true;
    };
    return a.workspace_folder == b.workspace_folder && a.active_session_id == b.active_session_id &&
           a.auto_named_sessions == b.auto_named_sessions && a.conversations == b.conversations &&
           a.always_allowed == b.always_allowed && a.last_setup == b.last_setup &&
           a.referenced_folders == b.referenced_folders && same_sessions(a.sessions, b.sessions);
}

// One folder of a save: the copies of its windows, or none when they are those of its last save.
struct FolderCopy {
    FolderWindows windows;
    bool as_last_saved = false;
};

// What one save takes from the window map, copied in one pass while the map's lock is held.
struct WindowsCopy {
    std::vector<machine::WindowRef> refs;
    std::map<std::string, FolderCopy> folders;
};

WindowsCopy copy_windows(const WindowsByLabel& windows, const std::string& account) {
    WindowsCopy copy;
    copy.refs = window_refs(windows, account);
    std::map<std::string, std::vector<const WindowsByLabel::value_type*>> by_folder;
    for (const auto& entry : windows) {
        if (entry.second.workspace_folder) by_folder[entry.second.workspace_folder->string()].push_back(&entry);
    }
    const auto& saved = saved_folders();
    for (const auto& [folder, group] : by_folder) {
        FolderCopy& taken = copy.folders[folder];
        const auto last = saved.find(folder);
        taken.as_last_saved = last != saved.end() && last->second.windows.size() == group.size() &&
                              std::equal(group.begin(), group.end(), last->second.windows.begin(),
                                         [](const WindowsByLabel::value_type* now, const auto& then) {
                                             return now->first == then.first && saves_alike(now->second, then.second);
                                         });
        if (taken.as_last_saved) continue;
        // Cheap: a window's records are shared, not copied.
        taken.windows.reserve(group.size());
        for (const auto* entry : group) taken.windows.emplace_back(entry->first, entry->second);
    }
    return copy;
}

// A saved session's worktree path as a log line shows it: a path read from a record may hold a
// line break.
std::string shown_worktree(const project_records::PersistedSession& session) {
    return logging::outside_value(accounts::log_path(session.worktree_path));
}

// Appends to `lists.ids` the id of each of the window's conversations it lacks, in order, without
// opening it.
void add_conversation_ids(project_records::PersistedConversations& lists, const tolvane::Conversations& conversations) {
    std::set<std::string> held(lists.ids.begin(), lists.ids.end());
    for (const auto& conversation : conversations.conversations) {
        if (held.insert(conversation.id).second) lists.ids.push_back(conversation.id);
    }
}

// Adds a further window on the folder to the state its first window made. The conversations it
// holds, its own and those it opened in a session the state already has, are referenced as
// closed ones: the record names every chat an open window holds, so when this window goes (or
// the app is killed) none of their files is pruned.
void merge_further_window(project_records::ProjectState& state, const tolvane::WindowState& window) {
    std::map<std::string, std::size_t> held_sessions;
    for (std::size_t i = 0; i < state.sessions.size(); ++i) held_sessions.emplace(state.sessions[i].id, i);
    for (const auto& session : window.sessions) {
        if (const auto found = held_sessions.find(session.id); found != held_sessions.end()) {
            add_conversation_ids(state.sessions[found->second].lists, session.conversations);
        } else {
            held_sessions.emplace(session.id, state.sessions.size());
            state.sessions.push_back(project_records::PersistedSession::of(session));
        }
    }
    state.auto_named_sessions = std::max(state.auto_named_sessions, window.auto_named_sessions);
    state.always_allowed.insert(window.always_allowed.begin(), window.always_allowed.end());
    add_conversation_ids(state.lists, window.conversations);
}

// Appends to `lists.ids` each stored id it lacks and that is not retired, in stored order, without
// opening it.
void keep_stored_conversation_ids(project_records::PersistedConversations& lists, const project_records::PersistedConversations& stored,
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

project_records::ProjectState state_of_first_window(const tolvane::WindowState& window);

// The project state of one folder's windows (taken in ascending byte order of their labels). The
// first window makes the state: its last setups, grant keys, conversation lists
// (`PersistedConversations::of`), sessions, active session, session count and referenced folders.
// Each further window adds its sessions whose ids the state lacks (in order), its grant keys, the
// larger session count, the ids of its own conversations that `ids` lacks, and to each session the
// state already holds the ids of the conversations the window holds in it that the session lacks
// (appended, not opened: every chat an open window holds is in the record, as a closed
// conversation where another window's lists stand); everything else stays the first window's.
project_records::ProjectState state_of_folder(const FolderWindows& windows) {
    project_records::ProjectState state = state_of_first_window(windows.front().second);
    for (std::size_t i = 1; i < windows.size(); ++i) merge_further_window(state, windows[i].second);
    return state;
}

// The records of one folder's windows, list by list.
conversation_files::RecordLists lists_of_folder(const FolderWindows& windows) {
    conversation_files::RecordLists lists;
    for (const auto& [label, window] : windows) {
        lists.push_back(window.conversations.conversations);
        for (const auto& session : window.sessions) lists.push_back(session.conversations.conversations);
    }
    return lists;
}

// What `save_workspace` found and wrote besides the ids it answers.
struct RecordSaved {
    std::set<std::string> referred;
    std::vector<project_records::PersistedSession> carried;
    std::uint64_t mark = 0;
};

// `save_workspace`'s update. `all_ids`: `referred` holds every conversation id of the written
// state; else only those the windows' lists did not give (what was carried from the stored
// record), which is all a prune needs beside the lists.
std::optional<RecordSaved> write_record(std::string_view folder, project_records::ProjectState state,
                                        const std::set<std::string>& retired_session_ids,
                                        const std::set<std::string>& retired_conversation_ids, std::string* failure,
                                        const std::filesystem::path* workspaces_root, bool all_ids);

// Whether every carried session's worktree is still there (`worktree_present`, which logs as a
// rebuilt record's check would).
bool carried_still_present(const std::vector<project_records::PersistedSession>& carried) {
    for (const auto& session : carried) {
        if (!worktree_present(session)) return false;
    }
    return true;
}

project_records::ProjectState state_of_first_window(const tolvane::WindowState& window) {
    project_records::ProjectState state;
    state.last_setup = window.last_setup;
    state.always_allowed = window.always_allowed;
    state.lists = project_records::PersistedConversations::of(window.conversations);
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
    const auto found_root = private_folders::root();
    const std::filesystem::path* root = found_root ? &*found_root : nullptr;
    auto& saved = saved_folders();
    // A folder no window shows is not written; what its last save took is of no more use.
    std::erase_if(saved, [&](const auto& entry) { return !copy.folders.count(entry.first); });
    for (auto& [folder_key, taken] : copy.folders) {
        // A name of its own: a lambda below uses it, and clang before 16 can't capture a binding.
        const auto& folder = folder_key;
        const auto last = saved.find(folder);
        const FolderWindows& windows = taken.as_last_saved ? last->second.windows : taken.windows;
        // The record the windows would make is the one on disk: nothing of it is rebuilt.
        const bool record_as_saved = taken.as_last_saved && root && last->second.retired_sessions == retired &&
                                     last->second.ended == ended &&
                                     workspaces::still_written(*root, folder, last->second.record_mark) &&
                                     carried_still_present(last->second.carried);
        std::optional<std::string> record_failure;
        std::optional<RecordSaved> record;
        const auto files_failed = conversation_files::save_lists(
            folder, lists_of_folder(windows),
            [&]() -> std::optional<std::set<std::string>> {
                if (record_as_saved) {
                    record = RecordSaved{last->second.referred, last->second.carried, last->second.record_mark};
                    return record->referred;
                }
                std::string failure;
                record = write_record(folder, state_of_folder(windows), retired, ended, &failure, root, false);
                if (!record) {
                    record_failure = failure;
                    return std::nullopt;
                }
                return record->referred;
            },
            root);
        if (record_failure) report.records[folder] = *record_failure;
        if (!files_failed.empty()) report.conversations[folder] = files_failed;
        if (!record || !files_failed.empty() || !root || record->mark == 0) {
            // The next save rebuilds and writes all of it again.
            saved.erase(folder);
            continue;
        }
        SavedFolder made{taken.as_last_saved ? std::move(last->second.windows) : std::move(taken.windows), retired,
                         ended, std::move(record->carried), record->mark, std::move(record->referred)};
        saved.insert_or_assign(folder, std::move(made));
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

std::optional<RecordSaved> write_record(std::string_view folder, project_records::ProjectState state,
                                        const std::set<std::string>& retired_session_ids,
                                        const std::set<std::string>& retired_conversation_ids, std::string* failure,
                                        const std::filesystem::path* workspaces_root, bool all_ids) {
    RecordSaved saved;
    const workspaces::Change change = [&](workspaces::WorkspaceFile& record) {
        // What the windows gave: what the steps below add after it came from the stored record.
        const std::size_t own_ids = state.lists.ids.size();
        std::vector<std::size_t> session_ids;
        for (const auto& session : state.sessions) session_ids.push_back(session.lists.ids.size());
        keep_held_sessions_conversations(state, record.state.sessions, retired_conversation_ids);
        keep_closed_windows_sessions(state, record.state.sessions, retired_session_ids);
        keep_closed_windows_conversations(state, record.state.lists, retired_conversation_ids);
        saved.carried.assign(state.sessions.begin() + static_cast<std::ptrdiff_t>(session_ids.size()),
                             state.sessions.end());
        if (all_ids) {
            saved.referred = conversation_ids_of(state);
        } else {
            saved.referred.insert(state.lists.ids.begin() + static_cast<std::ptrdiff_t>(own_ids), state.lists.ids.end());
            for (std::size_t i = 0; i < state.sessions.size(); ++i) {
                const auto& ids = state.sessions[i].lists.ids;
                const std::size_t given = i < session_ids.size() ? session_ids[i] : 0;
                saved.referred.insert(ids.begin() + static_cast<std::ptrdiff_t>(given), ids.end());
            }
        }
        record.state = std::move(state);
    };
    tolvane::Status updated;
    if (workspaces_root) {
        updated = workspaces::update_in(*workspaces_root, folder, change, saved.mark);
    } else {
        updated = workspaces::update(folder, change);
    }
    if (!updated) {
        logging::error(SAVE_LOG_TARGET,
                       "Failed to persist the workspace " + logging::outside_value(folder) + ": " + updated.error());
        if (failure) *failure = updated.error();
        return std::nullopt;
    }
    return saved;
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
    if (project_records::state_saving_off() || account_switch_running()) return {};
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
    if (tolvane::managed::try_get<open_transcripts::TranscriptState>()) open_transcripts::retain(open_ids);
}

std::vector<project_records::PersistedSession> to_persisted_sessions(const std::vector<tolvane::Session>& sessions) {
    std::vector<project_records::PersistedSession> saved;
    saved.reserve(sessions.size());
    for (const auto& session : sessions) saved.push_back(project_records::PersistedSession::of(session));
    return saved;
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

std::optional<std::set<std::string>> save_workspace(std::string_view folder, project_records::ProjectState state,
                                                    const std::set<std::string>& retired_session_ids,
                                                    const std::set<std::string>& retired_conversation_ids,
                                                    std::string* failure, const std::filesystem::path* workspaces_root) {
    auto saved = write_record(folder, std::move(state), retired_session_ids, retired_conversation_ids, failure,
                              workspaces_root, true);
    if (!saved) return std::nullopt;
    return std::move(saved->referred);
}

void keep_closed_windows_sessions(project_records::ProjectState& state, const std::vector<project_records::PersistedSession>& stored,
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

void keep_held_sessions_conversations(project_records::ProjectState& state, const std::vector<project_records::PersistedSession>& stored,
                                      const std::set<std::string>& retired_conversation_ids) {
    std::map<std::string, std::size_t> held;
    for (std::size_t i = 0; i < state.sessions.size(); ++i) held.emplace(state.sessions[i].id, i);
    for (const auto& saved : stored) {
        const auto found = held.find(saved.id);
        if (found != held.end())
            keep_stored_conversation_ids(state.sessions[found->second].lists, saved.lists, retired_conversation_ids);
    }
}

void keep_closed_windows_conversations(project_records::ProjectState& state, const project_records::PersistedConversations& stored,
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

bool worktree_present(const project_records::PersistedSession& session) {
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

std::set<std::string> conversation_ids_of(const project_records::ProjectState& state) {
    std::set<std::string> ids(state.lists.ids.begin(), state.lists.ids.end());
    for (const auto& session : state.sessions) ids.insert(session.lists.ids.begin(), session.lists.ids.end());
    return ids;
}

void forget_saved_sessions(std::string_view folder, const std::vector<std::string>& session_ids) {
    if (project_records::state_saving_off()) return;
    const std::set<std::string> gone(session_ids.begin(), session_ids.end());
    const auto updated = workspaces::update(folder, [&](workspaces::WorkspaceFile& record) {
        auto& sessions = record.state.sessions;
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [&](const project_records::PersistedSession& session) { return gone.count(session.id) > 0; }),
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
