// The interface of a store of secret text items, which the platform's keychain implements
// (keychain.h) and the credentials component hands out (credentials/secret_store.h, which names
// the same type `credentials::SecretStore`).
//
// Thread-safety: a store's operations may be called from any thread and may block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace platform {

// The keychain service every item of the app lives under.
inline constexpr std::string_view KEYCHAIN_SERVICE = "com.tolvane.desktop";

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

}  // namespace platform
