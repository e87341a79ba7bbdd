// How much memory a process holds, for tests that bound what an answer costs the app and the
// client that reads it: the app's resident size and peak from /proc, and the peak of one run of
// `tolvane call` as the kernel counted it at its end.
//
// Thread-safety: any thread; `run_measuring_peak` blocks until its program ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/sanitizer_build.h"

namespace testing_support {

// True in a build under ThreadSanitizer: its shadow of every byte the program touches counts into
// the resident size (a 40 MiB answer read once grew the peak by 140 MB), so a bound on resident
// memory says nothing about the code there. AddressSanitizer's shadow is an eighth and fits.
inline constexpr bool resident_size_counts_sanitizer_shadow = built_under_thread_sanitizer;

// True in a build under AddressSanitizer: it keeps freed blocks aside for a while (its quarantine)
// rather than giving them back, so a peak over work that frees and makes large buffers in turn
// counts each of them, where the plain build reuses one, and the resident size does not fall
// back once the work is done.
inline constexpr bool resident_size_counts_freed_blocks = built_under_address_sanitizer;

// Bytes of a field of /proc/<pid>/status given in kB ("VmRSS:", "VmHWM:"); 0 when it is not there.
std::uint64_t status_bytes(pid_t pid, const char* field);

// Starts the process's resident peak ("VmHWM") again from its present size.
void reset_peak(pid_t pid);

struct MeasuredRun {
    int code = -1;           // exit code, or -1 when it ended by a signal or did not start
    std::string out;
    std::string err;
    std::uint64_t peak = 0;  // its resident peak in bytes (wait4's ru_maxrss)
};

// Runs `tolvane <args...>` as `app`'s clients run, its output going to files (so no pipe holds it
// up), and waits for it: its exit code, output and resident peak. The kernel counts the spawning
// process's resident size into that peak up to the exec, so this process's peak is started again
// from its present size first: the peak is the client's own unless this process holds more.
MeasuredRun run_measuring_peak(const AppProcess& app, const std::vector<std::string>& args);

}  // namespace testing_support
