// The command `load_session_history`.
#include "app/load_session_history.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "persistence/persistence.h"
#include "sidecar/send.h"
#include "turn_hooks/replay.h"

namespace tolvane::history {

namespace {

constexpr const char* TARGET = "tolvane_desktop_lib::transcript";

// What the window's records tell the command, read under the window map's lock.
struct Found {
    std::optional<std::string> working_folder;
    std::string conversation_id;
    std::string provider;
    std::optional<std::string> provider_session;
};

// The window's active session, when it is one of its sessions.
std::optional<std::string> working_folder_of(const WindowState& window) {
    if (const auto* session = window.active_session()) return session->worktree_path;
    if (window.workspace_folder) return utf8::lossy(window.workspace_folder->native());
    return std::nullopt;
}

// The named conversation, or the active one of the active session, else of the window itself.
tolvane::Conversation* conversation_of(WindowState& window, const std::optional<std::string>& named) {
    if (named) return window.conversation_mut(*named);
    const auto* session = window.active_session();
    const auto& active = session ? session->conversations.active_id : window.conversations.active_id;
    if (!active) return nullptr;
    return window.conversation_mut(*active);
}

// Steps 2 to 7: none when the conversation is not there (the answer is then false and nothing
// else happens).
Result<std::optional<Found>> read_and_bind(const std::string& label, const LoadArgs& args) {
    auto& app = managed::get<AppState>();
    return app.windows.with([&](auto& windows) -> Result<std::optional<Found>> {
        auto it = windows.find(label);
        if (it == windows.end()) return fail("Window state not found");
        WindowState& window = it->second;
        Found found;
        found.working_folder = working_folder_of(window);
        auto* conversation = conversation_of(window, args.conversation_id);
        if (!conversation) return std::optional<Found>{};
        found.provider = args.provider ? *args.provider : conversation->setup.provider.value_or("claude");
        // Whether it changed anything, the window list is saved below all the same.
        if (args.session_id) (void)conversation->bind_session(found.provider, *args.session_id);
        auto session = conversation->provider_sessions.find(found.provider);
        if (session != conversation->provider_sessions.end()) found.provider_session = session->second;
        found.conversation_id = conversation->id;
        return std::optional<Found>{std::move(found)};
    });
}

nlohmann::json history_request(const std::string& label, const Found& found) {
    nlohmann::json request = nlohmann::json::object();
    request["cmd"] = "history";
    request["id"] = turn_hooks::replay_id(label, found.conversation_id);
    request["sessionId"] = *found.provider_session;
    request["workingDir"] = *found.working_folder;
    request["provider"] = found.provider;
    return request;
}

}  // namespace

Result<bool> load_session_history(const std::string& label, const LoadArgs& args) {
    auto read = read_and_bind(label, args);
    if (!read) return fail(read.error());
    if (!*read) return false;
    const Found& found = **read;

    if (args.session_id) persistence::save_windows();
    if (!found.working_folder) return fail("No working directory");

    if (!found.provider_session) {
        if (auto marked = turn_hooks::mark_replayed(label, found.conversation_id); !marked) {
            logging::error(TARGET, "[transcript] replay marker not written: " + marked.error());
        }
        turn_hooks::emit_replay_done(label, found.conversation_id);
        return false;
    }

    auto needed = turn_hooks::needs_replay(label, found.conversation_id);
    if (!needed) return fail(needed.error());
    if (!*needed) {
        turn_hooks::emit_replay_done(label, found.conversation_id);
        return false;
    }
    // Sent as the chat's send is: a harness may need its own program to read its history, and an
    // empty replay it answered without one would mark the chat as replayed for good. A program
    // that cannot be found fails the load before anything is asked, so the next load asks again.
    auto bin = sidecar::resolve_provider_bin(found.provider);
    if (!bin) return fail(bin.error());
    auto sent = sidecar::send_with_provider_bins({{found.provider, *bin}}, {history_request(label, found)});
    if (!sent) return fail(sent.error());
    return true;
}

void register_commands(Commands& commands) {
    commands.add("load_session_history", [](Invocation& inv) -> CommandResult {
        LoadArgs args;
        args.conversation_id = inv.optional<std::string>("conversationId");
        args.session_id = inv.optional<std::string>("sessionId");
        args.provider = inv.optional<std::string>("provider");
        auto answer = load_session_history(inv.window(), args);
        if (!answer) return Err{nlohmann::json(answer.error())};
        return nlohmann::ordered_json(*answer);
    });
}

}  // namespace tolvane::history
