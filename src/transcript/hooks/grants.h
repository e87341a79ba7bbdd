// The event hook's side of always-allowed grants: which permission mode the current turn runs
// under, whether grants apply to a conversation, and answering a new ask from a remembered grant.
// Until sends record their permission mode, no turn has a mode: `open_turn` leaves `send_mode`
// empty, and `apply` and `answer_new_card` answer false, resolving and sending nothing, which is
// the outcome for a turn without a mode (the ask is forwarded waiting, without `grantKey`).
//
// Thread-safety: `open_turn` runs under the caller's `writers` lock; the others take what they
// need themselves and are called with no transcript lock held.
#pragma once

#include <string>

namespace transcript::hooks {
struct OpenWriter;
}

namespace transcript::hooks::grants {

// Remembers the permission mode a send runs under, keyed by its query id, for the turn that
// opens with that id. Failures are only logged; the send goes on.
void keep_send_mode(const std::string& label, const std::string& conversation_id,
                    const std::string& query_id, const std::string& mode);

// A turn opened under `turn_id`: its send's recorded mode (none when none) becomes `send_mode`.
void open_turn(OpenWriter& open, const std::string& turn_id);

// Whether grants apply to the conversation: its current mode is known and is not "plan".
bool apply(const std::string& label, const std::string& conversation_id);

// Answers a new ask "allow" from a remembered grant; true when it did.
bool answer_new_card(const std::string& label, const std::string& conversation_id,
                     const std::string& request_id, const std::string& grant_key);

}  // namespace transcript::hooks::grants
