// The workspace key (64-bit FNV-1a, cut to 8 hexadecimal digits).
#include "private_folders/project_hash.h"

#include <cstdint>

namespace private_folders {
namespace {

constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;
constexpr std::size_t KEY_DIGITS = 8;

std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t value = FNV_OFFSET_BASIS;
    for (unsigned char byte : text) {
        value ^= byte;
        value *= FNV_PRIME;  // unsigned: wraps at 64 bits
    }
    return value;
}

// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string hex_of(std::uint64_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string reversed;
    do {
        reversed.push_back(DIGITS[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace

std::string project_hash_str(std::string_view text) {
    std::string hex = hex_of(fnv1a64(text));
    if (hex.size() > KEY_DIGITS) hex.resize(KEY_DIGITS);
    return hex;
}

}  // namespace private_folders
