// The restore plan: probe the saved windows' folders under one deadline, decide each window by
// the planning table, fall back to the most recent workspace, and write the "[boot] window
// restore" lines.
#include "workspace_restore/restore_plan.h"

#include <sys/stat.h>

#include <utility>

#include "accounts/accounts.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "references/references.h"
#include "tasks/probe_each.h"

namespace workspace_restore {
namespace {

constexpr std::string_view RESTORE_PLAN_TARGET = "tolvane_desktop_lib::workspace_restore";

std::string restore_plan_folder_text(const std::optional<std::string>& folder) {
    return folder ? logging::outside_value(*folder) : std::string("none");
}

std::string restore_plan_state_text(const std::optional<FolderState>& state) {
    return state ? std::string(folder_state_text(*state)) : std::string("no-folder");
}

std::string restore_plan_window_line(const std::string& label, const std::optional<std::string>& folder,
                                     const std::optional<FolderState>& state, bool built) {
    return "[boot] window restore: label=" + logging::outside_value(label) +
           " folder=" + restore_plan_folder_text(folder) + " state=" + restore_plan_state_text(state) +
           " built=" + (built ? "yes" : "no");
}

// A path that is not a directory now may still be one once its cloud provider or volume is up.
FolderState restore_plan_state_of(const std::string& folder, bool is_directory) {
    if (is_directory) return FolderState::Ready;
    return references::detect_cloud_kind(folder) ? FolderState::AwaitingMount : FolderState::Missing;
}

// Appends every list of `more` to the end of the same list of `plan`.
void restore_plan_append(RestorePlan& plan, RestorePlan more) {
    for (auto& window : more.windows) plan.windows.push_back(std::move(window));
    for (auto& folder : more.awaiting_mount) plan.awaiting_mount.push_back(std::move(folder));
    for (auto& folder : more.dropped) plan.dropped.push_back(std::move(folder));
    for (auto& decision : more.decisions) plan.decisions.push_back(std::move(decision));
}

}  // namespace

std::string_view folder_state_text(FolderState state) {
    switch (state) {
        case FolderState::Ready: return "ready";
        case FolderState::AwaitingMount: return "awaiting-mount";
        case FolderState::Missing: return "missing";
    }
    return "missing";
}

bool is_existing_directory(const std::string& path) {
    // A saved text with a NUL would name a shorter path to the system: never the folder it names.
    if (path.find('\0') != std::string::npos) return false;
    // A relative text (a damaged list) would be looked up from wherever the app runs: "." is always
    // a folder there, and not one anybody saved.
    if (!path.starts_with('/')) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FolderStates probe_all(const std::vector<std::string>& folders, const DirectoryProbe& is_directory) {
    const std::map<std::string, bool> answers = tasks::probe_each(folders, is_directory, FOLDER_PROBE_DEADLINE);
    FolderStates states;
    for (const auto& [folder, directory] : answers) states.emplace(folder, restore_plan_state_of(folder, directory));
    // Input order, so the warnings read as the windows were saved; a repeated folder is already in.
    for (const std::string& folder : folders) {
        if (states.count(folder)) continue;
        logging::warn(RESTORE_PLAN_TARGET, "workspace folder probe timed out; restoring its window anyway: " +
                                               logging::outside_value(folder));
        states.emplace(folder, FolderState::AwaitingMount);
    }
    return states;
}

bool has_saved_content(const project_records::PersistedWindow& window) {
    const project_records::ProjectState& state = window.state;
    const project_records::PersistedConversations& lists = state.lists;
    return !lists.ids.empty() || !lists.conversations.conversations.empty() || !lists.tabs.empty() ||
           !lists.past_conversation_ids.empty() || !state.sessions.empty() || !state.referenced_folders.empty() || window.session_id.has_value();
}

RestorePlan plan_with_states(std::vector<project_records::PersistedWindow> saved, const FolderStates& states) {
    RestorePlan plan;
    for (auto& window : saved) {
        WindowDecision decision{window.label, window.folder, false, std::nullopt};
        if (window.folder) {
            const auto found = states.find(*window.folder);
            const FolderState state = found == states.end() ? FolderState::AwaitingMount : found->second;
            decision.state = state;
            switch (state) {
                case FolderState::Ready: decision.restore = true; break;
                case FolderState::AwaitingMount:
                    decision.restore = true;
                    plan.awaiting_mount.push_back(*window.folder);
                    break;
                case FolderState::Missing:
                    decision.restore = has_saved_content(window);
                    if (!decision.restore) plan.dropped.push_back(*window.folder);
                    break;
            }
        }
        if (decision.restore) plan.windows.push_back(std::move(window));
        plan.decisions.push_back(std::move(decision));
    }
    return plan;
}

RestorePlan plan_restore_probed(std::vector<project_records::PersistedWindow> saved) {
    std::vector<std::string> folders;
    for (const auto& window : saved)
        if (window.folder) folders.push_back(*window.folder);
    const FolderStates states = probe_all(folders);
    return plan_with_states(std::move(saved), states);
}

void log_summary(const RestorePlan& plan) {
    std::size_t awaiting = 0;
    std::size_t missing = 0;
    for (const auto& decision : plan.decisions) {
        if (decision.state == FolderState::AwaitingMount) ++awaiting;
        if (decision.state == FolderState::Missing) ++missing;
    }
    logging::info(RESTORE_PLAN_TARGET, "[boot] window restore: persisted=" + std::to_string(plan.decisions.size()) +
                                           " restorable=" + std::to_string(plan.windows.size()) +
                                           " awaiting_mount=" + std::to_string(awaiting) +
                                           " missing=" + std::to_string(missing) +
                                           " dropped=" + std::to_string(plan.dropped.size()));
    for (const auto& decision : plan.decisions)
        if (!decision.restore)
            logging::info(RESTORE_PLAN_TARGET,
                          restore_plan_window_line(decision.label, decision.folder, decision.state, false));
}

RestorePlan with_last_workspace(RestorePlan plan, const CandidateProvider& provider, const Planner& planner) {
    // 1-3. Only a plan that builds nothing, for a current account with recent workspaces.
    if (!plan.windows.empty() || !accounts::current()) return plan;
    std::vector<project_records::PersistedWindow> candidates = provider();
    if (candidates.empty()) return plan;
    // 4. Say why a window the user did not leave open appears.
    logging::info(RESTORE_PLAN_TARGET,
                  "[boot] window restore: no saved window restores; opening the most recent workspace");
    // 5. One probe for all candidates; the first not missing, else the first.
    const RestorePlan all = planner(candidates);
    std::size_t chosen = 0;
    std::optional<FolderState> state;
    for (std::size_t i = 0; i < candidates.size() && i < all.decisions.size(); ++i) {
        const auto& decided = all.decisions[i].state;
        if (decided && *decided != FolderState::Missing) {
            chosen = i;
            state = decided;
            break;
        }
    }
    if (!state) state = FolderState::Missing;  // every candidate missing, or absent states
    // 6. The chosen one alone, with that state, by the same table; no second probe.
    FolderStates states;
    if (candidates[chosen].folder) states.emplace(*candidates[chosen].folder, *state);
    std::vector<project_records::PersistedWindow> alone;
    alone.push_back(std::move(candidates[chosen]));
    restore_plan_append(plan, plan_with_states(std::move(alone), states));
    return plan;
}

FolderStates probed_states(const RestorePlan& plan) {
    FolderStates states;
    for (const auto& decision : plan.decisions)
        if (decision.folder && decision.state) states[*decision.folder] = *decision.state;
    return states;
}

void log_built(const project_records::PersistedWindow& window, const FolderStates& states, bool built) {
    std::optional<FolderState> state;
    if (window.folder)
        if (const auto found = states.find(*window.folder); found != states.end()) state = found->second;
    logging::info(RESTORE_PLAN_TARGET, restore_plan_window_line(window.label, window.folder, state, built));
}

std::string debug_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += utf8::debug_quoted(texts[i]);
    }
    return out + "]";
}

}  // namespace workspace_restore
