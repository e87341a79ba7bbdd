// A seam: one operation of a component, called like a function, whose body can be replaced. A
// component that is not built yet declares its operations as hooks with an honest default (it does
// nothing and says so at debug level, or fails with a clear text); tests set recording doubles in
// them; the owner's work later replaces the default.
//
// Thread-safety: calls, `set` and `reset` may come from any thread. A call runs the body that was
// current when it started, outside the hook's lock, so a body may block or call other hooks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvane {

template <class Signature>
class Hook;

template <class R, class... Args>
class Hook<R(Args...)> {
public:
    using Body = std::function<R(Args...)>;

    explicit Hook(Body fallback)
        : fallback_(std::make_shared<const Body>(std::move(fallback))), current_(fallback_) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    R operator()(Args... args) const {
        std::shared_ptr<const Body> body;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body = current_;
        }
        return (*body)(std::forward<Args>(args)...);
    }

    // Replaces the body; an empty function restores the default.
    void set(Body body) {
        auto next = body ? std::make_shared<const Body>(std::move(body)) : fallback_;
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = std::move(next);
    }
    void reset() { set(nullptr); }

    // Whether a body other than the default is in place.
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_ != fallback_;
    }

private:
    mutable std::mutex mutex_;
    const std::shared_ptr<const Body> fallback_;
    std::shared_ptr<const Body> current_;
};

}  // namespace tolvane
