// The start-up timeline in the log ("[boot] " lines) and the process log level from TOLVANE_LOG.
//
// Thread-safety: every function may be called from any thread. One process-wide record, behind
// one lock held only for its set and map operations, remembers which (step, window) pairs were
// traced and how often each window label was forgotten; no line is written under that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ground/result.h"
#include "logging/logging.h"

namespace boot_trace {

// The level TOLVANE_LOG asks for: trimmed, letters A-Z folded to lower case, then "off",
// "error", "warn"/"warning", "debug", "trace"; anything else (or unset, or not valid UTF-8) is
// info. Reads the environment at each call.
logging::Level log_level_from_env();
// The same rule on a given value (absent: unset).
logging::Level level_from_text(std::optional<std::string_view> value);

// One running step; its destruction writes the exit line.
class Step {
public:
    Step(std::string label, std::string_view name, std::uint64_t closes_at_start);
    Step(Step&&) noexcept;
    Step& operator=(Step&&) = delete;
    Step(const Step&) = delete;
    ~Step();

private:
    std::string label_;
    std::string_view name_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t closes_at_start_;
    bool moved_ = false;
};

// A step when this is the first call of `name` for `label` since a window with that label was
// last forgotten; otherwise nothing (and nothing is written). `name` must outlive the step (a
// fixed text of the program).
std::optional<Step> first_call(std::string_view name, std::string_view label);

// Marks the window as gone: its steps are traced again, and running ones report the closing.
void forget_window(std::string_view label);

void log_app_start(std::string_view version, logging::Level level);

struct NothingPersisted {};
struct Restored {
    std::uint64_t built = 0;
    std::uint64_t planned = 0;
};
struct Quickstart {
    std::uint64_t persisted = 0;
    std::uint64_t restorable = 0;
};
using LaunchPath = std::variant<NothingPersisted, Restored, Quickstart>;

void log_launch_path(const LaunchPath& path);
// The detail text of the launch-path line (without the "[boot] launch path: " lead).
std::string launch_path_detail(const LaunchPath& path);

// The OS and kernel texts of the start line, behind a seam so tests can make them fail.
struct SystemInfo {
    virtual ~SystemInfo() = default;
    virtual tolvane::Result<std::string> os_long_version() = 0;
    virtual tolvane::Result<std::string> kernel_version() = 0;
};
// Replaces the system-information source (nullptr restores the real one).
void set_system_info(SystemInfo* info);

inline constexpr std::string_view TARGET = "tolvane_desktop_lib::boot_trace";

}  // namespace boot_trace
