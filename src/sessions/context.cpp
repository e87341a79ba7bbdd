// The session list and the active context of a window.
#include "sessions/context.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "commands/commands.h"
#include "conversations/last_turn.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "persistence/persistence.h"
#include "sessions/merge_write.h"
#include "sessions/register.h"

namespace sessions {
namespace {

using tolvane::Conversations;
using tolvane::WindowState;
using tolvane::with_window;

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// A context never shows an empty tab strip: a holder with nothing open gets a fresh chat, opened
// and made active. (Open ids without a record count as nothing open: they show no tab.)
void ensure_open_tab(Conversations& holder) {
    if (holder.open_conversations().empty()) holder.add(tolvane::Conversation::create());
}

SessionContext context_of(const std::string& folder, const Conversations& holder,
                          const tolvane::Session* session) {
    SessionContext context;
    context.folder = folder;
    context.conversations = tolvane::open_views(holder);
    context.active_conversation_id = holder.active_id;
    if (session) {
        context.session_name = session->name;
        context.active_session_id = session->id;
    }
    return context;
}

bool is_folder(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::path(path), error);
}

}  // namespace

nlohmann::ordered_json to_json(const SessionContext& context) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The folder is kept as its bytes; only the UI's copy is decoded.
    out["folder"] = utf8::lossy(context.folder);
    out["conversations"] = tolvane::to_json(context.conversations);
    out["active_conversation_id"] = text_or_null(context.active_conversation_id);
    out["session_name"] = text_or_null(context.session_name);
    out["active_session_id"] = text_or_null(context.active_session_id);
    if (context.replacement_error) out["replacement_error"] = *context.replacement_error;
    return out;
}

tolvane::Result<SessionContext> enter_context(WindowState& window, const std::optional<std::string>& session_id) {
    if (!session_id) {
        if (!window.workspace_folder) return tolvane::fail("No working directory set");
        window.active_session_id.reset();
        ensure_open_tab(window.conversations);
        return context_of(window.workspace_folder->native(), window.conversations, nullptr);
    }
    tolvane::Session* session = window.session(*session_id);
    if (!session) return tolvane::fail("Session not found");
    window.active_session_id = session->id;
    ensure_open_tab(session->conversations);
    return context_of(session->worktree_path, session->conversations, session);
}

tolvane::Result<SessionContext> forget_session(WindowState& window, const std::string& session_id) {
    std::optional<std::string> next = window.active_session_id;
    if (next && (*next == session_id || !window.session(*next))) next.reset();
    std::erase_if(window.sessions, [&](const tolvane::Session& s) { return s.id == session_id; });
    return enter_context(window, next);
}

std::optional<std::string> settle_active_context(WindowState& window) {
    if (!window.active_session()) {
        // A window with sessions never settles on its folder: only an explicit switch shows it.
        if (window.sessions.empty()) {
            window.active_session_id.reset();
        } else {
            window.active_session_id = window.sessions.back().id;
        }
    }
    ensure_open_tab(window.active_conversations());
    return window.active_session_id;
}

void apply_session_order(std::vector<tolvane::Session>& sessions, const std::vector<std::string>& ordered_ids) {
    if (ordered_ids.empty()) return;
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < ordered_ids.size(); ++i) position[ordered_ids[i]] = i;
    const auto rank = [&](const tolvane::Session& s) {
        auto found = position.find(s.id);
        return found == position.end() ? std::numeric_limits<std::size_t>::max() : found->second;
    };
    std::stable_sort(sessions.begin(), sessions.end(),
                     [&](const tolvane::Session& a, const tolvane::Session& b) { return rank(a) < rank(b); });
}

std::vector<tolvane::SessionInfo> list_sessions(tolvane::AppState& app, const std::string& label) {
    std::vector<tolvane::SessionInfo> infos;
    std::optional<std::filesystem::path> folder;
    {
        auto windows = app.windows.lock();
        auto it = windows->find(label);
        if (it == windows->end()) return infos;
        for (const auto& session : it->second.sessions) infos.push_back(tolvane::SessionInfo::from(session));
        folder = it->second.workspace_folder;
    }
    // Outside the lock: the transcript reader takes its own.
    conversations::read_last_turns(folder, infos);
    return infos;
}

