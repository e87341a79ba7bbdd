// Stack capture and symbol lookup through GCC's libbacktrace.
#include "platform/stack.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <limits>

namespace platform {
namespace {

// Failures of the reader (no debug information, an unreadable binary) leave a frame without its
// name or line; they are no error of the report that asked.
void ignore_error(void*, const char*, int) {}

backtrace_state* reader() {
    // Made once; libbacktrace has no way to free it, and reports may come until the process ends.
    static backtrace_state* const state = backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
    return state;
}

std::string demangled(const char* name) {
    if (name == nullptr) return {};
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = (status == 0 && out != nullptr) ? out : name;
    std::free(out);
    return text;
}

struct Capture {
    std::vector<std::uintptr_t>* addresses;
    std::size_t max_depth;
};

int add_address(void* data, std::uintptr_t pc) {
    auto* capture = static_cast<Capture*>(data);
    // The unwinder ends some stacks with an address of all ones: no frame.
    if (pc == std::numeric_limits<std::uintptr_t>::max()) return 1;
    capture->addresses->push_back(pc);
    return capture->addresses->size() >= capture->max_depth ? 1 : 0;
}

struct Lookup {
    std::uintptr_t address;
    std::vector<StackFrame>* frames;
    std::size_t first;  // the index of this address's first frame
};

int add_frame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto* lookup = static_cast<Lookup*>(data);
    lookup->frames->push_back(StackFrame{lookup->address, demangled(function), file ? file : "", line});
    return 0;
}

void name_from_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    auto* name = static_cast<std::string*>(data);
    if (symbol != nullptr) *name = demangled(symbol);
}

}  // namespace

// Not inlined, so that skipping one frame leaves out exactly this function.
__attribute__((noinline)) std::vector<std::uintptr_t> capture_stack(std::size_t max_depth) {
    std::vector<std::uintptr_t> addresses;
    backtrace_state* state = reader();
    if (state == nullptr || max_depth == 0) return addresses;
    addresses.reserve(max_depth);
    Capture capture{&addresses, max_depth};
    backtrace_simple(state, /*skip=*/1, add_address, ignore_error, &capture);
    return addresses;
}

std::vector<StackFrame> frames_of(const std::vector<std::uintptr_t>& addresses) {
    std::vector<StackFrame> frames;
    backtrace_state* state = reader();
    for (const std::uintptr_t address : addresses) {
        Lookup lookup{address, &frames, frames.size()};
        if (state != nullptr) backtrace_pcinfo(state, address, add_frame, ignore_error, &lookup);
        if (frames.size() == lookup.first) frames.push_back(StackFrame{address, {}, {}, 0});
        // The debug information often names a function by its bare name ("TestBody"); the symbol
        // table names the function the address lies in in full, with its namespaces and
        // parameters, and names it where there is no debug information at all. Inlined calls,
        // which have no symbol of their own, keep the names the debug information gives them.
        std::string symbol;
        if (state != nullptr) backtrace_syminfo(state, address, name_from_symbol, ignore_error, &symbol);
        if (!symbol.empty()) frames.back().function = std::move(symbol);
    }
    return frames;
}

}  // namespace platform
