// Sets a hook's body for the length of a test scope and restores its default afterwards, so a
// recording double never leaks into the next test run in the same process.
#pragma once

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

}  // namespace testing_support
