// Memory straight from the system for the pieces of a large text (an answer written while a walk
// goes, a long line read from the bridge): each block is mapped on its own and goes back to the
// system the moment it is freed, whatever the allocator would otherwise keep of a large free (its
// threshold for mapping a block on its own rises with every such block it frees, and a freed block
// inside its heap stays resident).
//
// Thread-safety: stateless; any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <string>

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

}  // namespace platform
