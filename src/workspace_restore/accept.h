// Whether a window may take a folder: the rule behind moving a window onto a folder in place.
//
// Thread-safety: a pure function of its arguments; safe on any thread.
#pragma once

#include <optional>
#include <string>

#include "ground/result.h"

namespace workspace_restore {

// `known` is the folder the window shows now (absent in an empty window); `exists` and
// `is_directory` come from the caller's probe of `requested` (links followed). In this order: a
// directory is accepted; anything else that exists fails "That isn't a folder"; a missing path is
// accepted only when it is byte for byte the folder the window already shows (so a window can be
// pointed at its own folder while that folder waits for its volume); otherwise it fails "That
// workspace has moved or been deleted".
tolvane::Status accept_working_dir(const std::optional<std::string>& known, const std::string& requested, bool exists,
                                   bool is_directory);

}  // namespace workspace_restore
