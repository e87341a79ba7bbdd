// The keychain on Linux: the Secret Service (libsecret) over the session bus. Items carry two
// string attributes, `service` and `account`, and are matched by these alone (not by schema
// name), as a generic password is, so items made with `secret-tool store ... service S account A`
// are found too. Items go in the default collection; a store replaces the item in place.
//
// With no session bus, or a locked collection that cannot prompt, reads and writes fail. Any
// process of the user on the session bus can read the items.
//
// Thread-safety: the store may be used from any thread; each call blocks on D-Bus.
#pragma once

#include <memory>

#include "platform/secret_store.h"

namespace platform {

// The Secret Service store for the service "com.tolvane.desktop" (`KEYCHAIN_SERVICE`).
std::shared_ptr<SecretStore> keychain_store();

// Whether another program (Mistral Vibe) keeps a Mistral API key in the keychain: an item with
// `service` "ai.mistral.vibe", else "vibe", and `username` "MISTRAL_API_KEY". The search loads no
// secret and unlocks nothing; any failure (no bus, no service) counts as not found.
bool mistral_key_in_keychain();

}  // namespace platform
