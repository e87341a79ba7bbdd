// Observability: the facts of this launch that crash reports and analytics share.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

namespace observability {

// The launch session id: a UUID version 4 in lower-case hyphenated text, made on first use and the
// same for the whole run. Never fails.
const std::string& session_id();

}  // namespace observability
