// Transcript slices for the UI: the command `read_slice`, which reads a conversation's decoded
// turns back in pages, newest first, through the window that asks.
//
// Thread-safety: takes the application state's window lock inside `route` and releases it before
// the transcript state's `writers` lock; the damage report runs after that lock is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ground/result.h"
#include "transcript/decode.h"

namespace tolvane {
class Commands;
}

namespace turn_hooks {

inline constexpr std::uint32_t DEFAULT_SLICE_LIMIT = 50;
inline constexpr std::uint32_t MAX_SLICE_LIMIT = 500;

// Absent: 50; 0: 1; above 500: 500.
std::uint32_t bound_limit(std::optional<std::uint64_t> limit);

// The turns before `before` (the newest when absent), at most the bounded limit.
tolvane::Result<transcript::Slice> read_slice(const std::string& window_label, const std::string& conversation_id,
                                  std::optional<std::uint64_t> before, std::optional<std::uint64_t> limit);

// Registers `read_slice`.
void register_slice_commands(tolvane::Commands& commands);

}  // namespace turn_hooks
