// The "memory_delivered" analytics event of an invocation's memories layer.
#include "memory/report.h"

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "lib/utf8.h"

namespace memory::report {

std::uint64_t utf16_length(std::string_view text) {
    std::uint64_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = utf8::sequence_length(text, i);
        if (n == 0) {
            ++units;  // shown as U+FFFD, one unit
            ++i;
            continue;
        }
        units += n == 4 ? 2 : 1;  // characters past U+FFFF take a surrogate pair
        i += n;
    }
    return units;
}

void delivered(const std::string& conversation_id, const std::vector<transcript::wire::WireLayer>& layers) {
    for (const auto& layer : layers) {
        if (layer.kind != "memories") continue;
        const std::uint64_t kept = layer.kept.value_or(0);
        const std::uint64_t dropped = layer.dropped.value_or(0);
        nlohmann::json properties{{"conversation_id", conversation_id},
                                  {"memories_given", kept + dropped},
                                  {"memories_kept", kept},
                                  {"memories_dropped", dropped},
                                  {"block_chars", utf16_length(layer.body)}};
        analytics::submit(analytics::command::Capture{"memory_delivered", std::move(properties)});
        return;
    }
}

}  // namespace memory::report
