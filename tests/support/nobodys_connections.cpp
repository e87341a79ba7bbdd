// A forked child that drops to nobody and connects. The child only makes system calls between
// the fork and its end, as a child of a threaded process must.
#include "support/nobodys_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {
namespace {

constexpr int MOST_HELD = 4096;
constexpr int MOST_OWN_PAIRS = 7000;
// The child's own pairs and their listener, held until the child ends.
int own_pairs_held[2 * MOST_OWN_PAIRS + 1];

// Connections between two sockets of the child's own, both ends held, each set to end with a
// reset; false when one could not be made.
bool make_own_pairs(int pairs) {
    if (pairs <= 0) return true;
    if (pairs > MOST_OWN_PAIRS) return false;
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof own;
    if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
        ::listen(listening, 4096) != 0 || ::getsockname(listening, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        return false;
    const linger reset{1, 0};
    for (int i = 0; i < pairs; ++i) {
        const int out = ::socket(AF_INET, SOCK_STREAM, 0);
        if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) return false;
        const int in = ::accept(listening, nullptr, nullptr);
        if (in < 0) return false;
        ::setsockopt(out, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::setsockopt(in, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        own_pairs_held[2 * i] = out;
        own_pairs_held[2 * i + 1] = in;
    }
    own_pairs_held[2 * pairs] = listening;
    return true;
}

[[noreturn]] void run_child(std::uint16_t port, int count, NobodysConnections::Mode mode, int own_pairs, int command,
                            int report) {
    const gid_t no_groups[1] = {0};
    if (::setgroups(0, no_groups) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0 || !make_own_pairs(own_pairs)) {
        (void)!::write(report, "f", 1);
        ::_exit(1);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (mode == NobodysConnections::Mode::churn) {
        (void)!::write(report, "y", 1);
        const linger reset{1, 0};
        for (;;) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) continue;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
    }
    static int held[MOST_HELD];
    int made = 0;
    for (; made < count && made < MOST_HELD; ++made) {
        held[made] = ::socket(AF_INET, SOCK_STREAM, 0);
        if (held[made] < 0 ||
            ::connect(held[made], reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            break;
    }
    (void)!::write(report, made == count ? "y" : "f", 1);
    char c;
    if (::read(command, &c, 1) == 1) {
        for (int i = 0; i < made; ++i) ::close(held[i]);
        (void)!::write(report, "c", 1);
    }
    ::pause();
    ::_exit(0);
}

}  // namespace

NobodysConnections::NobodysConnections(std::uint16_t port, int count, Mode mode, int own_pairs) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
        // Only the two pipes stay open: a copy of a listening socket of this process would keep
        // its port listening after the test closed it.
        if (::dup2(to_child[0], 0) < 0 || ::dup2(from_child[1], 1) < 0) ::_exit(1);
        ::close_range(3, ~0U, 0);
        run_child(port, count, mode, own_pairs, 0, 1);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    command_ = to_child[1];
    report_ = from_child[0];
    char c = 0;
    made_ = ::read(report_, &c, 1) == 1 && c == 'y';
}

NobodysConnections::~NobodysConnections() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    if (command_ >= 0) ::close(command_);
    if (report_ >= 0) ::close(report_);
}

void NobodysConnections::close_all() {
    (void)!::write(command_, "c", 1);
    char c = 0;
    (void)!::read(report_, &c, 1);
}

}  // namespace testing_support
