// Large files no compressor shrinks, for the tests where a slow disk or a kill meets a write of
// many megabytes: photo `n` of `version` is 9 MiB of its own bytes, so a file cut short or mixed
// from two versions is told apart from every whole one. Header only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/files.h"

namespace testing_support::photos {

inline constexpr std::size_t PHOTO_BYTES = std::size_t{9} << 20;

inline std::string photo_path(int n) { return "photos/p" + std::to_string(n) + ".jpg"; }

inline std::string photo(int n, int version) {
    std::string bytes(PHOTO_BYTES, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull * std::uint64_t(n * 7 + version + 1);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
    }
    return bytes;
}

// Each of the `count` photos below `root` is whole: version `a` or version `b`, nothing else.
inline void expect_whole_photos(const std::filesystem::path& root, int count, int a, int b, const std::string& where) {
    for (int n = 0; n < count; ++n) {
        const std::filesystem::path file = root / photo_path(n);
        ASSERT_TRUE(std::filesystem::exists(file)) << where << ": " << photo_path(n) << " is gone";
        const std::string bytes = read_file(file);
        ASSERT_TRUE(bytes == photo(n, a) || bytes == photo(n, b))
            << where << ": " << photo_path(n) << " is neither old nor new (" << bytes.size() << " of " << PHOTO_BYTES
            << " bytes)";
    }
}

}  // namespace testing_support::photos
