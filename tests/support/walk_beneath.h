// Forcing the descriptor walk of `platform::open_beneath_no_links` for one test, so both ways of
// resolving beneath a root (the kernel's and the walk) are tested on any kernel.
#pragma once

#include "platform/dirfd.h"

namespace testing_support {

// Forces (or not) the walk while it lives; the kernel's way comes back at its end.
class WalkAlways {
public:
    explicit WalkAlways(bool walk) { platform::detail::walk_beneath_always(walk); }
    ~WalkAlways() { platform::detail::walk_beneath_always(false); }
    WalkAlways(const WalkAlways&) = delete;
    WalkAlways& operator=(const WalkAlways&) = delete;
};

}  // namespace testing_support
