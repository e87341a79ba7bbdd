// Another program holding a loopback port: a child process that binds 127.0.0.1:<port> (without
// SO_REUSEADDR) and listens until it is stopped, so a test can see what the core does when the
// port it needs is taken. Stopped by its pid when the object goes.
#pragma once

#include <cstdint>

#include "process/process.h"

namespace testing_support {

class PortHolder {
public:
    // Starts the holder and waits until it listens; throws std::runtime_error when it cannot.
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    pid_t pid() const { return child_.pid(); }

private:
    process::Child child_;
};

}  // namespace testing_support
