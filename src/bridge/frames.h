// The bridge server's reader of one client's stream: JSON lines up to a cap, and raw bodies read
// straight into their vectors, with what it holds counted against the connection's and the
// bridge's allowance of bytes in flight. It reads blocking and non-blocking sockets alike: on a
// non-blocking one a frame that has not arrived whole answers Got::pending, and the next call goes
// on where this one stopped. Nothing but the bridge's own sources and the fuzz target of this reader
// includes this.
// Thread-safety: a FrameReader is used by one thread at a time (the bridge's loop, or the task it
// hands a long line to while the loop leaves the connection alone); an InFlight is shared by every
// connection's reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// Bytes a line buffer grows by, and a body read asks for, while a frame arrives.
inline constexpr std::size_t READ_CHUNK = 256 * 1024;
// Bytes asked of the socket per read while assembling a line (read on the reader's stack).
inline constexpr std::size_t STACK_READ_CHUNK = 64 * 1024;

// What the readers of every connection hold for frames still arriving, against the bridge's cap.
class InFlight {
public:
    explicit InFlight(std::size_t limit) : limit_(limit) {}
    // Takes `n` bytes of the allowance; false (nothing taken) when that would pass the cap.
    bool take(std::size_t n);
    void give_back(std::size_t n) { held_ -= n; }
    std::size_t held() const { return held_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// Reads one client's stream: lines up to a cap, and raw bodies straight into their vectors. What
// it holds (its read buffer, a body being read) is reserved as bytes arrive, never ahead by a
// declared size, and counted against the connection's and the bridge's caps.
class FrameReader {
public:
    FrameReader(int fd, std::size_t max_line, std::size_t max_held, InFlight& in_flight)
        : fd_(fd), max_line_(max_line), max_held_(max_held), in_flight_(in_flight) {}
    ~FrameReader() { refund(held_); }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // `connection_cap` and `bridge_cap`: the next byte would pass the connection's or the
    // bridge's allowance of bytes in flight. `pending`: the socket has nothing more for now (it is
    // non-blocking) or this round's allowance of reads is spent; call again later.
    enum class Got { done, closed, too_long, connection_cap, bridge_cap, pending };

    // How many bytes the calls until the next allow() may take from the socket (by default no
    // limit), so that one client sending fast cannot keep the loop that serves all from the rest.
    void allow(std::size_t bytes) { allowance_ = bytes; }

    // Got::done with `line` valid until the next read.
    Got next_line(std::string_view& line);
    // Whether a whole line waits in the buffer already, so next_line answers it without reading.
    bool has_whole_line();
    // Whether part of a line, and no whole one, waits in the buffer: a line has begun arriving.
    bool line_begun();

    // Exactly `n` bytes into `body`, which grows as they arrive; the body's reservation stays
    // counted until release_body(). `body` starts empty; after Got::pending the next call with
    // the same `body` goes on. May throw std::bad_alloc.
    Got read_body(std::size_t n, std::vector<std::uint8_t>& body);
    // The body last read was handed over (or dropped): its reservation ends.
    void release_body() {
        refund(body_held_);
        body_held_ = 0;
    }

    // Reads past `left` bytes without keeping them, so the stream stays in step after a frame
    // whose body is not taken; `left` counts down (after Got::pending, the next call goes on).
    // Got::done, Got::closed or Got::pending.
    Got skip_body(std::size_t& left);

    // Bytes reserved for this connection (its read buffer and the body being read).
    std::size_t held() const { return held_; }

private:
    Got charge(std::size_t more);
    void refund(std::size_t less) {
        held_ -= less;
        in_flight_.give_back(less);
    }
    Got reserve_body(std::vector<std::uint8_t>& body, std::size_t n, std::size_t need);
    void drop_returned();
    void compact();
    Got fill();
    // One read of at most `room` bytes within the allowance: the count, or the Got that ends it.
    Got receive(void* into, std::size_t room, std::size_t& got);

    int fd_;
    std::size_t max_line_;
    std::size_t max_held_;  // this connection's cap on bytes in flight
    InFlight& in_flight_;
    std::size_t held_ = 0;       // buf_held_ + body_held_, counted in in_flight_
    std::size_t buf_held_ = 0;   // reserved for buf_
    std::size_t body_held_ = 0;  // reserved for the body being read
    std::string buf_;
    std::size_t head_ = 0;      // start of the unread data
    std::size_t scanned_ = 0;   // no newline before this offset (in the unread data)
    std::size_t returned_ = 0;  // bytes of the line last returned, dropped at the next read
    std::size_t allowance_ = SIZE_MAX;  // bytes the socket may still give before Got::pending
};

}  // namespace bridge
