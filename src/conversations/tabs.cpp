// The tab commands of a window and the model lookup.
#include "conversations/tabs.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "attachments/attachments.h"
#include "commands/commands.h"
#include "conversations/conversation_view.h"
#include "lib/app_state.h"
#include "logging/logging.h"
#include "persistence/persistence.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"

namespace conversations {
namespace {

using tolvane::CommandResult;
using tolvane::Conversation;
using tolvane::ConversationSetup;
using tolvane::Conversations;
using tolvane::Invocation;
using tolvane::Result;
using tolvane::WindowState;

constexpr std::string_view TABS_TARGET = "tolvane_desktop_lib::conversations";
constexpr const char* NOT_FOUND = "Conversation not found";
constexpr const char* NO_SESSION =
    "No active session \xE2\x80\x94 call ensure_session_active before opening conversations";

// Where a change is kept: the folder's `workspace.json` (the tab lists, the active tab, the
// remembered setups) and the `conversation.json` of the chats it changed. `what` names the change
// in the answer when it could not be written.
struct Kept {
    const char* what = "";
    bool record = false;
    std::vector<std::string> conversations;
};

// What a command body answers, and whether it changed the window (only then is the list saved).
struct Change {
    nlohmann::ordered_json answer = nullptr;
    bool changed = false;
    Kept kept;
};

Change changed(Kept kept, nlohmann::ordered_json answer = nullptr) {
    return Change{std::move(answer), true, std::move(kept)};
}
Change unchanged() { return Change{}; }

// What the tab commands change of a window, as it was before one of them and right after it: what
// a change the save could not write is taken back from. The save runs without the window map's
// lock, so other commands and turns may have changed the window since; only what this command
// changed, and nobody changed again since, is put back.
struct TabsBefore {
    std::uint64_t generation = 0;
    Conversations own;
    std::map<std::string, Conversations> sessions;
    std::optional<std::string> active_session_id;
    std::map<std::string, ConversationSetup> last_setup;

    static TabsBefore of(const WindowState& window) {
        TabsBefore before{window.generation, window.conversations, {}, window.active_session_id, window.last_setup};
        for (const auto& session : window.sessions) before.sessions.emplace(session.id, session.conversations);
        return before;
    }

    // Puts back, in `window`, each part that this command changed (from `*this` to `after`) and that
    // still holds what the command left.
    void restore(WindowState& window, const TabsBefore& after) const {
        take_back(own, after.own, window.conversations);
        for (auto& session : window.sessions) {
            const auto was = sessions.find(session.id);
            const auto left = after.sessions.find(session.id);
            if (was != sessions.end() && left != after.sessions.end())
                take_back(was->second, left->second, session.conversations);
        }
        take_back_value(active_session_id, after.active_session_id, window.active_session_id);
        for (const auto& [provider, _] : after.last_setup) {
            const auto was = last_setup.find(provider);
            const auto now = window.last_setup.find(provider);
            if (now == window.last_setup.end() || now->second != after.last_setup.at(provider)) continue;
            if (was == last_setup.end())
                window.last_setup.erase(now);
            else
                now->second = was->second;
        }
    }

private:
    template <class T>
    static void take_back_value(const T& was, const T& left, T& now) {
        if (was != left && now == left) now = was;
    }

