#include "lib/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tolvane {
namespace {

// Fills `bytes` from the kernel's random source. getrandom blocks only before the pool is first
// seeded at boot; a signal restarts it, and a short read takes the rest.
template <std::size_t N>
void uuid_random_fill(std::array<unsigned char, N>& bytes) {
    std::size_t done = 0;
    while (done < N) {
        const ssize_t n = ::getrandom(bytes.data() + done, N - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Never hand out a predictable id: a kernel without getrandom cannot run the app.
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

std::string uuid_v7_hex(std::chrono::system_clock::time_point now) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::uint64_t unix_ms = static_cast<std::uint64_t>(millis < 0 ? 0 : millis);
    std::array<unsigned char, 16> bytes{};
    std::array<unsigned char, 10> random{};
    uuid_random_fill(random);
    for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(unix_ms >> (8 * (5 - i)));
    for (std::size_t i = 0; i < random.size(); ++i) bytes[6 + i] = random[i];
    bytes[6] = static_cast<unsigned char>(0x70 | (bytes[6] & 0x0F));  // version 7
    bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3F));  // variant 10
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (const unsigned char b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

std::string uuid_v7_hex() { return uuid_v7_hex(std::chrono::system_clock::now()); }

}  // namespace tolvane
