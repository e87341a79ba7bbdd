// The memory hook of a send until the memory cache exists: the query goes out without memories.
#include "memory/query.h"

#include <nlohmann/json.hpp>

#include "logging/logging.h"

namespace memory {

tolvane::Hook<void(nlohmann::json&)> add_to_query{[](nlohmann::json&) {
    logging::debug("tolvane_desktop_lib::memory", "[memory] not built yet; nothing added to the query");
}};

}  // namespace memory
