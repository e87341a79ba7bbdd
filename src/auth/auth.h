// Sign-in: the start-up adoption of the session an earlier build kept, declared as a hook with an
// honest default until it is built. The sign-in itself lives beside it: claims.h (token claims),
// session.h (the stored session), tokens.h (access tokens and refresh), session_gate.h and
// status.h (the UI's commands).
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
