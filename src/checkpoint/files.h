// Small file-system helpers the checkpoint code shares: folder tests, resolved paths, system error
// texts, the file-creation mask and whole milliseconds for log lines.
// Thread-safety: pure or single file-system queries; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace checkpoint::files {

// Whether `path` is an existing folder (links followed); false on any error.
inline bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// The canonical form of an existing path; none when it cannot be resolved.
inline std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// The system's text for an errno value.
inline std::string os_text(int err) { return std::system_category().message(err); }

// The process's file-creation mask, read without changing it (umask(2) cannot be read alone, and
// setting it even for a moment would race with other threads creating files).
inline mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

inline std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace checkpoint::files
