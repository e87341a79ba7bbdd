// The sidecar's wire events as the transcript layer parses them. Only the `ask` record is
// declared so far, for the always-allowed grants; parsing comes with the transcript events.
//
// Thread-safety: plain records.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace transcript::wire {

// The sidecar's `ask` event: a gate that waits for the user. A parsed ask carries exactly one of
// `request_id` and `resolved`; the parser refuses both or neither.
struct AskEvent {
    std::optional<std::string> request_id;  // wire key `requestId`
    // The gate kind: "permission" (also "perm"), "question" (also "ask") or "plan".
    std::string kind;
    std::optional<nlohmann::json> payload;
    // The resolution of an ask replayed as already answered.
    std::optional<nlohmann::json> resolved;
};

}  // namespace transcript::wire
