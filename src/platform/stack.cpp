// Stack capture (glibc's backtrace) and symbol lookup through elfutils' libdwfl.
#include "platform/stack.h"

#include <cxxabi.h>
#include <elfutils/libdw.h>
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

// The line of `pc` from the compilation unit whose ranges hold it, found by walking the module's
// units: the way for a module without an address index (`.debug_aranges`, which clang leaves out
// unless asked), where libdwfl's own lookup finds no unit. Null when no unit holds it.
Dwarf_Line* line_from_units(Dwfl_Module* module, Dwarf_Addr pc) {
    Dwarf_Addr bias = 0;
    for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, &bias); unit != nullptr;
         unit = dwfl_module_nextcu(module, unit, &bias)) {
        if (dwarf_haspc(unit, pc - bias) > 0) return dwarf_getsrc_die(unit, pc - bias);
    }
    return nullptr;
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
    } else if (Dwarf_Line* line = line_from_units(module, pc)) {
        int number = 0;
        const char* file = dwarf_linesrc(line, nullptr, nullptr);
        if (file != nullptr && dwarf_lineno(line, &number) == 0) {
            frame.file = file;
            frame.line = number;
        }
    }
    return frame;
}

}  // namespace

// Not inlined, so that it has a frame of its own and a return address into its caller. The walk
// starts at that return address: what lies before it is this function's own frame and whatever
// stands between it and the walk (a sanitizer's interceptor of `backtrace` adds a frame of its
// own), none of which is the caller's.
__attribute__((noinline)) std::vector<std::uintptr_t> capture_stack(std::size_t max_depth) {
    std::vector<std::uintptr_t> addresses;
    if (max_depth == 0) return addresses;
    void* const into_caller = __builtin_return_address(0);
    // Room for the frames before the caller's.
    constexpr std::size_t OWN_FRAMES = 4;
    std::vector<void*> raw(max_depth + OWN_FRAMES);
    const int found = ::backtrace(raw.data(), static_cast<int>(raw.size()));
    int first = 1;
    for (int i = 0; i < found && i <= static_cast<int>(OWN_FRAMES); ++i) {
        if (raw[static_cast<std::size_t>(i)] == into_caller) {
            first = i;
            break;
        }
    }
    for (int i = first; i < found && addresses.size() < max_depth; ++i)
        addresses.push_back(reinterpret_cast<std::uintptr_t>(raw[static_cast<std::size_t>(i)]));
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
