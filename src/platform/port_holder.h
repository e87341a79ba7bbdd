// Which program holds a local TCP port: the listening socket on that port is found in the kernel's
// tables (/proc/net/tcp, /proc/net/tcp6), and its inode among the descriptors of the processes
// this user may look into (/proc/<pid>/fd). The command line names it when the sign-in's port is
// taken, so the person knows what to quit.
//
// Thread-safety: may be called from any thread; nothing is kept between calls. It reads /proc and
// walks every process, so it is for a client's one-off question, not for the core's main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

struct PortHolder {
    std::string address;  // the socket's own end as bound: "127.0.0.1:8920", "[::]:8920"
    std::string program;  // the process's name as the system keeps it (/proc/<pid>/comm)
    pid_t pid = 0;
};

// The process that holds a socket listening on TCP `port` (of any local address), the first found;
// none when no such socket is listed, or no process this user may look into holds it (another
// user's, or one that ended meanwhile).
std::optional<PortHolder> port_holder(std::uint16_t port);

// "127.0.0.1:8920 is held by python3 (pid 1234)".
std::string port_holder_text(const PortHolder& holder);

}  // namespace platform
