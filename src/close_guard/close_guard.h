// The close guard: the conversations with a running response per window, and the question asked
// before such a window closes. Only the operations the shell calls are declared so far, as hooks
// with honest defaults.
//
// Thread-safety: the hooks may be called and set from any thread; `on_close_requested` runs on
// the main thread.
#pragma once

#include <string>
#include <vector>

#include "lib/hook.h"
#include "platform/windows.h"

namespace close_guard {

struct WorkingChats {
    // Replaces window `label`'s list of conversations with a running response; an empty list
    // removes the label's entry.
    // Default: keeps nothing and says so at debug level.
    static tolvane::Hook<void(const std::string& label, const std::vector<std::string>& conversation_ids)> set;
};

// Called with a window's close request; prevents the close (and asks the user) while the window
// has conversations with a running response.
// Default: lets every close proceed.
extern tolvane::Hook<void(platform::WindowEvent& request)> on_close_requested;

}  // namespace close_guard
