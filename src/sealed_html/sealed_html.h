// Sealed in-memory HTML documents behind the `tolvanesealed` scheme. Only the handler start-up
// registers is declared so far, with an honest default.
//
// Thread-safety: the handler may run on any thread and answers once through its responder.
#pragma once

#include "platform/calls.h"

namespace sealed_html {

// The `tolvanesealed` scheme handler. Default: 501 with a plain-text body saying it is not built.
void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder);

}  // namespace sealed_html
