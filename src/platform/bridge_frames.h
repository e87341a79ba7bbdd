// The bridge server's reader of one client's stream: JSON lines up to a cap, and raw bodies read
// straight into their vectors, with what it holds counted against the connection's and the
// bridge's allowance of bytes in flight. Nothing outside src/platform/bridge*.cpp and the fuzz
// target of this reader includes this.
// Thread-safety: a FrameReader belongs to the one thread reading its connection; an InFlight is
// shared by every connection's reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::bridge {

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
    // bridge's allowance of bytes in flight.
    enum class Got { done, closed, too_long, connection_cap, bridge_cap };

    // Got::done with `line` valid until the next read.
    Got next_line(std::string_view& line);

    // Exactly `n` bytes into `body`, which grows as they arrive; the body's reservation stays
    // counted until release_body(). May throw std::bad_alloc.
    Got read_body(std::size_t n, std::vector<std::uint8_t>& body);
    // The body last read was handed over (or dropped): its reservation ends.
    void release_body() {
        refund(body_held_);
        body_held_ = 0;
    }

    // Reads past `n` bytes without keeping them, so the stream stays in step after a frame whose
    // body is not taken. Got::done or Got::closed.
    Got skip_body(std::size_t n);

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
};

}  // namespace platform::bridge
