// The stored sign-in session: the product account's token pair and e-mail address, kept in the
// keychain item "<account>:workos-session" (never in a file) and cached in memory for the rest of
// the run, so later reads touch no keychain. The account's feature flags follow the cached
// session: every change pushes them to analytics, and a change of their set is announced to the
// UI with "tolvane-feature-flags-changed" (payload null).
//
// Thread-safety: every function may be called from any thread and may block on the keychain.
// Lock order, never reversed: REFRESH_LOCK (tokens.h), then SESSION_MUTATION_LOCK, then
// SESSION_CACHE. SESSION_CACHE is held only for short steps, never while the keychain is used;
// SESSION_MUTATION_LOCK serialises `save_session` and `clear_session` whole, keychain included.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/secret_store.h"
#include "ground/result.h"
#include "lib/hook.h"
#include "tasks/sync.h"

namespace auth {

inline constexpr std::string_view FEATURE_FLAGS_CHANGED_EVENT = "tolvane-feature-flags-changed";

struct StoredSession {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> email;
    bool operator==(const StoredSession&) const = default;
};

// The stored form: compact JSON with the keys access_token, refresh_token and email, in that
// order; email left out when absent. Fails with the JSON writer's text (a token that is not
// UTF-8), which never holds the token.
tolvane::Result<std::string> encode_session(const StoredSession& session);
// Reads the stored form: an object with string access_token and refresh_token, keys in any
// order, email a string, null or missing, other keys ignored. None for anything else.
std::optional<StoredSession> decode_session(std::string_view text);

// The in-memory copy. Not loaded at start; every store leaves it loaded (with or without a
// session) for the rest of the run, so a failed first read counts as no session until a save.
struct SessionCache {
    bool loaded = false;
    std::optional<StoredSession> session;
};
extern tasks::Guarded<SessionCache> SESSION_CACHE;
// Serialises saves and clears, so a clear never interleaves with a save's keychain write.
extern std::mutex SESSION_MUTATION_LOCK;

// The keychain item of one account's session. Opening it touches no item.
struct KeyringEntry {
    std::shared_ptr<credentials::SecretStore> store;
    std::string name;  // "<account>:workos-session"
};
// Errors: "keyring open failed: " and the reason.
tolvane::Result<KeyringEntry> keyring_entry(const std::string& account);

// The current account's session: from the cache, else (first call of the run) from the keychain.
// Any failure on the way (no current account, no item, a keychain error, an unreadable value)
// is no session, silently, and is remembered as such. A value stored meanwhile wins over what
// this read found. Never refreshes.
std::optional<StoredSession> load_session();

// Replaces the cached value (the caller holds SESSION_CACHE) and pushes the new value's flags to
// analytics, whether or not they changed. True when the set of flags differs from the old
// state's (order and repeats do not count; a cache that was not loaded had none).
bool store_session(SessionCache& cache, std::optional<StoredSession> session);

// What a stored or cleared session sets off in the components above this one, whose bodies they
// hold. `session_changed` runs after every save and after the sign-out: the memory cache refreshes
// in the background (body in memory/cache.cpp). `signed_out` runs after the sign-out: the
// account's downloaded shared pages are removed (body in sharing/shared_pages.cpp); its error is
// logged.
extern tolvane::Hook<void()> session_changed;
extern tolvane::Hook<tolvane::Status()> signed_out;

// Writes the session to the current account's item when its token's user is that account
// (exactly), then caches it, announces a change of flags and asks the memory cache to refresh.
// A session of another user, or with no account current, is cached without touching the
// keychain (the account switch writes it later with `rekey_session`). A refused write is tried
// once more, without deleting the item in between. Errors: the writer's text (nothing changes);
// "Couldn't store session — keychain rejected the write" (the cache keeps its previous value).
tolvane::Status save_session(const StoredSession& session);

// `save_session` for the tokens a refresh just obtained: the identity provider has already
// retired the old refresh token, so when the keychain refuses the write the new session is still
// cached (with a warning) rather than lost. Fails only with the writer's text.
tolvane::Status save_refreshed_session(const StoredSession& session);

// Sign-out: deletes the current account's item (when an account is current), caches no session,
// announces a change of flags, asks the memory cache to refresh and removes the account's
// downloaded shared pages. Reports no failure; a failed removal of the pages is logged.
void clear_session();

// After an account switch: writes the cached session under the now-current account and, once
// that succeeded, deletes the item of `previous` (never the current account's own). Does nothing
// without a cached session; a failed write is logged and the previous item stays.
void rekey_session(const std::optional<std::string>& previous);

// Deletes that account's item; every failure (no such item included) is ignored.
void delete_session_from_keyring(const std::string& account);

}  // namespace auth
