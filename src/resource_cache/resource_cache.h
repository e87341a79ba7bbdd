// The image-proxy cache behind the `tolvanecache` scheme. Only what start-up uses is declared so
// far, with honest defaults.
//
// Thread-safety: the hook may be called and set from any thread; the handler may run on any
// thread and answers once through its responder.
#pragma once

#include "lib/hook.h"
#include "platform/calls.h"

namespace resource_cache {

// Finds the cache folder and starts the thread that sweeps expired entries.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> prepare;

// The `tolvanecache` scheme handler. Default: 501 with a plain-text body saying it is not built.
void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder);

}  // namespace resource_cache
