// The image cache's defaults until it is built.
#include "resource_cache/resource_cache.h"

#include "logging/logging.h"
#include "platform/not_implemented.h"

namespace resource_cache {

tolvane::Hook<void()> prepare{[] {
    logging::debug("tolvane_desktop_lib::resource_cache", "[resource-cache] not built yet; no sweeper started");
}};

void handle_request(platform::SchemeRequest, platform::SchemeResponder responder) {
    responder.respond(platform::not_implemented("the image cache (tolvanecache) is not built yet"));
}

}  // namespace resource_cache
