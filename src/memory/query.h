// Memory in a chat: what the memory feature adds to each `query` object the send hands to the
// sidecar: `tolvaneMemory` true while memory is on for the signed-in account, and `memories`, the
// cached texts of that account when it has any. A send never waits for the service: a missing,
// stale or foreign cache starts one background refresh (only for a query without a session to
// resume) and the query goes out with what the cache holds.
//
// Thread-safety: may be called from any thread; the send calls it on a pool thread with the query
// object it alone holds. The cache's lock is held only to copy the list.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "lib/hook.h"

namespace memory {

// Sets `tolvaneMemory` and `memories` (overwriting them) as above and may start a refresh of the
// cache; never fails.
extern tolvane::Hook<void(nlohmann::json& query)> add_to_query;

}  // namespace memory
