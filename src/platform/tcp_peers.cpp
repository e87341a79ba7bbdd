// The owners of TCP peers, read from /proc/net/tcp and /proc/net/tcp6.
#include "platform/tcp_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace platform {
namespace {

std::string os_text(int error) { return std::strerror(error); }

// A whole /proc file (they report no size, so it is read to its end).
tolvane::Result<std::string> read_proc_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tolvane::fail(os_text(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return tolvane::fail(os_text(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

template <class Number>
bool read_number(std::string_view text, Number& out, int base) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" (tcp) or "0000000000000000FFFF00000100007F:1F90" (tcp6): the address as the
// kernel keeps it, printed 32 bits at a time in the host's order, and the port as a number.
std::optional<TcpEnd> parse_end(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t value = 0;
        if (!read_number(hex.substr(word * 8, 8), value, 16)) return std::nullopt;
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    TcpEnd end;
    if (hex.size() == 8) {
        end.address[10] = 0xff;
        end.address[11] = 0xff;
        std::memcpy(end.address.data() + 12, bytes.data(), 4);
    } else {
        end.address = bytes;
    }
    if (!read_number(text.substr(colon + 1), end.port, 16)) return std::nullopt;
    return end;
}

std::optional<TcpEnd> end_of(const sockaddr_storage& address) {
    TcpEnd end;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end.address[10] = 0xff;
        end.address[11] = 0xff;
        std::memcpy(end.address.data() + 12, &v4.sin_addr, 4);
        end.port = ntohs(v4.sin_port);
        return end;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(end.address.data(), &v6.sin6_addr, 16);
        end.port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

struct Ends {
    TcpEnd local;
    TcpEnd remote;
};

tolvane::Result<Ends> ends_of(int connection) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t local_size = sizeof local;
    socklen_t remote_size = sizeof remote;
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
        return tolvane::fail("its ends cannot be read: " + os_text(errno));
    auto own = end_of(local);
    auto peer = end_of(remote);
    if (!own || !peer) return tolvane::fail("its ends cannot be read: not a TCP connection");
    return Ends{*own, *peer};
}

}  // namespace

bool TcpPeer::own_user() const { return uid && *uid == static_cast<std::uint32_t>(::geteuid()); }

std::vector<TcpSocketRow> parse_tcp_table(std::string_view text) {
    std::vector<TcpSocketRow> rows;
    bool header = true;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (std::exchange(header, false)) continue;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        std::array<std::string_view, 10> fields{};
        std::size_t count = 0;
        while (count < fields.size()) {
            const std::size_t start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const std::size_t stop = line.find(' ');
            fields[count++] = line.substr(0, stop);
            line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
        }
        if (count < fields.size()) continue;
        auto local = parse_end(fields[1]);
        auto remote = parse_end(fields[2]);
        TcpSocketRow row;
        if (!local || !remote || !read_number(fields[7], row.uid, 10) || !read_number(fields[9], row.inode, 10))
            continue;
        row.local = *local;
        row.remote = *remote;
        rows.push_back(row);
    }
    return rows;
}

std::optional<std::uint32_t> owner_among(const std::vector<TcpSocketRow>& rows, const TcpEnd& local,
                                         const TcpEnd& remote) {
    std::optional<std::uint32_t> owner;
    for (const auto& row : rows) {
        if (row.inode == 0 || row.local != local || row.remote != remote) continue;
        if (owner && *owner != row.uid) return std::nullopt;
        owner = row.uid;
    }
    return owner;
}

tolvane::Result<std::vector<TcpPeer>> tcp_peers(const std::vector<int>& connections) {
    std::vector<TcpPeer> peers(connections.size());
    if (connections.empty()) return peers;
    // The ends first, then the tables: a peer that connected before its connection was accepted
    // is listed by the time the tables are read.
    std::vector<std::optional<Ends>> ends;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        auto found = ends_of(connections[i]);
        if (found) {
            ends.emplace_back(*found);
        } else {
            ends.emplace_back();
            peers[i].unknown_why = found.error();
        }
    }
    auto tcp = read_proc_file("/proc/net/tcp");
    if (!tcp) return tolvane::fail("cannot read /proc/net/tcp: " + tcp.error());
    std::vector<TcpSocketRow> rows = parse_tcp_table(*tcp);
    if (auto tcp6 = read_proc_file("/proc/net/tcp6")) {
        for (const auto& row : parse_tcp_table(*tcp6)) rows.push_back(row);
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (!ends[i]) continue;
        // The peer's socket has the connection's ends the other way round.
        peers[i].uid = owner_among(rows, ends[i]->remote, ends[i]->local);
        if (!peers[i].uid) peers[i].unknown_why = "its peer's socket is not listed";
    }
    return peers;
}

}  // namespace platform
