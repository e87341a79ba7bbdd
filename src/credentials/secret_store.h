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
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace credentials {

inline constexpr std::string_view SERVICE = "com.tolvane.desktop";

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Stores `text` under the item `name`, replacing the item in place. Fails with the store's
    // error text (which never holds the secret).
    virtual tolvane::Status set(const std::string& name, const std::string& text) = 0;
    // The item's text; none when there is no such item; an error when the store failed.
    virtual tolvane::Result<std::optional<std::string>> get(const std::string& name) = 0;
    // Deletes the item; an item that does not exist is success.
    virtual tolvane::Status remove(const std::string& name) = 0;
    // True for the keychain, false for a test's store.
    virtual bool is_keychain() const = 0;
};

// The store every component uses: the keychain unless `set_backend` put another one in place.
std::shared_ptr<SecretStore> backend();
// Replaces the store for the rest of the process (tests); null brings the keychain back.
void set_backend(std::shared_ptr<SecretStore> store);

}  // namespace credentials
