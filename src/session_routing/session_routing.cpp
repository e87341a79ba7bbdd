// Session routing over a window's record.
#include "session_routing/session_routing.h"

#include <algorithm>
#include <cstdint>

namespace session_routing {
namespace {

bool is_open(const tolvane::Conversations& tabs, const std::string& id) {
    return std::find(tabs.open.begin(), tabs.open.end(), id) != tabs.open.end();
}

std::string gone(const std::string& conversation_id) {
    return "Conversation " + conversation_id + " no longer exists";
}

// Sends and stops both build their ids here, so the two match as long as the count does: label
// "main", conversation "c1" and count 3 give "main__c1__q_3".
std::string query_id(const std::string& label, const std::string& conversation_id, std::uint64_t count) {
    return label + "__" + conversation_id + "__q_" + std::to_string(count);
}

}  // namespace

tolvane::Result<std::string> context_dir_for_conversation(const tolvane::WindowState& window,
                                                          const std::string& conversation_id) {
    if (is_open(window.conversations, conversation_id)) {
        // An id open in the window's own list is settled here, so a missing folder fails at once
        // and the sessions are not searched.
        if (!window.workspace_folder) return tolvane::fail("No working directory set. Open a workspace first.");
        return window.workspace_folder->string();
    }
    for (const auto& session : window.sessions) {
        if (is_open(session.conversations, conversation_id)) return session.worktree_path;
    }
    return tolvane::fail(gone(conversation_id));
}

tolvane::Result<SendTarget> resolve_send_target(tolvane::WindowState& window, const std::string& label,
                                                const std::string& conversation_id,
                                                const std::optional<std::string>& provider) {
    // Both lookups that can fail come before the count moves, which is what leaves the record
    // untouched on failure.
    auto working_dir = context_dir_for_conversation(window, conversation_id);
    if (!working_dir) return tolvane::fail(working_dir.error());
    tolvane::Conversation* record = window.conversation_mut(conversation_id);
    // An id listed among the open tabs does not prove that a record exists, so the pointer is
    // tested before use.
    if (record == nullptr) return tolvane::fail(gone(conversation_id));

    SendTarget target;
    target.provider = provider ? *provider : record->setup.provider.value_or("claude");
    // Raised before the id is built: a count of 2 becomes 3 and the send goes out as q_3, the id a
    // later stop rebuilds from the stored count.
    record->query_count += 1;
    target.conversation_id = record->id;
    target.working_dir = std::move(working_dir).value();
    target.query_id = query_id(label, record->id, record->query_count);
    // Looked up under the provider just chosen, so changing provider never resumes another one's
    // session; find adds no empty entry when there is none.
    if (auto session = record->provider_sessions.find(target.provider); session != record->provider_sessions.end()) {
        target.provider_session_id = session->second;
    }
    return target;
}

tolvane::Result<std::string> resolve_abort_target(const tolvane::WindowState& window, const std::string& label,
                                                  const std::string& conversation_id) {
    const tolvane::Conversation* record = window.conversation(conversation_id);
    if (record == nullptr) return tolvane::fail(gone(conversation_id));
    // Reads the count without raising it, so repeated stops name the same query until the next
    // send.
    return query_id(label, record->id, record->query_count);
}

}  // namespace session_routing
