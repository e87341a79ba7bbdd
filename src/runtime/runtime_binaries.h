// The runtime programs shipped gzip-compressed in the resource folder (`node.gz`, `uv.gz`),
// published into the machine tools folder before their first use: inflated, made executable
// (0755), renamed into place in one step and stamped with the resource's size and modification
// time, so a later call finds the copy current and a changed resource (an app update) is
// published again. A zero-byte resource is a development placeholder and counts as absent.
//
// Thread-safety: every function may be called from any thread. Publications of all names are
// serialised by one process-wide blocking mutex; reusing a current copy takes no lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

// The outcome of `ensure_runtime_binary`.
struct RuntimeBinary {
    enum class Kind {
        ready,        // `path` is the published copy
        not_present,  // `text` says why the application carries no usable resource
        failed,       // `text` says why publishing the resource it carries failed
    };
    Kind kind = Kind::not_present;
    std::filesystem::path path;
    std::string text;
};

// Publishes `name` from `<resource folder>/<name>.gz` when its copy is missing or stale. Blocks
// on file work (and on another publication in progress).
RuntimeBinary ensure_runtime_binary(std::string_view name);

// The stamp text for a resource of `size` bytes modified at `mtime`:
// "<size>-SystemTime { tv_sec: S, tv_nsec: N }", with no line feed.
std::string runtime_stamp_text(std::uintmax_t size, const std::timespec& mtime);

// Whether `copy` is a regular file and `stamp` reads, trimmed, exactly `expected` trimmed. A stamp
// that cannot be read counts as different.
bool runtime_binary_current(const std::filesystem::path& copy, const std::filesystem::path& stamp,
                            const std::string& expected);

// The published copy's path as text, or nothing after logging why (a warning when the resource is
// absent, an error when it is present but could not be published).
std::optional<std::string> bundled_binary_or_log(std::string_view name);

}  // namespace runtime
