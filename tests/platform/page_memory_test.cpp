// Blocks for C libraries' allocation hooks: aligned as malloc's, writable to their last byte, and
// answered as none when the size cannot be mapped, never a block too small.
#include "platform/page_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {
namespace page_memory_test {

TEST(PageMemory, BlocksOfEverySizeAreAlignedWritableAndGiveBack) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{4080}, std::size_t{4096}, std::size_t{300 * 1024}}) {
        void* block = platform::allocate_pages(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
        std::memset(block, 0xab, size);
        EXPECT_EQ(static_cast<unsigned char*>(block)[size - 1], 0xab) << size;
        platform::free_pages(block);
    }
    platform::free_pages(nullptr);
}

TEST(PageMemory, ASizeThatCannotBeMappedIsNone) {
    EXPECT_EQ(platform::allocate_pages(SIZE_MAX), nullptr);
    EXPECT_EQ(platform::allocate_pages(SIZE_MAX - 8), nullptr);
    EXPECT_EQ(platform::allocate_pages(std::size_t{1} << 62), nullptr);
}

}  // namespace page_memory_test
}  // namespace
