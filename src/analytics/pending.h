// The queue that holds the client's requests until the UI starts it.
//
// Thread-safety: a plain value; the client keeps it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "analytics/analytics.h"

namespace analytics {

struct PendingQueue {
    static constexpr std::size_t CAPACITY = 64;

    std::deque<Command> commands;
    // Requests discarded because the queue was full.
    std::uint64_t dropped = 0;

    // Appends the command; a full queue first drops its oldest entry (the first drop is logged).
    void push(Command command);
    // Empties the queue in replay order: every identify and set_feature_flags first, then the
    // rest, each group in arrival order, so events that waited go out under the identity and with
    // the flags that were set meanwhile.
    std::vector<Command> drain();
};

}  // namespace analytics
