// The install lock: one flag for the whole process that is set while an update is being
// downloaded, staged or installed, the install at quit included. Nobody waits for it: whoever
// finds it taken fails at once with the busy error.
//
// Thread-safety: atomic; safe on any thread.
#pragma once

#include <atomic>

namespace app_updates {

struct InstallLock {
    std::atomic<bool> taken{false};

    // Sets the flag when it was clear; false when another holder has it (left to that holder).
    bool try_take() {
        bool expected = false;
        return taken.compare_exchange_strong(expected, true);
    }
    void release() { taken.store(false); }

    // Releases a lock taken by `try_take` when it goes out of scope.
    class Held {
    public:
        explicit Held(InstallLock& lock) : lock_(lock) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { lock_.release(); }

    private:
        InstallLock& lock_;
    };
};

}  // namespace app_updates
