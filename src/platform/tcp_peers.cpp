// The owners of TCP peers, asked of the kernel's socket tables one by one (sock_diag), else read
// from /proc/net/tcp and /proc/net/tcp6.
#include "platform/tcp_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// --- One look-up each (sock_diag) ---

constexpr std::string_view NOT_LISTED = "its peer's socket is not listed";

bool is_mapped_v4(const TcpEnd& end) {
    for (std::size_t i = 0; i < 10; ++i)
        if (end.address[i] != 0) return false;
    return end.address[10] == 0xff && end.address[11] == 0xff;
}

// What the kernel answered for the socket with ends `local` and `remote`.
struct Found {
    enum class Kind { listed, not_listed, failed } kind = Kind::failed;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    std::uint8_t state = 0;
};

// The one socket whose own end is `local` and whose remote end is `remote`, asked of the kernel
// on the netlink socket `diag`. The answer is in the socket's queue once the request is sent, so
// nothing here waits.
Found look_up(int diag, const TcpEnd& local, const TcpEnd& remote, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    // A socket of either family with IPv4 ends (an IPv6 one with mapped addresses too) is found
    // by the IPv4 look-up, as an IPv4 packet would find it.
    const bool v4 = is_mapped_v4(local) && is_mapped_v4(remote);
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(local.port);
    request.id.idiag_dport = htons(remote.port);
    std::memcpy(request.id.idiag_src, local.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
    std::memcpy(request.id.idiag_dst, remote.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diag, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return {};

    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        const ssize_t got = ::recv(diag, answer, sizeof answer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        int left = static_cast<int>(got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            // An answer to an earlier request that was given up on is passed over.
            if (header->nlmsg_seq != sequence) continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
                const auto* error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
                return {error->error == -ENOENT ? Found::Kind::not_listed : Found::Kind::failed};
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return {};
            const auto* socket = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // The kernel found the socket by these ends; a different answer tells nothing.
            if (socket->id.idiag_sport != request.id.idiag_sport || socket->id.idiag_dport != request.id.idiag_dport)
                return {};
            return {Found::Kind::listed, socket->idiag_uid, socket->idiag_inode, socket->idiag_state};
        }
    }
}

// Each peer looked up on its own; false, with `peers` as they were, when the kernel does not
// answer such look-ups here (no netlink socket, no diagnostics for TCP, the connection's own
// socket not found although it is held, or a look-up that failed), and the tables must be read
// instead.
bool look_up_each(const std::vector<std::optional<Ends>>& ends, std::vector<TcpPeer>& peers) {
    const auto first = std::find_if(ends.begin(), ends.end(), [](const auto& e) { return e.has_value(); });
    if (first == ends.end()) return true;
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{diag};
    std::uint32_t sequence = 0;
    const Found own = look_up(diag, (*first)->local, (*first)->remote, ++sequence);
    if (own.kind != Found::Kind::listed || own.inode == 0) return false;
    std::vector<TcpPeer> found = peers;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (!ends[i]) continue;
        // The peer's socket has the connection's ends the other way round.
        const Found peer = look_up(diag, ends[i]->remote, ends[i]->local, ++sequence);
        if (peer.kind == Found::Kind::failed) return false;
        if (peer.kind == Found::Kind::listed && peer.inode != 0 && connected_state(peer.state))
            found[i].uid = peer.uid;
        else
            found[i].unknown_why = NOT_LISTED;
    }
    peers = std::move(found);
    return true;
}

}  // namespace

bool TcpPeer::own_user() const { return uid && *uid == static_cast<std::uint32_t>(::geteuid()); }

bool connected_state(std::uint8_t state) {
    // The kernel's numbering (include/net/tcp_states.h).
    enum : std::uint8_t { ESTABLISHED = 1, FIN_WAIT1 = 4, FIN_WAIT2 = 5, CLOSE_WAIT = 8, LAST_ACK = 9, CLOSING = 11 };
    switch (state) {
        case ESTABLISHED: case FIN_WAIT1: case FIN_WAIT2: case CLOSE_WAIT: case LAST_ACK: case CLOSING:
            return true;
        default:
            return false;
    }
}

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
        if (!local || !remote || !read_number(fields[3], row.state, 16) || !read_number(fields[7], row.uid, 10) ||
            !read_number(fields[9], row.inode, 10))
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
        if (row.inode == 0 || !connected_state(row.state) || row.local != local || row.remote != remote) continue;
        if (owner && *owner != row.uid) return std::nullopt;
        owner = row.uid;
    }
    return owner;
}

tolvane::Result<std::vector<TcpPeer>> tcp_peers(const std::vector<int>& connections) {
    std::vector<TcpPeer> peers(connections.size());
    if (connections.empty()) return peers;
    // The ends first, then the look-ups: a peer that connected before its connection was accepted
    // is listed by the time it is looked up.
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
    if (look_up_each(ends, peers)) return peers;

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
        if (!peers[i].uid) peers[i].unknown_why = NOT_LISTED;
    }
    return peers;
}

}  // namespace platform
