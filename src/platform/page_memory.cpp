// Blocks mapped on their own for C libraries' allocation hooks, the allocator's kept pages given
// back (glibc's malloc_trim), and the allocator's thresholds (mallopt).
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

void keep_heaps_small() noexcept {
    // Freed small blocks are merged at once (no fast bins), so the free end of a heap grows as
    // memory is freed and is cut back past the fixed threshold, which no longer rises.
    ::mallopt(M_MXFAST, 0);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(HEAP_TRIM_BYTES));
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MAPPED_BLOCK_BYTES));
}

}  // namespace platform
