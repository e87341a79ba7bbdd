// The `read_slice` command: decoded turns of a conversation, read through its open writer.
#include "turn_hooks/slices.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "open_transcripts/open_transcripts.h"

namespace turn_hooks {

// The transcript's records and store.
using transcript::LogState;
using transcript::Slice;
using transcript::to_json;

// The open writers and what every hook shares.
using open_transcripts::OpenWriter;
using open_transcripts::report_damage;
using open_transcripts::route;
using open_transcripts::with_route;

std::uint32_t bound_limit(std::optional<std::uint64_t> limit) {
    if (!limit) return DEFAULT_SLICE_LIMIT;
    if (*limit == 0) return 1;
    if (*limit > MAX_SLICE_LIMIT) return MAX_SLICE_LIMIT;
    return static_cast<std::uint32_t>(*limit);
}

tolvane::Result<Slice> read_slice(const std::string& window_label, const std::string& conversation_id,
                                  std::optional<std::uint64_t> before, std::optional<std::uint64_t> limit) {
    auto found = route(window_label, conversation_id);
    if (!found) return tolvane::fail(found.error());
    const std::uint32_t bounded = bound_limit(limit);
    struct Read {
        Slice slice;
        LogState log;
    };
    // The slice and the log's state come from one hold of the lock, so a slice never sees half of
    // an event being applied.
    auto read = with_route(*found, window_label, [&](OpenWriter& open) -> tolvane::Result<Read> {
        auto slice = open.writer.read_slice(before, bounded);
        if (!slice) return tolvane::fail(slice.error().text());
        return Read{std::move(slice).value(), open.writer.store().log_state()};
    });
    if (!read) return tolvane::fail(read.error());
    if (!*read) return tolvane::fail(read->error());
    Read done = std::move(*read).value();
    report_damage(*found, done.slice, done.log);  // a side effect: damage never fails the read
    return std::move(done.slice);
}

void register_slice_commands(tolvane::Commands& commands) {
    commands.add("read_slice", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto conversation_id = call.required<std::string>("conversationId");
        auto before = call.optional<std::uint64_t>("before");
        auto limit = call.optional<std::uint64_t>("limit");
        auto slice = read_slice(call.window(), conversation_id, before, limit);
        if (!slice) return tolvane::Err<nlohmann::json>{nlohmann::json(slice.error())};
        return to_json(*slice);
    });
}

}  // namespace turn_hooks