    static void take_back(const Conversations& was, const Conversations& left, Conversations& now) {
        for (const auto& changed : left.conversations) {
            const Conversation* before = was.find(changed.id);
            Conversation* current = now.find(changed.id);
            if (!current) continue;
            if (!before) {
                // A record this command made: it goes, whatever was done to it meanwhile.
                now.conversations.erase_if([&](const Conversation& c) { return c.id == changed.id; });
                continue;
            }
            take_back_value(before->title, changed.title, current->title);
            take_back_value(before->user_renamed, changed.user_renamed, current->user_renamed);
            take_back_value(before->setup, changed.setup, current->setup);
            take_back_value(before->read_seq, changed.read_seq, current->read_seq);
        }
        take_back_value(was.open, left.open, now.open);
        take_back_value(was.active_id, left.active_id, now.active_id);
        now.settle();
    }
};

// The store's error when the save did not write where the change is kept.
std::optional<std::string> not_written(const persistence::SaveReport& report, const std::string& folder,
                                       const Kept& kept) {
    if (kept.record)
        if (auto error = report.record_error(folder)) return error;
    for (const auto& id : kept.conversations)
        if (auto error = report.conversation_error(folder, id)) return error;
    return std::nullopt;
}

// The frame every command shares: the change runs under the window map's lock; the save runs after
// it is released, because the save takes that lock itself. A change the save could not write is
// taken back and saved again, and the command answers why, so the window, the core and the disk
// agree; a failure elsewhere (another folder, the window list) is the save's own to log.
template <class Body>
CommandResult on_window(Invocation& inv, Body body) {
    auto& app = inv.state<tolvane::AppState>();
    std::optional<TabsBefore> before;
    std::optional<TabsBefore> after;
    std::optional<std::string> folder;
    Result<Change> done = tolvane::with_window(app.windows, inv.window(), [&](WindowState& window) -> Result<Change> {
        before = TabsBefore::of(window);
        if (window.workspace_folder) folder = window.workspace_folder->string();
        Result<Change> change = body(window);
        after = TabsBefore::of(window);
        return change;
    });
    if (!done) return tolvane::Err{nlohmann::json(done.error())};
    if (!done->changed) return std::move(done->answer);
    const persistence::SaveReport report = persistence::save_windows();
    const std::optional<std::string> error = folder ? not_written(report, *folder, done->kept) : std::nullopt;
    if (!error) return std::move(done->answer);
    auto taken_back = tolvane::with_window(app.windows, inv.window(), [&](WindowState& window) -> Result<bool> {
        if (window.generation != before->generation) return false;
        before->restore(window, *after);
        return true;
    });
    if (taken_back && *taken_back) persistence::save_windows();
    return tolvane::Err{nlohmann::json(persistence::not_kept_text(done->kept.what, *error))};
}

// The conversations close and activate work on: the active session's, else the window's own.
Conversations& shown_tabs(WindowState& window) { return window.active_conversations(); }

// The conversations a new tab joins: the active session's. A window whose active id names no
// session falls back to its last session; a window without sessions has none.
Conversations* tabs_for_new(WindowState& window) {
    if (auto* session = window.active_session()) return &session->conversations;
    if (window.sessions.empty()) {
        window.active_session_id.reset();
        return nullptr;
    }
    window.active_session_id = window.sessions.back().id;
    return &window.sessions.back().conversations;
}

struct OpenArgs {
    std::optional<ConversationSetup> setup;
    std::optional<std::string> session_id;
    std::optional<std::string> title;
};

Result<Change> open_in(WindowState& window, const OpenArgs& args) {
    Conversations* tabs = tabs_for_new(window);
    if (!tabs) return tolvane::fail(NO_SESSION);
    Conversation conversation = Conversation::create();
    conversation.setup = args.setup.value_or(ConversationSetup{});
    if (args.session_id) conversation.bind_session(conversation.setup.provider_or_default(), *args.session_id);
    if (args.title) conversation.title = *args.title;
    auto view = tolvane::ConversationInit::from(conversation);
    Kept kept{"the new chat", true, {conversation.id}};
    tabs->add(std::move(conversation));
    return changed(std::move(kept), tolvane::to_json(view));
}

// Drafts staged for a closed conversation are never sent: they go. The answer does not depend on it.
void discard_drafts(const std::string& workspace_key, const std::string& conversation_id) {
    auto folder = [&]() -> Result<std::filesystem::path> {
        auto data = accounts::data_dir();
        if (!data) return tolvane::fail(data.error());
        auto root = private_folders::root_in(*data);
        if (!root) return tolvane::fail(root.error());
        return attachments::attachments_dir(*root, workspace_key, conversation_id);
    }();
    if (!folder) {
        logging::warn(TABS_TARGET, "[attachments] closed conversation's drafts kept: " + folder.error());
        return;
    }
    attachments::discard_pending(*folder);
}

CommandResult close_conversation(Invocation& inv) {
    const auto id = inv.required<std::string>("conversationId");
    std::optional<std::string> workspace_key;
    auto answer = on_window(inv, [&](WindowState& window) -> Result<Change> {
        if (window.workspace_folder) workspace_key = private_folders::project_hash_str(window.workspace_folder->string());
        auto activated = shown_tabs(window).close(id);
        if (!activated) return tolvane::fail(activated.error());
        return changed(Kept{"the closed tab", true, {}},
                       *activated ? nlohmann::ordered_json(**activated) : nlohmann::ordered_json(nullptr));
    });
    if (answer && workspace_key) discard_drafts(*workspace_key, id);
    return answer;
}

CommandResult activate_conversation(Invocation& inv) {
    const auto id = inv.required<std::string>("conversationId");
    return on_window(inv, [&](WindowState& window) -> Result<Change> {
        if (!shown_tabs(window).activate(id)) return tolvane::fail(NOT_FOUND);
        return changed(Kept{"the tab you chose", true, {}});
    });
}

CommandResult rename_conversation(Invocation& inv) {
    const auto id = inv.required<std::string>("conversationId");
    const auto title = inv.required<std::string>("title");
    const bool from_auto = inv.optional<bool>("fromAuto").value_or(false);
    return on_window(inv, [&](WindowState& window) -> Result<Change> {
        Conversation* conversation = window.conversation_mut(id);
        if (!conversation) return tolvane::fail(NOT_FOUND);
        // A generated title never replaces a name the user gave.
        if (from_auto && conversation->user_renamed) return unchanged();
        conversation->title = title;
        if (!from_auto) conversation->user_renamed = true;
        return changed(Kept{"the chat's new name", false, {id}});
    });
}

// Per provider, the window remembers the latest choice of each field that was made at all: an
// absent field leaves the remembered value.
void remember_setup(WindowState& window, const ConversationSetup& setup) {
    if (!setup.provider) return;
    ConversationSetup& last = window.last_setup[*setup.provider];
    last.provider = setup.provider;
    if (setup.model) last.model = setup.model;
    if (setup.effort) last.effort = setup.effort;
    if (setup.permission_mode) last.permission_mode = setup.permission_mode;
    if (setup.sandbox_enabled) last.sandbox_enabled = setup.sandbox_enabled;
}

CommandResult set_conversation_setup(Invocation& inv) {
    const auto id = inv.required<std::string>("conversationId");
    const auto setup = inv.required_as<ConversationSetup>(
        "setup", [](const nlohmann::json& v) { return tolvane::setup_from_json(v); });
    return on_window(inv, [&](WindowState& window) -> Result<Change> {
        Conversation* conversation = window.conversation_mut(id);
        if (!conversation || conversation->setup == setup) return unchanged();
        conversation->setup = setup;
        remember_setup(window, setup);
        // The remembered setups are in the record only when a provider was chosen.
        return changed(Kept{"the chat's settings", setup.provider.has_value(), {id}});
    });
}

CommandResult mark_read(Invocation& inv) {
    const auto id = inv.required<std::string>("conversationId");
    const auto seq = inv.required<std::uint64_t>("seq");
    return on_window(inv, [&](WindowState& window) -> Result<Change> {
        Conversation* conversation = window.conversation_mut(id);
        // The read mark never moves back.
        if (!conversation || conversation->read_seq >= seq) return unchanged();
        conversation->read_seq = seq;
        return changed(Kept{"how far you have read", false, {id}});
    });
}

}  // namespace

void register_commands(tolvane::Commands& commands) {
    commands.add("open_conversation", [](Invocation& inv) -> CommandResult {
        OpenArgs args;
        args.setup = inv.optional_as<ConversationSetup>(
            "setup", [](const nlohmann::json& v) { return tolvane::setup_from_json(v); });
        args.session_id = inv.optional<std::string>("sessionId");
        args.title = inv.optional<std::string>("title");
        return on_window(inv, [&](WindowState& window) { return open_in(window, args); });
    });
    commands.add("close_conversation", close_conversation);
    commands.add("activate_conversation", activate_conversation);
    commands.add("rename_conversation", rename_conversation);
    commands.add("set_conversation_setup", set_conversation_setup);
    commands.add("mark_read", mark_read);
}

}  // namespace conversations
