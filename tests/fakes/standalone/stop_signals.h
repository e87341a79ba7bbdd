// SIGINT and SIGTERM for the standalone fakes: blocked before any server thread starts, so the
// threads inherit the mask and only the main thread's wait sees them.
#pragma once

#include <signal.h>

namespace testing_support {

inline sigset_t block_stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

// Returns when SIGINT or SIGTERM arrives.
inline void wait_for_stop(const sigset_t& stop) {
    int got = 0;
    sigwait(&stop, &got);
}

}  // namespace testing_support
