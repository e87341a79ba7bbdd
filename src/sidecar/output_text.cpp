// The sidecar's output as text (see output_text.h).
#include "sidecar/output_text.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "ground/utf8.h"

namespace sidecar::output {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t READ_BUFFER_BYTES = 8192;
// A buffer or a line that held more than this is given back once it is done with.
constexpr std::size_t GIVE_BACK_ABOVE = std::size_t{1} << 20;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view CUT_OPEN = "\xE2\x80\xA6[cut ";  // "…[cut "
constexpr std::string_view CUT_CLOSE = " bytes]";
constexpr std::size_t CUT_MARKER_MAX_BYTES = CUT_OPEN.size() + 20 + CUT_CLOSE.size();

std::string cut_marker(std::size_t bytes) {
    std::string marker(CUT_OPEN);
    marker.append(std::to_string(bytes)).append(CUT_CLOSE);
    return marker;
}

}  // namespace

LineReader::Outcome LineReader::next(std::string& line) {
    while (true) {
        const std::size_t lf = buffer_.find('\n', scan_);
        if (lf != std::string::npos) {
            hand_out(lf, line);
            return Outcome::line;
        }
        scan_ = buffer_.size();
        drop_past_cap();
        compact();
        const Outcome read = fill();
        if (read == Outcome::line) continue;
        if (read == Outcome::end && (start_ < buffer_.size() || pending_dropped_ > 0)) {
            hand_out(std::string::npos, line);
            return Outcome::line;
        }
        return read;
    }
}

void LineReader::hand_out(std::size_t lf, std::string& line) {
    std::size_t end = lf == std::string::npos ? buffer_.size() : lf;
    if (lf != std::string::npos) {
        // A CR before the LF ends the line; after a drop the kept bytes are not next to it.
        const std::size_t first_unkept = start_ + (pending_dropped_ > 0 ? keep_past_cap_ : 0);
        if (end > first_unkept && buffer_[end - 1] == '\r') {
            --end;
        } else if (pending_dropped_ > 0 && end == first_unkept && dropped_cr_) {
            --pending_dropped_;  // the CR dropped last was this line's ending
        }
    }
    const std::size_t length = end - start_;
    const bool past_cap = pending_dropped_ > 0 || length > max_line_;
    const std::size_t kept = past_cap ? std::min(length, keep_past_cap_) : length;
    const std::size_t next = lf == std::string::npos ? buffer_.size() : lf + 1;
    if (kept >= GIVE_BACK_ABOVE) {
        // A long line leaves with the buffer itself rather than as a copy of it.
        std::string rest = buffer_.substr(next);
        buffer_.erase(end);
        buffer_.erase(0, start_);
        buffer_.resize(kept);
        line.swap(buffer_);
        buffer_ = std::move(rest);
        start_ = scan_ = 0;
    } else {
        line.assign(buffer_, start_, kept);
        start_ = scan_ = next;
    }
    dropped_ = pending_dropped_ + (length - kept);
    pending_dropped_ = 0;
    dropped_cr_ = false;
}

void LineReader::drop_past_cap() {
    if (max_line_ == std::string::npos) return;
    const std::size_t held = buffer_.size() - start_;
    if (pending_dropped_ == 0 ? held <= max_line_ : held <= keep_past_cap_) return;
    // A line of exactly the cap whose CR came without its LF yet: the CR may be its line ending,
    // which the next byte tells.
    if (pending_dropped_ == 0 && held == max_line_ + 1 && buffer_.back() == '\r') return;
    dropped_cr_ = buffer_.back() == '\r';
    pending_dropped_ += held - keep_past_cap_;
    buffer_.resize(start_ + keep_past_cap_);
    scan_ = buffer_.size();
    if (buffer_.capacity() > GIVE_BACK_ABOVE && buffer_.size() < buffer_.capacity() / 4) buffer_.shrink_to_fit();
}

