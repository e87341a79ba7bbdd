// Planning the window restore: which saved windows are built now, which folders wait for their
// volume, which are gone, and the "[boot] window restore" lines that tell what happened to each.
// Window restore (`tolvane::restore_windows`) calls these in a fixed order before it builds any
// window.
//
// This is the smallest real form: a folder is probed for being a directory, nothing is yet
// classed as awaiting a mount, there is no recent-workspace fallback and no mount watcher.
//
// Thread-safety: every function may be called from any thread; none takes a lock of its own. The
// probes run on short-lived detached threads (`probe_each`) under one deadline per plan.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/persisted_window.h"

namespace tolvane {
struct AppState;
}

namespace workspace_restore {

// One budget for all folder probes of a plan: a folder on a hung mount delays a restore by at most this.
inline constexpr std::chrono::milliseconds FOLDER_PROBE_DEADLINE{300};

enum class FolderState { Ready, AwaitingMount, Missing };

// "ready", "awaiting-mount" or "missing", as the log lines write them.
std::string_view folder_state_text(FolderState state);

// What the plan decided for one saved window.
struct WindowDecision {
    std::string label;
    std::optional<std::string> folder;
    bool restore = false;               // the window is in `RestorePlan::windows`
    std::optional<FolderState> state;   // absent exactly when `folder` is
    bool operator==(const WindowDecision&) const = default;
};

// All lists follow the order of the saved windows.
struct RestorePlan {
    std::vector<persistence::PersistedWindow> windows;  // to build
    std::vector<std::string> awaiting_mount;            // one folder per built window awaiting its volume
    std::vector<std::string> missing;                   // one folder per window left out: the folder is gone
    std::vector<WindowDecision> decisions;              // one per saved window
};

// Probes every distinct folder of `saved` at once (`probe_each`, FOLDER_PROBE_DEADLINE; is it a
// directory, links followed, any error a no) and decides per window: a window without a folder or
// whose folder is a directory is built; any other (not a directory, or no answer in time) is left
// out and its folder listed in `missing`.
RestorePlan plan_restore_probed(std::vector<persistence::PersistedWindow> saved);

// Info lines: "[boot] window restore: persisted=P restorable=R awaiting_mount=A missing=M dropped=D"
// (decisions, windows to build, decisions awaiting a mount, decisions missing, `missing` entries),
// then for each decision not restored "[boot] window restore: label=L folder=F state=S built=no"
// (F "none" without a folder, S "no-folder" without a state).
void log_summary(const RestorePlan& plan);

// Completes the plan when it builds nothing. The workspace list records no workspace yet, so there
// is no most recent workspace to fall back on: the plan comes back unchanged and nothing is logged.
RestorePlan with_last_workspace(RestorePlan plan, tolvane::AppState& app);

// Folder text to its state, from every decision with a folder (a later decision wins).
std::map<std::string, FolderState> probed_states(const RestorePlan& plan);

// Watches folders awaiting their volume in the background and returns at once. Nothing is planned
// as awaiting a mount yet, so there is nothing to watch: an empty list does nothing, a non-empty
// one is named in a debug line.
void settle_pending_mounts(tolvane::AppState& app, const std::vector<std::string>& folders);

// Info line "[boot] window restore: label=L folder=F state=S built=yes|no": F is the window's
// folder or "none"; S the state `states` holds for that folder, "no-folder" without a folder or
// an entry.
void log_built(const persistence::PersistedWindow& window, const std::map<std::string, FolderState>& states,
               bool built);

// A list of texts in debug form: each as `utf8::debug_quoted` writes it (double quotes, a quote,
// backslash or control character escaped), separated by ", ", between square brackets.
std::string debug_list(const std::vector<std::string>& texts);

}  // namespace workspace_restore
