// The memory analytics events: how a write ended, and an invocation's memories layer.
#include "memory/report.h"

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "ground/utf8.h"
#include "open_transcripts/reader.h"

namespace memory::report {

// Sums units sequence by sequence. A one-byte letter, a two-byte "é" and a four-byte emoji give 1
// + 1 + 2 = 4 units for 7 bytes. Empty text gives 0.
std::uint64_t utf16_length(std::string_view text) {
    std::uint64_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = utf8::sequence_length(text, i);
        if (n == 0) {
            ++units;  // shown as U+FFFD, one unit
            // Stepping over a single byte keeps the loop moving and lets a well-formed sequence
            // right after the bad byte still be counted as itself.
            ++i;
            continue;
        }
        units += n == 4 ? 2 : 1;  // characters past U+FFFF take a surrogate pair
        i += n;
    }
    return units;
}

void written(const std::string& conversation_id, bool closing,
             const tolvane::Result<write::Written, write::WriteError>& result) {
    nlohmann::json properties{{"conversation_id", conversation_id}, {"trigger", closing ? "end" : "idle"}};
    // Borrows the record inside `result`, from the success value or the error's `after`, so both
    // paths share the property code below. It stays null when a failure carries no record.
    const write::Written* counts = nullptr;
    if (result) {
        properties["outcome"] = std::string(write::outcome_name(result->outcome));
        counts = &*result;
    } else {
        properties["outcome"] = "failed";
        properties["failed_step"] = std::string(write::step_name(result.error().step));
        if (result.error().after) counts = &*result.error().after;
    }
    if (counts) {
        properties["turns_sent"] = counts->turns_sent;
        properties["facts_extracted"] = counts->facts_extracted;
        properties["facts_posted"] = counts->facts_posted;
        // An absent optional leaves its key out of the event instead of sending null.
        if (counts->provider) properties["provider"] = *counts->provider;
        if (counts->turn_seq) properties["turn_seq"] = *counts->turn_seq;
    }
    analytics::submit(analytics::command::Capture{"memory_written", std::move(properties)});
}

void delivered(const std::string& conversation_id, const std::vector<transcript::wire::WireLayer>& layers) {
    for (const auto& layer : layers) {
        if (layer.kind != "memories") continue;
        // With 3 kept and no dropped count, the event says 3 given, 3 kept, 0 dropped.
        const std::uint64_t kept = layer.kept.value_or(0);
        const std::uint64_t dropped = layer.dropped.value_or(0);
        nlohmann::json properties{{"conversation_id", conversation_id},
                                  {"memories_given", kept + dropped},
                                  {"memories_kept", kept},
                                  {"memories_dropped", dropped},
                                  {"block_chars", utf16_length(layer.body)}};
        analytics::submit(analytics::command::Capture{"memory_delivered", std::move(properties)});
        // Stops at the first matching layer, so a call submits at most one event even if the list
        // holds several.
        return;
    }
}

}  // namespace memory::report

namespace memory::write {

tolvane::Status record_notice(const std::filesystem::path& workspaces_root, const std::string& workspace_key,
                              const std::string& conversation_id, const std::vector<std::string>& facts) {
    // The status goes back unchanged, so the caller must handle a failed notice.
    return open_transcripts::record_memory_saved(workspaces_root, workspace_key, conversation_id, facts);
}

}  // namespace memory::write
