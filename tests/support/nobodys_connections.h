// Connections to a loopback port made by another user of the machine, for tests that run as root:
// a child of this process that becomes nobody (uid and gid 65534, no groups) before it connects.
// It either holds its connections open until told to close them, or churns: connects and resets
// again and again, as fast as it can, until it is stopped. Before that it may fill the kernel's
// socket tables with connections of its own (both ends held, to a listener of its own), as a busy
// machine's are.
//
// Thread-safety: one object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace testing_support {

class NobodysConnections {
public:
    enum class Mode { hold, churn };
    // Starts the child; in `hold` mode it returns once all `count` connections are made (or the
    // child failed: see `made`). In `churn` mode `count` is unused and it returns at once. First
    // the child makes `own_pairs` connections to a listener of its own (at most 7000) and holds
    // both ends; they end with a reset when the child is stopped, so they leave nothing behind.
    NobodysConnections(std::uint16_t port, int count, Mode mode = Mode::hold, int own_pairs = 0);
    // Stops the child (its connections close with it).
    ~NobodysConnections();
    NobodysConnections(const NobodysConnections&) = delete;
    NobodysConnections& operator=(const NobodysConnections&) = delete;

    // True when the child became nobody and, in `hold` mode, made every connection.
    bool made() const { return made_; }
    // `hold` mode: the child closes its connections in an orderly way (its sockets are then no
    // process's) and keeps running; returns once it has.
    void close_all();

private:
    pid_t child_ = -1;
    int command_ = -1;  // to the child
    int report_ = -1;   // from the child
    bool made_ = false;
};

}  // namespace testing_support
