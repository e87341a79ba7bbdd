// The port holder: the program tolvane_port_holder, started and stopped by pid.
#include "fakes/port_holder.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/build_paths.h"

namespace testing_support {

PortHolder::PortHolder(std::uint16_t port) {
    process::Options options;
    options.argv = {testing_support::port_holder_binary().string(), std::to_string(port)};
    options.stderr_mode = process::Stdio::inherit;
    auto child = process::start(options);
    if (!child) throw std::runtime_error("port holder: " + child.error());
    child_ = std::move(*child);
    // It writes "listening\n" once bound, or ends.
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(child_.stdout_fd(), &c, 1) == 1) said += c;
    if (said != "listening\n") throw std::runtime_error("port holder could not bind " + std::to_string(port));
}

PortHolder::~PortHolder() {
    ::kill(child_.pid(), SIGKILL);
    (void)child_.wait();
}

}  // namespace testing_support
