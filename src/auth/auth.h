// Sign-in: the session an earlier build kept. Only the operation start-up calls is declared so
// far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include "lib/hook.h"

namespace auth {

// When no account is current, moves a sign-in session an earlier build kept under the keychain
// name `workos-session` to the account of its user. Logs its own failures.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> prepare;

}  // namespace auth
