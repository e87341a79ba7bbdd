// The window-list save until the window list and project states are saved: the transcript hooks
// learn which chats are still open, and each open workspace's conversation files are written.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "conversation_files/conversation_files.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "transcript/hooks/state.h"

namespace persistence {
namespace {

// Every record of the window and of its sessions, in that order, skipping ids already collected
// for the folder (two windows may show one workspace).
void collect(const tolvane::WindowState& window, std::vector<tolvane::Conversation>& into,
             std::set<std::string>& seen) {
    const auto add = [&](const tolvane::Conversations& conversations) {
        for (const auto& conversation : conversations.conversations) {
            if (seen.insert(conversation.id).second) into.push_back(conversation);
        }
    };
    add(window.conversations);
    for (const auto& session : window.sessions) add(session.conversations);
}

bool switching_accounts() {
    return accounts::SWITCH.with([](const accounts::Switch& s) { return s.switching; });
}

}  // namespace

void save_open_conversations() {
    if (switching_accounts()) return;
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return;
    std::set<std::string> open_ids;
    std::map<std::string, std::vector<tolvane::Conversation>> by_folder;
    app->windows.with([&](const std::map<std::string, tolvane::WindowState>& windows) {
        std::map<std::string, std::set<std::string>> seen;
        for (const auto& [label, window] : windows) {
            const auto ids = window.open_conversation_ids();
            open_ids.insert(ids.begin(), ids.end());
            if (!window.workspace_folder) continue;
            const std::string folder = window.workspace_folder->string();
            collect(window, by_folder[folder], seen[folder]);
        }
    });
    // The window map's lock is released: neither step below may run under it.
    if (tolvane::managed::try_get<transcript::hooks::TranscriptState>()) transcript::hooks::retain(open_ids);
    // A newer build's state is left as it is, conversation files included.
    if (state_saving_off()) return;
    for (const auto& [folder, conversations] : by_folder) {
        conversation_files::save_all(folder, conversations, [] { return std::optional<std::set<std::string>>{}; });
    }
}

}  // namespace persistence
