// Who is at the other end of a local TCP connection: TCP has no peer credentials, but on Linux the
// kernel knows the uid that owns every socket of the network namespace. The peer's socket is the
// one whose own end is the connection's remote end and whose remote end is the connection's own
// end; its uid is the user who made it. A loopback listener uses it to serve only connections of
// the user the app runs as.
//
// Each peer is looked up on its own in the kernel's socket tables (sock_diag, as `ss` asks them),
// so telling one connection's user costs the same however many sockets the machine holds; where
// that interface is missing, the tables' listing in /proc/net/tcp and /proc/net/tcp6 is read once
// for the batch. Only a socket still held by a process (an inode) and connected (established, or
// closing its own side) counts: one its program has closed, or one left in TIME_WAIT, is listed as
// owned by root, and a socket that is only connecting, or listening, at those ends is not the peer
// of a connection that was accepted. A peer that cannot be found has no owner, and a caller that
// admits only its own user turns it away.
//
// Thread-safety: every function may be called from any thread; nothing is kept between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace platform {

// One end of a TCP connection: an IPv6 address (an IPv4 one in its mapped form, ::ffff:a.b.c.d)
// and a port.
struct TcpEnd {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const TcpEnd&) const = default;
};

// What is known of the peer of one connection.
struct TcpPeer {
    // The uid owning the peer's socket; none when it could not be told (`unknown_why` says why).
    std::optional<std::uint32_t> uid;
    std::string unknown_why;
    // True when the peer's socket is owned by this process's effective uid.
    bool own_user() const;
};

// The listed sockets of both tables, one row per socket.
struct TcpSocketRow {
    TcpEnd local;
    TcpEnd remote;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // 0: no process holds it any more
    std::uint8_t state = 0;   // the kernel's TCP state (1 established, 2 connecting, 10 listening, ...)
};

// Whether a socket in this TCP state can be the peer of a connection its listener accepted:
// established, or closing its own side (FIN_WAIT1, FIN_WAIT2, CLOSING, and CLOSE_WAIT, LAST_ACK).
bool connected_state(std::uint8_t state);

// The rows of one table's text (the header line and lines that do not read are passed over).
std::vector<TcpSocketRow> parse_tcp_table(std::string_view text);

// The owner of the socket with ends `local` and `remote` among `rows`: none when no held socket
// (inode above 0) in a connected state has them, or when two such have them with different owners.
std::optional<std::uint32_t> owner_among(const std::vector<TcpSocketRow>& rows, const TcpEnd& local,
                                         const TcpEnd& remote);

// The peers of these connected TCP sockets, in order: one look-up each, or, where the kernel does
// not answer them (it does not find the connection's own socket), one reading of both tables for
// them all. A connection whose ends cannot be asked, or whose peer is not listed, has no owner
// ("its ends cannot be read: <os text>", "its peer's socket is not listed"). Error: "cannot read
// /proc/net/tcp: <os text>". An unreadable tcp6 (as without IPv6) is no error: its sockets are
// then not listed.
tolvane::Result<std::vector<TcpPeer>> tcp_peers(const std::vector<int>& connections);

}  // namespace platform
