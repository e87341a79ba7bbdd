// Memory reports: the product-analytics event that tells how many memories a model invocation was
// given.
//
// Thread-safety: safe from any thread; submitting to the analytics client never blocks on the
// network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transcript/wire.h"

namespace memory::report {

// Submits "memory_delivered" for the first layer whose kind is exactly "memories", with
// `conversation_id`, `memories_given` (kept plus dropped), `memories_kept`, `memories_dropped` (a
// missing count is 0) and `block_chars` (the body's length in UTF-16 code units). Without such a
// layer it does nothing.
void delivered(const std::string& conversation_id, const std::vector<transcript::wire::WireLayer>& layers);

// The length of UTF-8 text in UTF-16 code units (what the UI counts as characters); ill-formed
// bytes count one unit each, as their replacement character would.
std::uint64_t utf16_length(std::string_view text);

}  // namespace memory::report
