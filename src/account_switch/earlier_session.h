// Sign-in's start-up step: the adoption of the session an earlier build kept, which signs its
// account in through the account switch. The sign-in itself is in src/auth: claims.h (token
// claims), session.h (the stored session), tokens.h (access tokens and refresh), session_gate.h
// and status.h (the UI's commands).
//
// Thread-safety: the hook may be called and set from any thread; start-up calls it on the main
// thread before any window opens.
#pragma once

#include <string_view>

#include "lib/hook.h"

namespace account_switch {

// The keychain item under which an earlier build kept the machine's one session.
inline constexpr std::string_view LEGACY_SESSION_ITEM = "workos-session";

// When no account is current, moves a session an earlier build kept under `workos-session` to
// the account of its user: the session is cached, the user's account is signed in without
// touching any window (which makes it current, records it and writes the session under
// "<user>:workos-session"), and only once that item holds the session is the earlier item
// deleted; otherwise it stays for the next launch. A session whose token names no user serves
// this run from memory, and its item stays. An unreadable item stays. Logs its own failures.
extern tolvane::Hook<void()> prepare;

}  // namespace account_switch
