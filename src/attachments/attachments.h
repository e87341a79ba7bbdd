// Chat attachments: the sweep of attachments staged but never sent, and the commit of a message's
// attachments when it is sent. Declared as hooks with honest defaults until attachments are built:
// nothing can be staged yet, so nothing is ever committed.
//
// Thread-safety: the hooks may be called and set from any thread; they block on the file system,
// so they run on pool threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/hook.h"
#include "lib/result.h"
#include "transcript/record.h"

namespace attachments {

// In every conversation's attachments folder of every workspace under `workspaces_root`,
// discards each pending attachment whose recorded time is earlier than `cutoff`; entries without
// a time stay; folders that cannot be read are skipped silently.
// Default: discards nothing and says so at debug level.
extern tolvane::Hook<void(const std::filesystem::path& workspaces_root,
                          std::chrono::system_clock::time_point cutoff)>
    sweep_pending;

// What a send carries of its attachments.
struct SendAttachments {
    // For the transcript's request record, in the order of the ids.
    std::vector<transcript::AttachmentRecord> records;
    // The conversation's attachments folder (`<root>/<key>/conversations/<id>/attachments`),
    // which the agent may read.
    std::filesystem::path dir;
    // For the sidecar, one per record: `path` (absolute) and `kind`.
    std::vector<nlohmann::json> values;
};

// Commits the attachments staged for the conversation under `attachment_ids` and answers what
// the send carries; errors: "invalid conversation id or project hash", "Failed to create the
// attachments folder: ...", "Failed to commit the attachment: ...", "The attachment is gone".
// Default: with no ids, no records, the conversation's attachments folder (created) and no
// values; with any id "The attachment is gone", since nothing can be staged yet.
extern tolvane::Hook<tolvane::Result<SendAttachments>(
    const std::filesystem::path& workspaces_root, const std::string& workspace_key,
    const std::string& conversation_id, const std::vector<std::string>& attachment_ids)>
    prepare_for_send;

// The conversation's attachments folder, beside its transcript folder:
// `<workspaces_root>/<workspace_key>/conversations/<conversation_id>/attachments`; fails when the
// key or the id is not a valid folder name.
extern tolvane::Hook<tolvane::Result<std::filesystem::path>(const std::filesystem::path& workspaces_root,
                                                            const std::string& workspace_key,
                                                            const std::string& conversation_id)>
    attachments_dir;

// Deletes every attachment staged in that folder and not yet sent; failures are handled inside.
// Default: discards nothing, which is true while nothing can be staged.
extern tolvane::Hook<void(const std::filesystem::path& attachments_folder)> discard_pending;

}  // namespace attachments
