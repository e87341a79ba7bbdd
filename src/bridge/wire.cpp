// Socket plumbing shared by the command bridge's server and client.
#include "bridge/wire.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace bridge::wire {

// Builds the address without touching the file system, so a path that names nothing still passes;
// whether a server is there shows only at connect.
tolvane::Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.empty()) return tolvane::fail("the bridge socket path is empty");
    // Equality is refused too, because one byte stays for the terminating NUL: where sun_path has
    // 108 bytes, a path of 107 fits and one of 108 does not.
    if (native.size() >= sizeof(addr.sun_path))
        return tolvane::fail("the bridge socket path is too long (" + std::to_string(native.size()) +
                             " bytes, at most " + std::to_string(sizeof(addr.sun_path) - 1) + "): " +
                             native);
    // Copies no terminator; the zeroed `addr` supplies it.
    std::memcpy(addr.sun_path, native.data(), native.size());
    return addr;
}

// On success the caller owns the descriptor and must close it; each failure after the socket is
// opened closes it here.
tolvane::Result<int, ConnectFailure> connect_to(const std::filesystem::path& path) {
    auto addr = address_of(path);
    if (!addr) return tolvane::Err<ConnectFailure>{{0, addr.error(), std::nullopt}};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int code = errno;
        return tolvane::Err<ConnectFailure>{{code, std::string("cannot open a socket: ") + std::strerror(code), std::nullopt}};
    }
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Saved first, since close and lstat below may overwrite errno.
        int code = errno;
        ::close(fd);
        // A socket another user keeps to themselves (possible only where the folder was open to
        // others): whoever it is, it is no server of ours, and the start may take its place.
        struct stat st {};
        // lstat looks at the path itself, so a symbolic link does not count as a socket. If it
        // fails, the general message below is used, still with connect's code.
        if (code == EACCES && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid != ::geteuid())
            return tolvane::Err<ConnectFailure>{{code,
                                                 "refused: the bridge at " + path.string() + " is a socket of uid " +
                                                     std::to_string(st.st_uid) + ", not of this user (uid " +
                                                     std::to_string(::geteuid()) + ")",
                                                 st.st_uid}};
        return tolvane::Err<ConnectFailure>{
            {code, "cannot connect to " + path.string() + ": " + std::strerror(code), std::nullopt}};
    }
    // Who serves the socket: whoever could make the path lead elsewhere gets nothing of ours.
    ucred cred{};
    socklen_t len = sizeof cred;
    // An answer of the wrong length sets no errno, so EPROTO stands in for it.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        int code = len != sizeof cred ? EPROTO : errno;
        ::close(fd);
        return tolvane::Err<ConnectFailure>{
            {code, "cannot tell who serves " + path.string() + ": " + std::strerror(code), std::nullopt}};
    }
    if (cred.uid != ::geteuid()) {
        ::close(fd);
        return tolvane::Err<ConnectFailure>{{EPERM,
                                             "refused: the bridge at " + path.string() + " is served by uid " +
                                                 std::to_string(cred.uid) + ", not by this user (uid " +
                                                 std::to_string(::geteuid()) + ")",
                                             cred.uid}};
    }
    return fd;
}

tolvane::Status send_all(int fd, std::string_view bytes) {
    // A send may take only part: if 4 of 10 bytes go, the next round offers the other 6. On an
    // error the caller is not told how much was already written.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tolvane::fail(std::string("cannot write to the bridge: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

long send_now(int fd, std::span<const std::string_view> pieces, std::size_t from) {
    // Pieces past the eighth are left for the caller's next write, as any short count is.
    iovec parts[8];
    std::size_t count = 0;
    for (std::string_view p : pieces) {
        // Finds where the last write stopped. With pieces of 5, 1 and 10 bytes and `from` 7, the
        // first leaves 2, the second leaves 1, and the third is sent from its byte 1, 9 bytes
        // long. Empty pieces drop out here as well.
        if (from >= p.size()) {
            from -= p.size();
            continue;
        }
        p.remove_prefix(from);
        from = 0;
        if (count == std::size(parts)) break;
        parts[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    // Nothing left to send also answers 0, as a full socket does, so the caller has to compare its
    // own count with the total.
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    for (;;) {
        // MSG_DONTWAIT applies to this call alone, so it does not wait even on a blocking
        // descriptor.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

long send_now(int fd, std::initializer_list<std::string_view> pieces) {
    return send_now(fd, std::span<const std::string_view>(pieces.begin(), pieces.size()), 0);
}

tolvane::Status send_all(int fd, std::initializer_list<std::string_view> pieces) {
    std::vector<iovec> parts;
    parts.reserve(pieces.size());
    for (std::string_view p : pieces)
        if (!p.empty()) parts.push_back(iovec{const_cast<char*>(p.data()), p.size()});
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr msg{};
        msg.msg_iov = parts.data() + first;
        // sendmsg refuses more than IOV_MAX parts at once; the others go in later rounds.
        msg.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tolvane::fail(std::string("cannot write to the bridge: ") + std::strerror(errno));
        }
        // Skip what was written: whole pieces first, then the front of a partly written one.
        auto written = static_cast<std::size_t>(n);
        // With pieces of 5, 1 and 10 bytes and 8 written, the first two are passed, 2 remain, and
        // the third goes on from its byte 2 with 8 to send.
        while (first < parts.size() && written >= parts[first].iov_len) {
            written -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size() && written > 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + written;
            parts[first].iov_len -= written;
        }
    }
    return {};
}

// A fixed point on the steady clock lets several waits share one time budget, and changes to the
// system time do not move it.
std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
}

Wait wait_readable(int fd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            // Worked out anew each round, so interruptions do not lengthen the wait. The cast cuts
            // fractions: 2.7 ms left becomes 2, and the poll gets 3.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // A deadline already past still polls for 1 ms, so input that is waiting is reported
            // as ready rather than timed out.
            if (left.count() < 0) left = std::chrono::milliseconds(0);
            // Rounded up so a short wait does not spin on zero-length polls.
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r > 0) return Wait::ready;  // readable, hung up or failed: the read tells which
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Wait::failed;
        // A poll capped at 1 << 30 ms (about 12 days) can end before a distant deadline; the loop
        // then waits again.
        if (deadline && Clock::now() >= *deadline) return Wait::timed_out;
    }
}

// `room` must be above 0: a read of no bytes returns 0, which callers take for the end of the
// stream.
long receive_some(int fd, void* into, std::size_t room) {
    for (;;) {
        ssize_t n = ::recv(fd, into, room, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

}  // namespace bridge::wire
