// Lookups over a window's conversations and sessions, and its working folder.
#include "lib/window_state.h"

#include <atomic>

namespace tolvane {

// The pointer leads into this window's own lists, so use it only under the window map's lock and
// before those lists change.
Conversation* WindowState::conversation_mut(const std::string& conversation_id) {
    if (auto* own = conversations.find(conversation_id)) return own;
    for (auto& session : sessions) {
        if (auto* found = session.conversations.find(conversation_id)) return found;
    }
    return nullptr;
}

const Conversation* WindowState::conversation(const std::string& conversation_id) const {
    // Looked up without the mutable lookup, which makes the record the list's own.
    if (const auto* own = conversations.find(conversation_id)) return own;
    for (const auto& session : sessions) {
        if (const auto* found = session.conversations.find(conversation_id)) return found;
    }
    return nullptr;
}

// Points into the `sessions` vector: adding or removing a session can leave it dangling.
Session* WindowState::session(const std::string& session_id) {
    for (auto& s : sessions) {
        if (s.id == session_id) return &s;
    }
    return nullptr;
}

const Session* WindowState::session(const std::string& session_id) const {
    // Sound only while the mutable overload just searches; it must not start to change the window.
    return const_cast<WindowState*>(this)->session(session_id);
}

// An id that matches no session gives null just like no id, so active_conversations falls back to
// the window's own list in both cases.
Session* WindowState::active_session() { return active_session_id ? session(*active_session_id) : nullptr; }

const Session* WindowState::active_session() const {
    return const_cast<WindowState*>(this)->active_session();
}

Conversations& WindowState::active_conversations() {
    if (auto* s = active_session()) return s->conversations;
    return conversations;
}

const Conversations& WindowState::active_conversations() const {
    return const_cast<WindowState*>(this)->active_conversations();
}

void WindowState::ensure_default_conversation() {
    auto& holder = active_conversations();
    // Looks at the records, not the open tabs: a list with records but no open tab is left as it
    // is.
    if (holder.conversations.empty()) holder.add(Conversation::create());
}

std::set<std::string> WindowState::open_conversation_ids() const {
    std::set<std::string> ids(conversations.open.begin(), conversations.open.end());
    // Takes in all sessions, not just the active one, so that chats open in a hidden session still
    // count as open.
    for (const auto& session : sessions) ids.insert(session.conversations.open.begin(), session.conversations.open.end());
    return ids;
}

Result<std::filesystem::path> window_working_dir(WindowMap& windows, const std::string& label) {
    auto locked = windows.lock();
    auto it = locked->find(label);
    if (it == locked->end()) return fail("Window state not found");
    // The active session wins even if the window has no working folder. The path is built as a new
    // value, so it stays valid after the lock is released.
    if (const auto* s = it->second.active_session()) return std::filesystem::path(s->worktree_path);
    if (!it->second.working_folder) return fail("No working directory set");
    return *it->second.working_folder;
}

std::uint64_t next_window_generation() {
    // Starts at 1, so the numbers given out differ from the 0 a new WindowState holds.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace tolvane
