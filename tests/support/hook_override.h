// Sets a hook's body for the length of a test scope and restores its default afterwards, so a
// recording double never leaks into the next test run in the same process.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "lib/hook.h"

namespace testing_support {

template <class Signature>
class HookOverride {
public:
    HookOverride(tolvane::Hook<Signature>& hook, typename tolvane::Hook<Signature>::Body body) : hook_(hook) {
        hook_.set(std::move(body));
    }
    ~HookOverride() { hook_.reset(); }
    HookOverride(const HookOverride&) = delete;
    HookOverride& operator=(const HookOverride&) = delete;

private:
    tolvane::Hook<Signature>& hook_;
};

// A body that answers nothing, also for a hook without arguments that answers a value: the hook
// then answers the value's default. For `persistence::save_windows` that is a save that wrote
// everything, which is what a test counting saves means.
template <>
class HookOverride<void()> {
public:
    template <class R>
    HookOverride(tolvane::Hook<R()>& hook, std::function<void()> body) : reset_([&hook] { hook.reset(); }) {
        if constexpr (std::is_void_v<R>) {
            hook.set(std::move(body));
        } else {
            hook.set([body = std::move(body)] {
                body();
                return R{};
            });
        }
    }
    ~HookOverride() { reset_(); }
    HookOverride(const HookOverride&) = delete;
    HookOverride& operator=(const HookOverride&) = delete;

private:
    std::function<void()> reset_;
};

}  // namespace testing_support
