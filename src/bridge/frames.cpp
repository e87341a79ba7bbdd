// The bridge server's reader of one client's stream (see frames.h).
#include "bridge/frames.h"

#include <cerrno>

#include <algorithm>

#include "bridge/wire.h"

namespace bridge {

bool InFlight::take(std::size_t n) {
    std::size_t now = held_.load();
    do {
        if (n > limit_ || now > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(now, now + n));
    return true;
}

FrameReader::Got FrameReader::next_line(std::string_view& line) {
    drop_returned();
    for (;;) {
        std::size_t from = std::max(scanned_, head_);
        std::size_t nl = buf_.find('\n', from);
        if (nl != std::string::npos) {
            std::size_t length = nl - head_;
            if (length > max_line_) return Got::too_long;
            line = std::string_view(buf_).substr(head_, length);
            returned_ = length + 1;
            return Got::done;
        }
        scanned_ = buf_.size();
        if (buf_.size() - head_ > max_line_) return Got::too_long;
        if (Got got = fill(); got != Got::done) return got;
    }
}

bool FrameReader::has_whole_line() {
    const std::size_t unread = head_ + returned_;
    if (buf_.find('\n', std::max(scanned_, unread)) != std::string::npos) return true;
    scanned_ = buf_.size();  // what was looked at is not looked at again
    return false;
}

bool FrameReader::line_begun() { return buf_.size() > head_ + returned_ && !has_whole_line(); }

FrameReader::Got FrameReader::read_body(std::size_t n, std::vector<std::uint8_t>& body) {
    drop_returned();
    // What arrived with the line; on a later call (after Got::pending) the buffer is empty.
    std::size_t buffered = std::min(n - body.size(), buf_.size() - head_);
    if (buffered > 0) {
        if (Got got = reserve_body(body, n, body.size() + buffered); got != Got::done) return got;
        body.insert(body.end(), buf_.data() + head_, buf_.data() + head_ + buffered);
        head_ += buffered;
        compact();
    }
    while (body.size() < n) {
        std::size_t have = body.size();
        if (Got got = reserve_body(body, n, std::min(n, have + READ_CHUNK)); got != Got::done) return got;
        // Only the room one read can fill is touched, so a client that stalls holds no more
        // than it sent.
        std::size_t room = std::min({n - have, body.capacity() - have, READ_CHUNK});
        body.resize(have + room);
        std::size_t got = 0;
        const Got read = receive(body.data() + have, room, got);
        body.resize(have + got);
        if (read != Got::done) return read;
    }
    return Got::done;
}

FrameReader::Got FrameReader::skip_body(std::size_t& left) {
    drop_returned();
    std::size_t buffered = std::min(left, buf_.size() - head_);
    head_ += buffered;
    compact();
    left -= buffered;
    char scratch[64 * 1024];
    while (left > 0) {
        std::size_t got = 0;
        if (Got read = receive(scratch, std::min(left, sizeof scratch), got); read != Got::done) return read;
        left -= got;
    }
    return Got::done;
}

FrameReader::Got FrameReader::receive(void* into, std::size_t room, std::size_t& got) {
    got = 0;
    if (allowance_ == 0) return Got::pending;
    long n = wire::receive_some(fd_, into, std::min(room, allowance_));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::pending;
    if (n <= 0) return Got::closed;
    got = static_cast<std::size_t>(n);
    if (allowance_ != SIZE_MAX) allowance_ -= got;
    return Got::done;
}

FrameReader::Got FrameReader::charge(std::size_t more) {
    if (more > max_held_ - held_) return Got::connection_cap;
    if (!in_flight_.take(more)) return Got::bridge_cap;
    held_ += more;
    return Got::done;
}

// Room for `need` bytes of a body of `n`: the capacity doubles (never past `n`), so a body costs a
// few moves while its reservation stays within twice what arrived.
FrameReader::Got FrameReader::reserve_body(std::vector<std::uint8_t>& body, std::size_t n, std::size_t need) {
    if (body.capacity() >= need) return Got::done;
    std::size_t capacity = std::min(n, std::max({need, body.capacity() * 2, READ_CHUNK}));
    if (Got got = charge(capacity - body_held_); got != Got::done) return got;
    body_held_ = capacity;
    body.reserve(capacity);
    return Got::done;
}

void FrameReader::drop_returned() {
    head_ += returned_;
    returned_ = 0;
    compact();
}

// Keeps the buffer from growing with the consumed front; a buffer a long line grew is let go once
// it is empty.
void FrameReader::compact() {
    if (head_ == buf_.size()) {
        buf_.clear();
        head_ = scanned_ = 0;
        if (buf_.capacity() > 4 * READ_CHUNK) {
            std::string().swap(buf_);
            refund(buf_held_);
            buf_held_ = 0;
        }
    } else if (head_ > READ_CHUNK && head_ > buf_.size() / 2) {
        buf_.erase(0, head_);
        scanned_ = scanned_ > head_ ? scanned_ - head_ : 0;
        head_ = 0;
    }
}

FrameReader::Got FrameReader::fill() {
    // What was read already goes before the buffer grows: a client paused with lines unread keeps
    // a buffer of one chunk, not one that grew past what it had consumed.
    if (buf_.capacity() < buf_.size() + STACK_READ_CHUNK && head_ > 0) {
        buf_.erase(0, head_);
        scanned_ = scanned_ > head_ ? scanned_ - head_ : 0;
        head_ = 0;
    }
    std::size_t old = buf_.size();
    if (buf_.capacity() < old + STACK_READ_CHUNK) {
        // The string doubles when it grows; reserved (and counted) before it does.
        std::size_t capacity = std::max(old + READ_CHUNK, buf_.capacity() * 2);
        if (Got got = charge(capacity - buf_held_); got != Got::done) return got;
        buf_held_ = capacity;
        buf_.reserve(capacity);
    }
    // Read into the stack and appended (within the capacity reserved above): growing the string
    // by a whole chunk first would zero it, which costs more than a short frame's whole trip.
    char chunk[STACK_READ_CHUNK];
    std::size_t got = 0;
    if (Got read = receive(chunk, sizeof chunk, got); read != Got::done) return read;
    buf_.append(chunk, got);
    return Got::done;
}

}  // namespace bridge
