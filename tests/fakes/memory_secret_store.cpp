/*
 * Keeps named secrets in a map behind one mutex and lets a test steer and count the calls made on
 * it. In set and remove the counters and failure switches are atomics used outside the lock, while
 * get counts and checks under it. One condition variable serves both directions: a started get
 * wakes wait_for_gets, and release_gets wakes the held ones. ScopedMemoryStore installs such a
 * store as the credentials backend.
 */
#include "fakes/memory_secret_store.h"

namespace testing_support {

tolvane::Status MemorySecretStore::set(const std::string& name, const std::string& text) {
    ++sets;
    if (fail_sets) return tolvane::fail("the test store refuses writes");
    // Claims one failure per call even when writers race. With fail_next_sets at 1, the first call
    // swaps it to 0 but keeps pending at 1 and fails; the next loads 0 and stores.
    int pending = fail_next_sets.load();
    while (pending > 0 && !fail_next_sets.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending > 0) return tolvane::fail("the test store refuses this write");
    std::lock_guard<std::mutex> lock(mutex_);
    items_[name] = text;
    return {};
}

tolvane::Result<std::optional<std::string>> MemorySecretStore::get(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++gets;
    changed_.notify_all();
    // Waiting gives up the mutex, so put works during a hold; fail_gets and the item are read
    // afterwards and show changes made meanwhile.
    changed_.wait(lock, [&] { return !holding_; });
    if (fail_gets) return tolvane::fail("the test store refuses reads");
    auto it = items_.find(name);
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

tolvane::Status MemorySecretStore::remove(const std::string& name) {
    ++removes;
    if (fail_removes) return tolvane::fail("the test store refuses deletes");
    std::lock_guard<std::mutex> lock(mutex_);
    items_.erase(name);
    return {};
}

std::optional<std::string> MemorySecretStore::item(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::put(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[name] = text;
}

std::map<std::string, std::string> MemorySecretStore::items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

void MemorySecretStore::hold_gets() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void MemorySecretStore::release_gets() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
    }
    changed_.notify_all();
}

void MemorySecretStore::wait_for_gets(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return gets.load() >= n; });
}

ScopedMemoryStore::ScopedMemoryStore() : store_(std::make_shared<MemorySecretStore>()) {
    credentials::set_backend(store_);
}

// An earlier backend is not remembered, so these scopes must not nest.
ScopedMemoryStore::~ScopedMemoryStore() { credentials::set_backend(nullptr); }

}  // namespace testing_support
