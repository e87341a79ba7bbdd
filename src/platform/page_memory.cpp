// Blocks mapped on their own for C libraries' allocation hooks, and the allocator's kept pages given
// back (glibc's malloc_trim).
#include "platform/page_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace platform {

namespace {

// Before each block its mapped size, so a free without a size can unmap it; as large as malloc's
// alignment, so what follows is aligned as malloc's blocks are.
constexpr std::size_t BLOCK_HEADER = alignof(std::max_align_t);

}  // namespace

void* allocate_pages(std::size_t size) noexcept {
    if (size > SIZE_MAX - BLOCK_HEADER) return nullptr;
    const std::size_t mapped = size + BLOCK_HEADER;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    *static_cast<std::size_t*>(p) = mapped;
    return static_cast<char*>(p) + BLOCK_HEADER;
}

void free_pages(void* block) noexcept {
    if (!block) return;
    char* base = static_cast<char*>(block) - BLOCK_HEADER;
    ::munmap(base, *reinterpret_cast<std::size_t*>(base));
}

void give_free_memory_back() noexcept { ::malloc_trim(0); }

}  // namespace platform
