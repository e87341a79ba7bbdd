// Small file-system helpers the checkpoint code shares: folder tests, resolved paths, system error
// texts and whole milliseconds for log lines.
// Thread-safety: pure or single file-system queries; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

inline std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace checkpoint::files
