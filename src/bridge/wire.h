// Socket plumbing shared by the command bridge's server and client: Unix socket addresses,
// connecting, writing whole buffers without SIGPIPE, and waiting for input with a deadline.
// Nothing but the bridge's own sources includes this.
// Thread-safety: every function is safe on any thread; a descriptor is the caller's to share.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace bridge::wire {

using Clock = std::chrono::steady_clock;

// A Unix socket address for `path`; fails when the path does not fit into sun_path.
tolvane::Result<sockaddr_un> address_of(const std::filesystem::path& path);

struct ConnectFailure {
    int code = 0;  // errno; 0 when the path itself was unusable; EPERM for another user's server
    std::string message;
    // The uid of the server's process when it is not this user's (or, with `code` EACCES, of a
    // socket file another user keeps to themselves).
    std::optional<unsigned> foreign_uid;
    const std::string& text() const { return message; }
};
// A connected, close-on-exec stream socket to a server of this user's own: before anything is sent,
// the server's peer credentials (SO_PEERCRED) must carry this process's effective uid. Another
// user's server fails with "refused: the bridge at <path> is served by uid N, not by this user
// (uid M)" and its uid, and nothing is written to it; a socket file of another user's that this
// user may not connect to fails with "refused: the bridge at <path> is a socket of uid N, not of
// this user (uid M)", code EACCES and its owner's uid.
tolvane::Result<int, ConnectFailure> connect_to(const std::filesystem::path& path);

// Writes every byte (MSG_NOSIGNAL: a closed peer is an error, never a signal).
tolvane::Status send_all(int fd, std::string_view bytes);
// The same for several pieces written as one stream (a frame's line, its newline, its body),
// gathered so a small frame costs one system call.
tolvane::Status send_all(int fd, std::initializer_list<std::string_view> pieces);

// Writes as much of the pieces as the socket takes at once, never waiting: the count written
// (possibly short, 0 when the socket is full), or -1 on an error (errno set).
long send_now(int fd, std::initializer_list<std::string_view> pieces);
// The same from byte `from` of the pieces on (what an earlier short write left).
long send_now(int fd, std::span<const std::string_view> pieces, std::size_t from);

// The deadline `timeout` from now, or none.
std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::milliseconds> timeout);

enum class Wait { ready, timed_out, failed };
// Waits until `fd` is readable (or has hung up), or the deadline passes.
Wait wait_readable(int fd, std::optional<Clock::time_point> deadline);

// Reads what is available (at most `room` bytes) after wait_readable said ready: the count,
// 0 at end of stream, -1 on an error (errno set).
long receive_some(int fd, void* into, std::size_t room);

}  // namespace bridge::wire
