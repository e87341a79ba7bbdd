// Locks of the core: a value behind its own mutex, and the fair "asynchronous" lock.
//
// Asynchronous locks are ordinary mutexes held on pool threads (the pool grows when threads
// block). `FairMutex` hands the lock to waiters in the order in which they asked, which the
// sidecar slot relies on. All types here are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tasks {

// A mutex that serves waiters first come, first served (ticket lock).
class FairMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> l(m_);
        const std::uint64_t ticket = next_++;
        cv_.wait(l, [&] { return serving_ == ticket; });
    }
    bool try_lock() {
        std::lock_guard<std::mutex> l(m_);
        if (serving_ != next_) return false;
        ++next_;
        return true;
    }
    // How many threads hold or wait for the lock (diagnostics and tests).
    std::uint64_t queued() {
        std::lock_guard<std::mutex> l(m_);
        return next_ - serving_;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(m_);
            ++serving_;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// A value that is reached only with its lock held.
template <class T, class Mutex = std::mutex>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    class Locked {
    public:
        Locked(Mutex& m, T& v) : lock_(m), value_(&v) {}
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        std::unique_lock<Mutex> lock_;
        T* value_;
    };

    Locked lock() { return Locked(mutex_, value_); }

    // Runs `fn(value)` with the lock held and returns what it returns.
    template <class Fn>
    auto with(Fn&& fn) {
        std::lock_guard<Mutex> l(mutex_);
        return fn(value_);
    }

private:
    Mutex mutex_;
    T value_{};
};

// The asynchronous lock around a value: fair, and meant to be held on pool threads only.
template <class T>
using AsyncGuarded = Guarded<T, FairMutex>;

}  // namespace tasks