tolvane::Status rename_session(tolvane::AppState& app, const std::string& label, const std::string& session_id,
                               const std::string& name) {
    auto renamed = with_window(app.windows, label, [&](WindowState& window) -> tolvane::Status {
        tolvane::Session* session = window.session(session_id);
        if (!session) return tolvane::fail("Session not found");
        // Exactly as sent: an empty or repeated name is the user's choice; branch and worktree keep theirs.
        session->name = name;
        return {};
    });
    if (!renamed) return renamed;
    persistence::save_windows();
    return {};
}

tolvane::Status reorder_sessions(tolvane::AppState& app, const std::string& label,
                                 const std::vector<std::string>& ordered_ids) {
    auto reordered = with_window(app.windows, label, [&](WindowState& window) -> tolvane::Status {
        apply_session_order(window.sessions, ordered_ids);
        return {};
    });
    if (!reordered) return reordered;
    persistence::save_windows();
    return {};
}

tolvane::Result<SessionContext> switch_session(tolvane::AppState& app, const std::string& label,
                                               const std::optional<std::string>& session_id) {
    std::optional<std::filesystem::path> workspace;
    auto switched = with_window(app.windows, label,
                                         [&](WindowState& window) -> tolvane::Result<SessionContext> {
        if (session_id) {
            const tolvane::Session* session = window.session(*session_id);
            if (!session) return tolvane::fail("Session not found");
            // The one file-system call under the lock: a worktree removed behind the app's back
            // must not become the window's working folder.
            if (!is_folder(session->worktree_path)) return tolvane::fail("Session directory no longer exists");
        }
        auto entered = enter_context(window, session_id);
        workspace = window.workspace_folder;
        return entered;
    });
    if (!switched) return switched;
    persistence::save_windows();
    conversations::read_last_turns(workspace, switched->conversations);
    return switched;
}

void register_commands(tolvane::Commands& commands) {
    using tolvane::CommandResult;
    using tolvane::Invocation;
    commands.add("list_sessions", [](Invocation& inv) -> CommandResult {
        auto out = nlohmann::ordered_json::array();
        for (const auto& info : list_sessions(inv.state<tolvane::AppState>(), inv.window())) {
            out.push_back(tolvane::to_json(info));
        }
        return out;
    });
    commands.add("rename_session", [](Invocation& inv) -> CommandResult {
        const auto session_id = inv.required<std::string>("sessionId");
        const auto name = inv.required<std::string>("name");
        auto renamed = rename_session(inv.state<tolvane::AppState>(), inv.window(), session_id, name);
        if (!renamed) return tolvane::Err{nlohmann::json(renamed.error())};
        return nlohmann::ordered_json(nullptr);
    });
    commands.add("reorder_sessions", [](Invocation& inv) -> CommandResult {
        const auto ordered_ids = inv.required<std::vector<std::string>>("orderedIds");
        auto reordered = reorder_sessions(inv.state<tolvane::AppState>(), inv.window(), ordered_ids);
        if (!reordered) return tolvane::Err{nlohmann::json(reordered.error())};
        return nlohmann::ordered_json(nullptr);
    });
    // Reference note: a null or absent sessionId moves the window to its folder, out of any session.
    commands.add("switch_session", [](Invocation& inv) -> CommandResult {
        const auto session_id = inv.optional<std::string>("sessionId");
        auto switched = switch_session(inv.state<tolvane::AppState>(), inv.window(), session_id);
        if (!switched) return tolvane::Err{nlohmann::json(switched.error())};
        return to_json(*switched);
    });
    detail::register_lifecycle_commands(commands);
    detail::register_save_commands(commands);
    // From the start on, a checkpoint of a session first puts back what a killed Pull or resolution
    // left half written there, so the agent's turn never takes those files for its own work.
    put_back_before_checkpoints();
    detail::register_pull_commands(commands);
    detail::register_preview_commands(commands);
}

}  // namespace sessions
