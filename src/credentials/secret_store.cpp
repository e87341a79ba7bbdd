/*
 * Chooses the process's secret store: an override held under a mutex when one is set, else the
 * platform's keychain, asked for only after the mutex is released.
 */
#include "credentials/secret_store.h"

#include <mutex>

#include "platform/keychain.h"

namespace credentials {
namespace {

std::mutex override_mutex;
std::shared_ptr<SecretStore> override_store;

}  // namespace

std::shared_ptr<SecretStore> backend() {
    {
        std::lock_guard<std::mutex> lock(override_mutex);
        if (override_store) return override_store;
    }
    return platform::keychain_store();
}

void set_backend(std::shared_ptr<SecretStore> store) {
    std::lock_guard<std::mutex> lock(override_mutex);
    override_store = std::move(store);
}

}  // namespace credentials
