// The preparation of an account's data, at start-up and when an account becomes current with
// none before it: the older single-user layout's data and provider keys go to the first account
// prepared on this machine, and only to it.
//
// Thread-safety: the hook may be called and set from any thread; runs on the caller's thread.
#pragma once

#include "lib/hook.h"

namespace account_switch {

// Start-up (and a switch from no account): brings the older single-user layout's data and
// provider keys into the current account once, resumably; logs its own failures.
extern tolvane::Hook<void()> prepare_data;

}  // namespace account_switch
