// Memory in a chat query: the memory switch and the cached texts, with a background refresh when
// the cache does not serve the account.
#include "memory/query.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/cache.h"
#include "memory/owner.h"
#include "tasks/tasks.h"

namespace memory {
namespace query_impl {

// Only a conversation without a harness session to continue starts a refresh.
bool lacks_session(const nlohmann::json& query) {
    auto it = query.find("sessionId");
    return it == query.end() || !it->is_string() || it->get_ref<const std::string&>().empty();
}

void add_memory_fields(nlohmann::json& query) {
    const std::optional<Session> session = current_session();
    const bool no_session = lacks_session(query);
    bool fetch = false;
    std::vector<std::string> memories;
    cache::CACHE.with([&](std::optional<cache::Snapshot>& cached) {
        fetch = std::holds_alternative<cache::Fetch>(
            cache::action_for(cached, session, cache::SyncMode::Send, client::now()));
        if (cached && memory_on(session) && cached->owner == session->owner && cached->memories) {
            memories = *cached->memories;
        }
    });
    if (fetch && no_session && !cache::SEND_SYNC_RUNS.exchange(true)) {
        tasks::spawn(&cache::sync_for_send, "memory cache refresh for a send");
    }
    if (memory_on(session)) query["tolvaneMemory"] = true;
    if (!memories.empty()) query["memories"] = std::move(memories);
}

}  // namespace query_impl

tolvane::Hook<void(nlohmann::json&)> add_to_query{&query_impl::add_memory_fields};

}  // namespace memory
