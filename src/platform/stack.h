// The calling thread's stack, for crash reports: its return addresses, taken at once and cheaply
// on the reporting thread, and later the frames behind them, with function names, source files
// and lines where the program (or a library) carries them. Both rest on GCC's libbacktrace, the
// library behind the standard library's stack traces: it unwinds with the compiler's unwinder and
// reads the running binaries' own debug information and symbol tables, so nothing is spawned and
// no file outside the process's own mappings is read.
//
// Thread-safety: both functions may be called from any thread at any time. The symbol reader is
// made on first use and kept for the life of the process (libbacktrace cannot free it); the first
// `frames_of` reads the debug information of the program, which takes a while for a large binary,
// so callers that hold a lock capture with `capture_stack` and resolve later, elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// At most this many addresses are kept, the innermost ones.
inline constexpr std::size_t MAX_STACK_DEPTH = 128;

// The return addresses of the calling thread, innermost first, from its caller outwards (this
// function's own frame is left out), at most `max_depth`. Empty when the stack cannot be walked.
std::vector<std::uintptr_t> capture_stack(std::size_t max_depth = MAX_STACK_DEPTH);

struct StackFrame {
    std::uintptr_t address = 0;
    std::string function{};  // demangled; empty when no name is known for the address
    std::string file{};      // the source file as the debug information names it; empty when unknown
    int line = 0;            // 0 when unknown
    bool operator==(const StackFrame&) const = default;
};

// The frames of `addresses` (as `capture_stack` gives them), innermost first. A call inlined at an
// address gives a frame of its own before the function it was inlined into, at the same address.
// The function an address lies in is named by its symbol (namespaces and parameters included)
// when the symbol table has one, else by the debug information; an inlined call by the debug
// information. Without debug information a frame has no file or line.
std::vector<StackFrame> frames_of(const std::vector<std::uintptr_t>& addresses);

}  // namespace platform
