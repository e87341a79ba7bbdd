// Where the previous Save of a session sits: the boundary from which its chats count for the
// next Save. Every earlier Save that kept the session open ended with a "Saved to Published
// Workspace" commit on the session branch; a session never saved counts from its fork point's
// commit time, or whole without one. Only the boundary is built so far; reading the
// conversations belongs to Save recording.
//
// Thread-safety: `since_last_save` runs git (pool threads only); the others are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "activity_capture/save_context.h"
#include "lib/result.h"

namespace activity_capture::conversation {

// The subject of the commit that ends a Save which kept its session.
inline constexpr std::string_view SAVED_SUBJECT = "Saved to Published Workspace";

// The boundary of the session on `branch` (without "refs/heads/"): the newest "Saved to
// Published Workspace" commit's time on the branch's first-parent line; else the whole
// conversation without `fork_point`, else the fork point's commit time. Every git failure or
// unusable time logs a warning under "[activity-capture] " and answers unreadable. Never fails.
Boundary since_last_save(const std::filesystem::path& gitdir, const std::filesystem::path& folder,
                         const std::string& branch, const std::optional<std::string>& fork_point);

// From lines of "<commit time>\0<subject>" (newest first; "\r\n" ends accepted): the first line
// whose subject is exactly SAVED_SUBJECT decides, its time in milliseconds. None when no line has
// that subject. Error: "commit time <the trimmed text, quoted with escapes> is not a number of
// seconds".
tolvane::Result<std::optional<std::uint64_t>> newest_save_time(std::string_view output);

// Decimal seconds (an optional leading "+", nothing else but digits; not trimmed) to
// milliseconds; none when empty, a lone sign, not a number, or too large for 64 bits once
// multiplied by 1000.
std::optional<std::uint64_t> seconds_to_ms(std::string_view text);

}  // namespace activity_capture::conversation
