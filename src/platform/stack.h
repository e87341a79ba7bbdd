// The calling thread's stack, for crash reports: its return addresses, taken at once and cheaply
// on the reporting thread (glibc's `backtrace`, the compiler's unwinder), and later the frames
// behind them, through elfutils' libdwfl: the function from the module's symbol table, the file
// and line from the line table of the one compilation unit the address lies in, found through the
// module's address index (`.debug_aranges`), or, in a module without one (clang's default), by
// walking its units' headers and ranges. Nothing else of the debug information is read, so the
// first lookup stays quick and small even in a large binary.
//
// Thread-safety: both functions may be called from any thread at any time; lookups share one
// session over the process's modules, made on first use and kept for the life of the process,
// behind one lock. Modules loaded after that first use are not known to it.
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
// A return address points just past its call; lookups use the byte before it.
std::vector<std::uintptr_t> capture_stack(std::size_t max_depth = MAX_STACK_DEPTH);

struct StackFrame {
    std::uintptr_t address = 0;
    std::string function{};  // demangled; empty when no name is known for the address
    std::string file{};      // the source file as the debug information names it; empty when unknown
    int line = 0;            // 0 when unknown
    bool operator==(const StackFrame&) const = default;
};

// How much a frame tells: the function's name alone (the symbol table only, quick in any binary),
// or also the file and line (which reads the line table of the address's compilation unit).
enum class FrameDetail { names, lines };

// The frames of `addresses` (as `capture_stack` gives them), innermost first, one per address: the
// function the address lies in, named by its symbol (namespaces and parameters included) when the
// module's symbol table has one, and with `FrameDetail::lines` the file and line of the call when
// the module carries debug information. An address in no module keeps only itself.
std::vector<StackFrame> frames_of(const std::vector<std::uintptr_t>& addresses,
                                  FrameDetail detail = FrameDetail::lines);

}  // namespace platform
