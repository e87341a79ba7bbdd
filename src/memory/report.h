// Memory reports: the product-analytics events that tell how a memory write ended
// ("memory_written") and how many memories a model invocation was given ("memory_delivered").
//
// Thread-safety: safe from any thread; submitting to the analytics client never blocks on the
// network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "memory/results.h"
#include "transcript/wire.h"

namespace memory::report {

// Submits "memory_written": `conversation_id`, `trigger` ("end" when `closing`, else "idle"),
// `outcome` (the outcome's name, or "failed" with `failed_step`), then `turns_sent`,
// `facts_extracted`, `facts_posted` and, when known, `provider` and `turn_seq`, taken from the
// record or from the error's `after` record (all five left out when the error carries none).
void written(const std::string& conversation_id, bool closing, const tolvane::Result<write::Written, write::WriteError>& result);

// Submits "memory_delivered" for the first layer whose kind is exactly "memories", with
// `conversation_id`, `memories_given` (kept plus dropped), `memories_kept`, `memories_dropped` (a
// missing count is 0) and `block_chars` (the body's length in UTF-16 code units). Without such a
// layer it does nothing.
void delivered(const std::string& conversation_id, const std::vector<transcript::wire::WireLayer>& layers);

// The length of UTF-8 text in UTF-16 code units (what the UI counts as characters); ill-formed
// bytes count one unit each, as their replacement character would.
std::uint64_t utf16_length(std::string_view text);

}  // namespace memory::report

namespace memory::write {

// The transcript notice of sent facts (blocks: it takes the transcript state's lock and writes the
// log): `open_transcripts::record_memory_saved`, which also shows it in the conversation's window.
// A conversation without a log gets none and succeeds.
tolvane::Status record_notice(const std::filesystem::path& workspaces_root, const std::string& workspace_key,
                              const std::string& conversation_id, const std::vector<std::string>& facts);

}  // namespace memory::write
