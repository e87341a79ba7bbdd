// Chat attachments: the commit of a message's attachments when it is sent, and the removal of
// attachments staged but never sent (when their tab closes, and at launch). Hooks, so that tests
// of the callers can put doubles in their place; the store itself is attachments/store.h.
//
// Thread-safety: the hooks may be called and set from any thread; they block on the file system,
// so they run on pool threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ground/result.h"
#include "lib/hook.h"
#include "transcript/record.h"

namespace attachments {

// In every conversation's attachments folder of every workspace under `workspaces_root`,
// discards each pending attachment whose `.pending` file was modified strictly before `cutoff`
// (the file's own time, a link not followed; to the nanosecond); entries without a readable time
// stay; sent attachments are never touched; folders that cannot be read are skipped silently.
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
// the send carries. Every id is planned before anything moves, so a bad id changes nothing; an id
// pending in another conversation of the same workspace is moved here first; an id already sent
// here is described again and nothing changes. With no ids no folder is made (`dir` is then the
// computed path; canonical once the folder exists). A failure part-way leaves what was done: the
// same ids can be sent again. Errors: "invalid conversation id or project hash", "Invalid
// conversation", "Invalid attachment", "The attachment is empty", "The attachment belongs to
// another chat", "The attachment is gone", "Failed to create the attachments folder: <os>",
// "Failed to move the attachment: <os>", "Failed to commit the attachment: <write error>" (the
// `.pending` file then still holds the metadata).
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

// Deletes every attachment staged in that folder and not yet sent, whatever its age; sent ones
// stay; failures are ignored.
extern tolvane::Hook<void(const std::filesystem::path& attachments_folder)> discard_pending;

}  // namespace attachments
