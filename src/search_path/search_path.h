// Agent runtime and tool installer: the login shell's search path that every child program gets.
// Only the operations other components call are declared so far, as hooks with honest defaults.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include <string>

#include "lib/hook.h"
#include "lib/result.h"

namespace search_path {

// Starts reading the login shell's search path on a background thread and returns at once.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> prepare;

// The PATH text every child program gets (the login shell's search path merged with the process's
// own and the tool folders), built on a blocking task; a failed task gives "read the PATH: " and
// its error.
// Default: the process's own PATH (empty when unset), a true part of the full answer.
extern tolvane::Hook<tolvane::Result<std::string>()> expanded_path_off_runtime;

}  // namespace search_path
