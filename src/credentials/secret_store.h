// The secret store: named text items of the user's keychain under the service
// "com.tolvane.desktop". The sign-in session ("<account>:workos-session"), the provider keys
// ("<account>:cred:<access>") and the older items ("cred:<access>", "workos-session") all live
// here. The process uses the Secret Service keychain of the platform layer; tests put an
// in-memory store in its place. There is never a file fallback.
//
// Thread-safety: `backend` and `set_backend` may be called from any thread; a store's operations
// may be called from any thread and block on the keychain, so never on the main thread's hot path
// nor with a lock held that a reader of the cache needs.
#pragma once

#include <memory>
#include <string_view>

#include "platform/secret_store.h"

namespace credentials {

inline constexpr std::string_view SERVICE = platform::KEYCHAIN_SERVICE;

// A store of named secret items; its interface is the platform's, which the keychain implements.
using SecretStore = platform::SecretStore;

// The store every component uses: the keychain unless `set_backend` put another one in place.
std::shared_ptr<SecretStore> backend();
// Replaces the store for the rest of the process (tests); null brings the keychain back.
void set_backend(std::shared_ptr<SecretStore> store);

}  // namespace credentials
