// The holder of a listening TCP port, from /proc/net/tcp{,6} and /proc/<pid>/fd.
#include "platform/port_holder.h"

#include <arpa/inet.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/tcp_peers.h"

namespace platform {
namespace {

constexpr std::uint8_t LISTENING = 10;

// Reads to the end of the stream instead of asking for a size, which /proc files report as 0. A
// file that can't be opened gives an empty string.
std::string whole_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string end_text(const TcpEnd& end) {
    bool mapped = end.address[10] == 0xff && end.address[11] == 0xff;
    for (std::size_t i = 0; i < 10; ++i) mapped = mapped && end.address[i] == 0;
    char text[INET6_ADDRSTRLEN] = {};
    if (mapped) {
        ::inet_ntop(AF_INET, end.address.data() + 12, text, sizeof text);
        return std::string(text) + ":" + std::to_string(end.port);
    }
    ::inet_ntop(AF_INET6, end.address.data(), text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(end.port);
}

std::optional<pid_t> pid_of(const std::string& name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number: "123" passes, "self" and "12a" don't.
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The first process among those this user may look into with a descriptor on socket `inode`.
std::optional<pid_t> holder_of_inode(std::uint64_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    // Error codes instead of exceptions, because processes end during the walk and other users' fd
    // folders can't be read. An error inside one process moves on to the next; an error on /proc
    // itself ends the search.
    for (auto proc = std::filesystem::directory_iterator("/proc", ec);
         !ec && proc != std::filesystem::directory_iterator(); proc.increment(ec)) {
        const auto pid = pid_of(proc->path().filename().native());
        if (!pid) continue;
        std::error_code fd_ec;
        for (auto fd = std::filesystem::directory_iterator(proc->path() / "fd", fd_ec);
             !fd_ec && fd != std::filesystem::directory_iterator(); fd.increment(fd_ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(fd->path(), link_ec).native() == wanted && !link_ec) return pid;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<PortHolder> port_holder(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (const TcpSocketRow& row : parse_tcp_table(whole_file(table))) {
            // An inode of 0 can't be matched to a descriptor's link.
            if (row.local.port != port || row.state != LISTENING || row.inode == 0) continue;
            const auto pid = holder_of_inode(row.inode);
            if (!pid) continue;
            std::string program = whole_file(("/proc/" + std::to_string(*pid) + "/comm").c_str());
            while (!program.empty() && (program.back() == '\n' || program.back() == '\r')) program.pop_back();
            // The process may have ended since its descriptor was found; its name is then empty
            // and the next row is tried.
            if (program.empty()) continue;
            return PortHolder{end_text(row.local), program, *pid};
        }
    }
    return std::nullopt;
}

std::string port_holder_text(const PortHolder& holder) {
    return holder.address + " is held by " + holder.program + " (pid " + std::to_string(holder.pid) + ")";
}

}  // namespace platform
