// The bridge server's frame reader, fed one client's whole stream through a socket pair, read the
// way the server reads it: a JSON line, and after a line naming "bodyBytes" that many raw bytes,
// kept or skipped. The first byte picks the caps (a short line limit, an allowance of bytes in
// flight that a body or a long line passes), so every refusal is reached. Beyond surviving, it
// holds the reader to its promises: a line never holds a line feed nor passes its limit, a body
// read whole has exactly its size, what the reader holds is what it counted against the bridge,
// and it gives all of it back.
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "bridge/frames.h"
#include "bridge/wire.h"
#include "fuzz_check.h"
#include "json/json.h"

namespace {

using bridge::FrameReader;
using bridge::InFlight;
using bridge::READ_CHUNK;

// A stream this long still fits into the socket's buffer, so it is written whole before it is read.
constexpr std::size_t MAX_STREAM = 64 * 1024;
constexpr std::size_t MAX_BODY = 64 * 1024;

struct Caps {
    std::size_t line;
    std::size_t per_connection;
    std::size_t total;
};

Caps caps_for(unsigned char first) {
    static constexpr std::size_t LINES[] = {16, 200, 4096, 640u << 20};
    static constexpr std::size_t HELD[] = {READ_CHUNK / 2, READ_CHUNK + 100, 2 * READ_CHUNK + 4096, 1u << 30};
    return {LINES[first & 3], HELD[(first >> 2) & 3], HELD[(first >> 4) & 3]};
}

// Reads every frame of the stream as the server does, until it ends or a cap stops it.
void read_stream(FrameReader& in, const InFlight& in_flight, const Caps& caps) {
    for (;;) {
        std::string_view line;
        auto got = in.next_line(line);
        FUZZ_CHECK(in.held() == in_flight.held());
        if (got != FrameReader::Got::done) return;
        FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        FUZZ_CHECK(line.size() <= caps.line);
        auto frame = json::parse(line);
        if (!frame || !frame->is_object()) continue;
        auto bytes = frame->find("bodyBytes");
        if (bytes == frame->end()) continue;
        auto n = json::as_u64(*bytes);
        if (!n || *n > MAX_BODY) return;
        const auto size = static_cast<std::size_t>(*n);
        // A frame without the launch key has its body read past, as the server does.
        if (!frame->contains("key")) {
            std::size_t left = size;
            if (in.skip_body(left) == FrameReader::Got::closed) return;
            FUZZ_CHECK(in.held() == in_flight.held());
            continue;
        }
        std::vector<std::uint8_t> body;
        got = in.read_body(size, body);
        FUZZ_CHECK(in.held() == in_flight.held());
        if (got != FrameReader::Got::done) return;
        FUZZ_CHECK(body.size() == size);
        in.release_body();
        FUZZ_CHECK(in.held() == in_flight.held());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > MAX_STREAM) return -1;
    const Caps caps = caps_for(data[0]);
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    int buffer = 4 * MAX_STREAM;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    FUZZ_CHECK(bridge::wire::send_all(fds[1], fuzz::text_of(data + 1, size - 1)).ok());
    ::shutdown(fds[1], SHUT_WR);
    InFlight in_flight(caps.total);
    {
        FrameReader in(fds[0], caps.line, caps.per_connection, in_flight);
        read_stream(in, in_flight, caps);
    }
    FUZZ_CHECK(in_flight.held() == 0);
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
