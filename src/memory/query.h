// Memory in a chat: what the memory feature adds to each `query` object the send hands to the
// sidecar (the memory switch and the cached facts). A hook until the memory cache exists.
//
// Thread-safety: the hook may be called and set from any thread; the send calls it on a pool
// thread with the query object it alone holds.
#pragma once

#include <nlohmann/json.hpp>

#include "lib/hook.h"

namespace memory {

// Adds `tolvaneMemory` and `memories` to the query when memory is on for the signed-in account,
// and may start a refresh of the cache; never fails.
// Default: adds nothing and starts nothing (there is no cache yet).
extern tolvane::Hook<void(nlohmann::json& query)> add_to_query;

}  // namespace memory
