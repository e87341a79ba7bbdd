// The memory cache's default until memory is built.
#include "memory/cache.h"

#include "logging/logging.h"

namespace memory::cache {

tolvane::Hook<void()> sync{[] {
    logging::debug("tolvane_desktop_lib::memory", "[memory] not built yet; the cache is not refreshed");
}};

}  // namespace memory::cache
