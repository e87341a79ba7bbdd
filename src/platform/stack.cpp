// Stack capture (glibc's backtrace) and symbol lookup through elfutils' libdwfl.
#include "platform/stack.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::string demangled(const char* name) {
    if (name == nullptr) return {};
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = (status == 0 && out != nullptr) ? out : name;
    std::free(out);
    return text;
}

// One libdwfl session over this process's modules, reported on first use and kept for the life of
// the process. libdwfl is not safe for concurrent use, so one lock covers every lookup.
struct Symbols {
    std::mutex mutex;
    Dwfl* dwfl = nullptr;
};

Symbols& symbols() {
    static Symbols* const made = [] {
        auto* s = new Symbols;
        static char* debuginfo_path = nullptr;
        static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                                 &debuginfo_path};
        s->dwfl = dwfl_begin(&callbacks);
        if (s->dwfl == nullptr) return s;
        dwfl_report_begin(s->dwfl);
        const bool reported = dwfl_linux_proc_report(s->dwfl, ::getpid()) == 0 &&
                              dwfl_report_end(s->dwfl, nullptr, nullptr) == 0;
        if (!reported) {
            dwfl_end(s->dwfl);
            s->dwfl = nullptr;
        }
        return s;
    }();
    return *made;
}

StackFrame frame_at(Dwfl* dwfl, std::uintptr_t address, FrameDetail detail) {
    StackFrame frame{address, {}, {}, 0};
    // A return address follows its call: the call itself is the byte before.
    const Dwarf_Addr pc = address - 1;
    Dwfl_Module* module = dwfl_addrmodule(dwfl, pc);
    if (module == nullptr) return frame;
    if (const char* name = dwfl_module_addrname(module, pc)) frame.function = demangled(name);
    if (detail == FrameDetail::names) return frame;
    if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
        int number = 0;
        if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
            frame.file = file;
            frame.line = number;
        }
    }
    return frame;
}

}  // namespace

// Not inlined, so that leaving out the first address leaves out exactly this function.
__attribute__((noinline)) std::vector<std::uintptr_t> capture_stack(std::size_t max_depth) {
    std::vector<std::uintptr_t> addresses;
    if (max_depth == 0) return addresses;
    std::vector<void*> raw(max_depth + 1);
    const int found = ::backtrace(raw.data(), static_cast<int>(raw.size()));
    for (int i = 1; i < found; ++i) addresses.push_back(reinterpret_cast<std::uintptr_t>(raw[static_cast<std::size_t>(i)]));
    return addresses;
}

std::vector<StackFrame> frames_of(const std::vector<std::uintptr_t>& addresses, FrameDetail detail) {
    std::vector<StackFrame> frames;
    frames.reserve(addresses.size());
    Symbols& s = symbols();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::uintptr_t address : addresses) {
        frames.push_back(s.dwfl != nullptr && address != 0 ? frame_at(s.dwfl, address, detail)
                                                           : StackFrame{address, {}, {}, 0});
    }
    return frames;
}

}  // namespace platform
