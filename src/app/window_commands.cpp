// The workspace-window commands: create_window, get_window_init and open_onboarding_window, and
// the one registration of every window component's commands.
#include "app/window_commands.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot_trace/boot_trace.h"
#include "commands/commands.h"
#include "conversations/conversation_view.h"
#include "conversations/last_turn.h"
#include "lib/app_state.h"
#include "navigation/navigation.h"
#include "persistence/load.h"
#include "persistence/persistence.h"
#include "settings_window/settings_window.h"
#include "whats_new_window/whats_new_window.h"
#include "window_cycle/window_cycle.h"
#include "workspace_open/workspace_open.h"
#include "workspace_windows/workspace_windows.h"
#include "workspaces/workspaces.h"

namespace tolvane {
namespace {

// What a page gets when it loads, copied out of the window map before the transcripts are read.
struct WindowInitView {
    // The active session's worktree path when a session is active, otherwise the same value as
    // `home_folder`. With home `/w/app` and an active session in `/w/s1`, this is `/w/s1` while
    // `home_folder` stays `/w/app`.
    std::optional<std::string> folder;
    std::optional<std::string> home_folder;
    std::map<std::string, ConversationSetup> last_setup;
    std::vector<ConversationInit> conversations;
    std::optional<std::string> active_conversation_id;
    std::vector<SessionInfo> sessions;
    std::optional<std::string> active_session_id;
};

nlohmann::ordered_json optional_text_json(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_json(const WindowInitView& view) {
    // Created as an object, and `sessions` below as an array, so that a window with no entries
    // sends `{}` and `[]` rather than null.
    nlohmann::ordered_json last_setup = nlohmann::ordered_json::object();
    for (const auto& [key, setup] : view.last_setup) last_setup[key] = setup_to_json(setup);
    nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
    for (const SessionInfo& session : view.sessions) sessions.push_back(tolvane::to_json(session));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["folder"] = optional_text_json(view.folder);
    out["home_folder"] = optional_text_json(view.home_folder);
    out["last_setup"] = std::move(last_setup);
    out["conversations"] = tolvane::to_json(view.conversations);
    out["active_conversation_id"] = optional_text_json(view.active_conversation_id);
    out["sessions"] = std::move(sessions);
    out["active_session_id"] = optional_text_json(view.active_session_id);
    return out;
}

// The view of window `label` under the map's lock; the empty view when it has no state.
WindowInitView window_init_view(AppState& app, const std::string& label) {
    WindowInitView view;
    // Held until the return: `window`, `active` and `in_use` below point into the map, so
    // everything the page needs is copied into `view` before the lock goes.
    auto locked = app.windows.lock();
    const auto it = locked->find(label);
    if (it == locked->end()) return view;
    const WindowState& window = it->second;
    if (window.workspace_folder) view.home_folder = window.workspace_folder->string();
    const Session* active = window.active_session();
    view.folder = active ? std::optional<std::string>(active->worktree_path) : view.home_folder;
    view.last_setup = window.last_setup;
    // The conversation views and the active id are both taken from this one set, so they describe
    // the same moment and the same owner.
    const Conversations& in_use = window.active_conversations();
    view.conversations = open_views(in_use);
    view.active_conversation_id = in_use.active_id;
    for (const Session& session : window.sessions) view.sessions.push_back(SessionInfo::from(session));
    view.active_session_id = window.active_session_id;
    return view;
}

// Works in three stages: copy the window's state under the lock, complete the copy from the
// transcripts, then turn it into JSON. A label without state still gets a full answer, with nulls
// and empty collections.
nlohmann::ordered_json get_window_init(AppState& app, const std::string& label) {
    std::optional<boot_trace::Step> step = boot_trace::first_call("get_window_init", label);
    WindowInitView view = window_init_view(app, label);
    const std::optional<std::filesystem::path> home =
        view.home_folder ? std::optional<std::filesystem::path>(*view.home_folder) : std::nullopt;
    // The map's lock was released when `window_init_view` returned, so reading files here does not
    // hold up other users of the window map. It has to come before `to_json`, which serialises the
    // same lists.
    conversations::read_last_turns(home, view.conversations, view.sessions);
    nlohmann::ordered_json answer = to_json(view);
    // Ends the boot-trace step only once the answer is built, so the transcript reads and the JSON
    // work fall inside it.
    step.reset();
    return answer;
}

// The label of the window that now shows `folder` (an open one, else a new one).
Result<std::string> create_window(AppState& app, std::optional<std::string> folder) {
    // Without a folder the search for an open window is skipped, so each such call goes on to make
    // a new one.
    if (folder) {
        const std::map<std::string, std::string> spelled = workspaces::opened_as_each({*folder});
        // The spelling found here replaces the caller's for both the search and the new window's
        // record; a folder missing from the map keeps the text it came with.
        if (const auto it = spelled.find(*folder); it != spelled.end()) folder = it->second;
        // An open window ends the call with its own label: nothing is created and the window list
        // is not saved.
        if (std::optional<std::string> open = workspace_open::focus_window_on(app, *folder)) return *open;
    }
    const std::string label = new_window_label();
    const project_records::PersistedWindow window = persistence::persisted_window_for(app, label, folder);
    if (auto created = create_app_window(app, window); !created) return fail(created.error());
    // Reached only after the window was created, so a failed creation returns its error without
    // saving the list.
    persistence::save_windows();
    return label;
}

}  // namespace

void register_window_commands(Commands& commands) {
    commands.add("create_window", [](Invocation& inv) -> CommandResult {
        const std::optional<std::string> folder = inv.optional<std::string>("folder");
        AppState& app = inv.state<AppState>();
        Result<std::string> label = create_window(app, folder);
        if (!label) return Err{nlohmann::json(label.error())};
        return nlohmann::ordered_json(*label);
    });
    // Reference note: each session's name is under `sessions[].name`, beside its `id`;
    // `active_session_id` is the id alone.
    commands.add("get_window_init", [](Invocation& inv) -> CommandResult {
        AppState& app = inv.state<AppState>();
        // The label comes from the calling window and not from an argument, so a page asks only
        // for its own state.
        return get_window_init(app, inv.window());
    });
    commands.add("open_onboarding_window", [](Invocation& inv) -> CommandResult {
        open_empty_window(inv.state<AppState>());
        return nlohmann::ordered_json(nullptr);
    });
    navigation::register_commands(commands);
    settings_window::register_commands(commands);
    whats_new_window::register_commands(commands);
    window_cycle::register_commands(commands);
}

}  // namespace tolvane
