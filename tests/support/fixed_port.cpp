#include "support/fixed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/port_holder.h"
#include "support/poll.h"

namespace testing_support {
namespace {

// Whether a socket of this test could bind 127.0.0.1:`port` now (a connection would queue up on a
// listener that never accepts, and then wait for good).
bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

std::optional<std::string> fixed_port_taken(std::uint16_t port, std::chrono::milliseconds within) {
    if (poll_until([port] { return bindable(port); }, within, std::chrono::milliseconds(200)))
        return std::nullopt;
    const auto holder = platform::port_holder(port);
    return "the test needs 127.0.0.1:" + std::to_string(port) + ", the product's fixed port, and " +
           (holder ? platform::port_holder_text(*holder) : std::string("it stays taken")) +
           " (another test's app, or another run's)";
}

}  // namespace testing_support
