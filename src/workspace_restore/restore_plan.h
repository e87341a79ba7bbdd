// Planning the window restore: which saved windows are built now, which folders wait for their
// volume, which are gone, the fall-back to the most recent workspace when nothing else comes back,
// and the "[boot] window restore" lines that tell what happened to each window. Window restore
// (`tolvane::restore_windows`) calls these in a fixed order before it builds any window.
//
// Thread-safety: every function may be called from any thread; none takes a lock of its own (the
// candidate provider given to `with_last_workspace` takes its own). Folder probes run on
// short-lived detached threads (`probe_each`) under one 300 ms deadline per `probe_all` call, so a
// hung file system delays a restore by at most that, however many folders there are.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_records/persisted_window.h"

namespace workspace_restore {

// One budget for all folder probes of one `probe_all` call.
inline constexpr std::chrono::milliseconds FOLDER_PROBE_DEADLINE{300};

enum class FolderState { Ready, AwaitingMount, Missing };

// "ready", "awaiting-mount" or "missing", as the log lines write them.
std::string_view folder_state_text(FolderState state);

// Folder text to its probed state.
using FolderStates = std::map<std::string, FolderState>;

// Is the path an existing directory? Runs on a probe thread, so it must be safe to call from
// several threads at once.
using DirectoryProbe = std::function<bool(const std::string& path)>;

// The real question: a metadata query that follows symbolic links; any error is a no, and so is a
// text holding a NUL byte (the system would see a shorter path) or a relative one (it would be
// looked up from the app's working folder).
bool is_existing_directory(const std::string& path);

// Probes every distinct folder at once under FOLDER_PROBE_DEADLINE and answers an entry for every
// distinct folder: a directory is ready; anything else is awaiting-mount when its path lies in a
// cloud-storage location (`references::detect_cloud_kind`), else missing. A folder whose probe did
// not answer in time (or threw) is awaiting-mount and logged once, in input order, as the warning
// "workspace folder probe timed out; restoring its window anyway: <folder>". `is_directory` is a
// seam for tests and benchmarks; the application uses the default.
FolderStates probe_all(const std::vector<std::string>& folders,
                       const DirectoryProbe& is_directory = is_existing_directory);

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
    std::vector<project_records::PersistedWindow> windows;  // to build
    std::vector<std::string> awaiting_mount;            // one folder per built window awaiting its volume
    std::vector<std::string> dropped;                   // one folder per window left out: gone, nothing saved
    std::vector<WindowDecision> decisions;              // one per saved window considered
};

// Whether the window has anything of its own to show: a conversation (`ids`, `conversations`,
// `tabs`, `past_conversation_ids`), a saved session or a referenced folder. The other saved fields
// (open tabs, active ids, setups, grants) do not count.
bool has_saved_content(const project_records::PersistedWindow& window);

// Decides each saved window from states already probed (a folder with no entry counts as
// awaiting-mount), in order:
//   no folder                          -> left out, listed nowhere, state absent;
//   ready                              -> built;
//   awaiting-mount                     -> built, folder appended to `awaiting_mount`;
//   missing, with saved content        -> built;
//   missing, without saved content     -> left out, folder appended to `dropped`.
RestorePlan plan_with_states(std::vector<project_records::PersistedWindow> saved, const FolderStates& states);

// `probe_all` over the folders of the saved windows (once), then `plan_with_states`.
RestorePlan plan_restore_probed(std::vector<project_records::PersistedWindow> saved);

// Info lines: "[boot] window restore: persisted=P restorable=R awaiting_mount=A missing=M dropped=D"
// (decisions, windows to build, decisions awaiting a mount, decisions missing whether kept or not,
// `dropped` entries), then for each decision not restored "[boot] window restore: label=L folder=F
// state=S built=no" (F "none" without a folder, S "no-folder" without a state).
void log_summary(const RestorePlan& plan);

// The recent workspaces as candidate saved windows, most recent first, each labelled "main".
using CandidateProvider = std::function<std::vector<project_records::PersistedWindow>()>;
// Plans a list of saved windows; the application's is `plan_restore_probed`.
using Planner = std::function<RestorePlan(std::vector<project_records::PersistedWindow>)>;

// Completes a plan that builds nothing with the most recent workspace. Unchanged when the plan
// has windows, when no account is current (`accounts::current`), or when `provider` gives no
// candidate. Otherwise logs "[boot] window restore: no saved window restores; opening the most
// recent workspace", plans every candidate with `planner` (one probe for all of them), chooses
// the first whose state is not missing (else the first; an absent state counts as missing),
// plans that one alone with that state by the `plan_with_states` rules (no second probe: a
// missing one is built only with saved content, else its folder is dropped) and appends the
// result to each list of `plan`.
RestorePlan with_last_workspace(RestorePlan plan, const CandidateProvider& provider, const Planner& planner);

// Folder text to its state, from every decision with a folder and a state (a later decision wins).
FolderStates probed_states(const RestorePlan& plan);

// Info line "[boot] window restore: label=L folder=F state=S built=yes|no": F is the window's
// folder or "none"; S the state `states` holds for that folder, "no-folder" without a folder or
// an entry.
void log_built(const project_records::PersistedWindow& window, const FolderStates& states, bool built);

// A list of texts in debug form: each as `utf8::debug_quoted` writes it (double quotes, a quote,
// backslash or control character escaped), separated by ", ", between square brackets.
std::string debug_list(const std::vector<std::string>& texts);

}  // namespace workspace_restore
