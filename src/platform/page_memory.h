// Memory straight from the system for the pieces of a large text (an answer written while a walk
// goes, a long line read from the bridge) and for what a short-lived thread holds: each block is
// mapped on its own and goes back to the system the moment it is freed, whatever the allocator
// would otherwise keep of a large free (its threshold for mapping a block on its own rises with
// every such block it frees, and a freed block inside its heap stays resident). A thread's own
// heap (the allocator gives each of the first threads one) is never given back by the allocator
// below the size that threshold doubled: some 200 KiB a thread that read and compressed files
// stayed resident after the thread was gone.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace platform {

template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }
    bool operator==(const PageAllocator&) const { return true; }
};

using PageString = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;
template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

// For a C library's allocation hooks (zlib's `zalloc` and `zfree`), which free without a size:
// `size` bytes mapped on their own, aligned as malloc's, or null when none are to be had.
void* allocate_pages(std::size_t size) noexcept;
// Gives back what `allocate_pages` answered (null: nothing).
void free_pages(void* block) noexcept;

// Gives the pages of memory freed but kept by the allocator (in the main heap and in the threads'
// heaps alike, as far as it can) back to the system. It walks every free block, so it is for after
// work that freed many megabytes, not for every call. It cannot shrink the free end of a thread's
// own heap: `keep_heaps_small` has each heap do that as it frees.
void give_free_memory_back() noexcept;

// Sets the allocator up, once for the process, so that free memory at the end of any heap goes
// back to the system as soon as more than HEAP_TRIM_BYTES of it collect, in the threads' own heaps
// as in the main one, and a block of MAPPED_BLOCK_BYTES or more is mapped on its own (given back
// the moment it is freed). By default the allocator raises both thresholds with every large block
// it frees (to 64 MiB and 32 MiB), and a thread's heap, whose small freed blocks are set aside
// unmerged, shrinks only on a large free: 15 searches at once of a folder of 600,000 files left
// 28 MB in each thread's heap, 700 MB in all, which nothing gave back. The app calls this first
// thing, before its threads start.
inline constexpr std::size_t HEAP_TRIM_BYTES = 4u << 20;
inline constexpr std::size_t MAPPED_BLOCK_BYTES = 1u << 20;
void keep_heaps_small() noexcept;

// A block of `size` bytes mapped on its own and left as the system gives it: a page becomes
// resident only once it is written, so a block sized for the worst case (a compressor's bound)
// costs what is written into it, and all of it goes back to the system when the block goes.
class PageBlock {
public:
    PageBlock() = default;
    explicit PageBlock(std::size_t size) : size_(size) {
        if (size_ == 0) return;
        void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
    }
    ~PageBlock() { release(); }
    PageBlock(PageBlock&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr, other.size_ = 0; }
    PageBlock& operator=(PageBlock&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_, size_ = other.size_;
            other.data_ = nullptr, other.size_ = 0;
        }
        return *this;
    }
    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    void release() {
        if (data_) ::munmap(data_, size_);
        data_ = nullptr, size_ = 0;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
