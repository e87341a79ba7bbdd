// The attachment commands of the UI: list, remove, the three-step streamed upload (begin, append
// bytes, finish) and the three one-request adds (bytes, text, a picked path). Each finds the
// calling window's conversation, runs one store operation (store.h) on a blocking task and
// answers its result or its text unchanged. Nothing is logged and no event is emitted.
//
// The two byte commands (`append_attachment_bytes`, `add_attachment_bytes`) take the file's
// bytes as the raw request body and everything else as percent-encoded request headers, read by
// `header` (header.h), which the folder import's byte command uses too.
//
// Messages made here: "Missing header: <name>", "Invalid header: <name>", "Expected the file's
// bytes", "Invalid attachment kind", "Attach task failed: <why>". Passed through: the routing
// texts ("Window state not found", "No folder is open", "Conversation not found"), the account's
// ("no account has signed in", ...), the workspace root's, `attachments_dir`'s and the store's.
//
// Thread-safety: `register_commands` runs once at start-up, on the main thread. The helpers may be
// called from any thread; `dir_for` takes the application state's lock only inside the routing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "attachments/header.h"
#include "ground/result.h"

namespace platform {
struct Call;
}
namespace tolvane {
class Commands;
}
namespace transcript {
enum class AttachmentKind;
}

namespace attachments::commands {

// The raw request body's bytes (possibly none), viewed in `call`; a call whose body arrived as
// JSON arguments: "Expected the file's bytes".
tolvane::Result<std::string_view> raw_body(const platform::Call& call);

// Exactly "file", "folder", "text" or "image" (no trimming, no case folding); else
// "Invalid attachment kind".
tolvane::Result<transcript::AttachmentKind> kind_of(std::string_view text);

// The attachments folder of `conversation_id` as the window `window_label` holds it (its own
// conversations or its sessions'; always under the window's workspace key). Creates the account's
// data and workspaces folders when missing, never the attachments folder itself.
tolvane::Result<std::filesystem::path> dir_for(const std::string& window_label, const std::string& conversation_id);

void register_commands(tolvane::Commands& commands);

}  // namespace attachments::commands
