// The chat send: one message from a conversation of a window to the sidecar as a `query` line.
// It routes the conversation (working folder, provider, query id, harness session), passes the
// sign-in gate, prepares the staged attachments, records the request in the transcript, gathers
// the harness program and, for the built-in agent, its model source, waits while the
// conversation's last checkpoint is written, and hands the line over; then the usage and
// analytics bookkeeping and one "[send-timing]" line. A failure after the request was recorded is
// recorded too, as a failed turn.
//
// The query line carries secrets (`binding.credential`, and the account's access token as
// `localApiKey` for the cloud model source): handing them to the sidecar is its job, so neither
// the line nor the object is ever logged.
//
// Thread-safety: `send_chat_message` blocks (keychain, the checkpoint wait, the sidecar slot's
// lock while it queues) and runs on pool threads; it holds the window map's lock only while it
// routes. The waiting form also waits for the line's write; the answering one does not.
// `query_object` is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "session_routing/session_routing.h"
#include "transcript/record.h"

namespace tolvane {
class Commands;
}

namespace send_chat_message {

// The UI's arguments; absent ones take the defaults the query line names.
struct SendRequest {
    std::string message;
    std::string conversation_id;
    std::optional<std::string> permission_mode;  // "bypassPermissions" when absent
    std::optional<std::string> model;
    std::optional<std::string> effort;  // the line has `effort` only when given
    std::vector<std::string> attachment_ids;
    std::optional<std::vector<std::string>> skill_sources;
    std::optional<bool> sandbox_enabled;  // true when absent
    std::optional<std::string> context_snapshot;
    std::optional<std::string> provider;
    std::optional<std::string> access;
    // Usage reporting only; never on the line.
    std::optional<std::string> turn_id;
    std::optional<std::string> source;
    std::optional<transcript::SystemReason> system_reason;
};

// What the line is built from besides the request, as the send found it.
struct QueryParts {
    session_routing::SendTarget target;
    std::vector<nlohmann::json> attachments;
    std::string attachments_dir;
    std::optional<std::string> workspace_dir;
    std::optional<std::string> gitdir;
    // The window's referenced folders as JSON, kinds detected just before the send.
    nlohmann::json referenced_folders = nlohmann::json::array();
    bool activity_entries = false;
    // The built-in agent's model source; all none for the other providers.
    std::optional<std::string> local_base_url;
    std::optional<std::string> local_model_id;
    std::optional<std::string> local_api_key;
    std::optional<std::uint32_t> context_window;
    // `access_choice::binding_json` for the provider and the requested access.
    nlohmann::json binding;
};

// The `query` object before the memory fields: every key of the line, `effort` only when given.
nlohmann::json query_object(const SendRequest& request, const QueryParts& parts);

// The send's answer, given once.
using Answered = std::function<void(const tolvane::Status&)>;

// Sends the message from window `label` without waiting for the sidecar: the steps up to the
// hand-off run here, then the line waits for its turn at the sidecar's stdin with no thread held,
// and `answered` gets the answer from a pool task once the line went through (or why not). Errors
// are the UI's texts unchanged: "Window state not found", the routing's, "tolvane_signed_out", the
// route's, the workspaces folder's, the attachments', and (recorded as a failed turn) the harness
// program's, the model endpoint's, the hand-off's, and "cancelled" when a stop came before the
// line was written.
void send_chat_message(const std::string& label, const SendRequest& request, Answered answered);

// Registers the command `send_chat_message`.
void register_commands(tolvane::Commands& commands);

}  // namespace send_chat_message
