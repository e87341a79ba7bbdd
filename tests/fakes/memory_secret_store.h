// An in-memory secret store for tests: it can fail the first write or every write, fail reads and
// deletes, hold a `get` until the test releases it, and count the calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "credentials/secret_store.h"

namespace testing_support {

class MemorySecretStore : public credentials::SecretStore {
public:
    tolvane::Status set(const std::string& name, const std::string& text) override;
    tolvane::Result<std::optional<std::string>> get(const std::string& name) override;
    tolvane::Status remove(const std::string& name) override;
    bool is_keychain() const override { return false; }

    // Direct access to the items, without counting or failing.
    std::optional<std::string> item(const std::string& name) const;
    void put(const std::string& name, const std::string& text);
    std::map<std::string, std::string> items() const;

    // Failures to inject.
    std::atomic<int> fail_next_sets{0};  // this many writes fail, then writes work again
    std::atomic<bool> fail_sets{false};  // every write fails
    std::atomic<bool> fail_gets{false};
    std::atomic<bool> fail_removes{false};

    // While held, every `get` waits, after noting that it started, until `release_gets`.
    void hold_gets();
    void release_gets();
    // Waits until `n` gets in total have started (they may be waiting on the hold).
    void wait_for_gets(int n);

    std::atomic<int> sets{0};
    std::atomic<int> gets{0};
    std::atomic<int> removes{0};

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> items_;
    bool holding_ = false;
};

// Puts a fresh in-memory store in place for the life of the object, then brings the keychain back.
class ScopedMemoryStore {
public:
    ScopedMemoryStore();
    ~ScopedMemoryStore();
    MemorySecretStore& operator*() { return *store_; }
    MemorySecretStore* operator->() { return store_.get(); }
    std::shared_ptr<MemorySecretStore> shared() { return store_; }

private:
    std::shared_ptr<MemorySecretStore> store_;
};

}  // namespace testing_support