void LineReader::compact() {
    if (start_ == 0 || start_ < buffer_.size() / 2) return;
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
    if (buffer_.capacity() > GIVE_BACK_ABOVE && buffer_.size() < buffer_.capacity() / 4) buffer_.shrink_to_fit();
}

void LineReader::make_room(std::size_t more) {
    const std::size_t needed = buffer_.size() + more;
    if (needed <= buffer_.capacity() || max_line_ == std::string::npos || needed <= GIVE_BACK_ABOVE) return;
    // A long line gets, once, all the room the cap lets the buffer hold: memory the system hands
    // out only as it is written, and never the copy into a doubled buffer that growing by steps
    // makes (twice the line, for a moment, when it is hundreds of MiB).
    buffer_.reserve(std::max(needed, start_ + max_line_ + READ_BUFFER_BYTES));
}

LineReader::Outcome LineReader::fill() {
    char chunk[READ_BUFFER_BYTES];
    while (true) {
        if (!wait_for_bytes()) return Outcome::end;
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            owed_ -= std::min(owed_, static_cast<std::size_t>(n));
            make_room(static_cast<std::size_t>(n));
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return Outcome::line;
        }
        if (n == 0) return Outcome::end;
        if (errno == EINTR) continue;
        return Outcome::failed;
    }
}

bool LineReader::wait_for_bytes() {
    if (exit_fd_ < 0) return true;
    while (!child_ended_) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {exit_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true;  // the read below tells what is wrong
        }
        // The end is looked at first: a process that keeps the pipe from ever running dry
        // must not hide it.
        if (fds[1].revents != 0) {
            // What the child wrote before it ended is in the pipe by now: all of it is read.
            child_ended_ = true;
            int pending = 0;
            if (::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0) owed_ = static_cast<std::size_t>(pending);
            break;
        }
        if (fds[0].revents != 0) return true;
    }
    if (owed_ > 0) return true;
    if (!grace_end_) grace_end_ = Clock::now() + grace_;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*grace_end_ - Clock::now());
        if (left.count() <= 0) break;
        pollfd output{fd_, POLLIN, 0};
        const int n = ::poll(&output, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;
    }
    ended_by_exit_ = true;
    return false;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // A C1 control (U+0080 to U+009F).
            static constexpr char hex[] = "0123456789abcdef";
            const auto code = static_cast<unsigned char>(text[i + 1]);
            out.append("\\u00");
            out.push_back(hex[code >> 4]);
            out.push_back(hex[code & 0xf]);
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string capped(std::string_view prefix, std::string_view text, std::size_t dropped, Shown how, std::size_t cap) {
    struct Boundary {
        std::size_t shown;     // bytes of the result
        std::size_t consumed;  // bytes of `text` behind them
    };
    std::string out(prefix);
    Boundary roomy{out.size(), 0};  // the last boundary that leaves room for any marker
    std::vector<Boundary> tight;    // the boundaries after it
    std::string escaped;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8::sequence_length(text, i);
        std::string_view unit = length ? text.substr(i, length) : REPLACEMENT;
        if (how == Shown::logged) {
            escaped = escape_controls(unit);
            unit = escaped;
        }
        if (out.size() + unit.size() > cap) break;
        out.append(unit);
        i += length ? length : 1;
        if (out.size() + CUT_MARKER_MAX_BYTES <= cap) {
            roomy = {out.size(), i};
        } else {
            tight.push_back({out.size(), i});
        }
    }
    if (i == text.size() && dropped == 0) return out;
    const std::size_t whole = text.size() + dropped;
    Boundary cut = roomy;
    for (auto it = tight.rbegin(); it != tight.rend(); ++it) {
        if (it->shown + cut_marker(whole - it->consumed).size() <= cap) {
            cut = *it;
            break;
        }
    }
    out.resize(cut.shown);
    out.append(cut_marker(whole - cut.consumed));
    return out;
}

}  // namespace sidecar::output
