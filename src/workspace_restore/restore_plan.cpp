// The smallest real restore plan: probe the saved windows' folders under one deadline, keep the
// windows whose folder is there, and write the "[boot] window restore" lines.
#include "workspace_restore/restore_plan.h"

#include <sys/stat.h>

#include "lib/utf8.h"
#include "logging/logging.h"
#include "workspace_restore/probe.h"

namespace workspace_restore {
namespace {

constexpr std::string_view RESTORE_PLAN_TARGET = "tolvane_desktop_lib::workspace_restore";

// Is the path an existing directory (links followed)? Any failure is a no.
bool restore_plan_is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

}  // namespace

std::string_view folder_state_text(FolderState state) {
    switch (state) {
        case FolderState::Ready: return "ready";
        case FolderState::AwaitingMount: return "awaiting-mount";
        case FolderState::Missing: return "missing";
    }
    return "missing";
}

RestorePlan plan_restore_probed(std::vector<persistence::PersistedWindow> saved) {
    std::vector<std::string> folders;
    for (const auto& window : saved)
        if (window.folder) folders.push_back(*window.folder);
    const std::map<std::string, bool> directories =
        probe_each(folders, restore_plan_is_directory, FOLDER_PROBE_DEADLINE);

    RestorePlan plan;
    for (auto& window : saved) {
        WindowDecision decision{window.label, window.folder, true, std::nullopt};
        if (window.folder) {
            const auto answer = directories.find(*window.folder);
            const bool ready = answer != directories.end() && answer->second;
            decision.state = ready ? FolderState::Ready : FolderState::Missing;
            decision.restore = ready;
            if (!ready) plan.missing.push_back(*window.folder);
        }
        if (decision.restore) plan.windows.push_back(std::move(window));
        plan.decisions.push_back(std::move(decision));
    }
    return plan;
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
                                           " dropped=" + std::to_string(plan.missing.size()));
    for (const auto& decision : plan.decisions)
        if (!decision.restore)
            logging::info(RESTORE_PLAN_TARGET,
                          restore_plan_window_line(decision.label, decision.folder, decision.state, false));
}

RestorePlan with_last_workspace(RestorePlan plan, tolvane::AppState&) {
    return plan;
}

std::map<std::string, FolderState> probed_states(const RestorePlan& plan) {
    std::map<std::string, FolderState> states;
    for (const auto& decision : plan.decisions)
        if (decision.folder && decision.state) states[*decision.folder] = *decision.state;
    return states;
}

void settle_pending_mounts(tolvane::AppState&, const std::vector<std::string>& folders) {
    if (folders.empty()) return;
    logging::debug(RESTORE_PLAN_TARGET, "window restore: no mount watcher yet; not watching " +
                                            std::to_string(folders.size()) + " folder(s)");
}

void log_built(const persistence::PersistedWindow& window, const std::map<std::string, FolderState>& states,
               bool built) {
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
