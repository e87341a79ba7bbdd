// Inside the attachments folder: the steps behind committing a message's attachments and sweeping
// unsent ones (the hooks in attachments.h). Not part of the contract; here for those hooks and
// their tests.
//
// Thread-safety: no state; any thread; blocking file work.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attachments/store.h"
#include "ground/result.h"

namespace attachments {

// One planned commit of a message's attachment.
struct Commit {
    std::string id;
    std::filesystem::path attachment_folder;  // in this conversation's attachments folder
    Meta meta;
    // The attachments folder of another conversation of the workspace where it is pending; set
    // only when it must be moved here first.
    std::optional<std::filesystem::path> staged_in;
};

// Plans every id in order without touching the disk; the first failing id's message ends it:
// "Invalid attachment", "The attachment is empty", "The attachment belongs to another chat",
// "The attachment is gone".
tolvane::Result<std::vector<Commit>> plan_commits(const std::vector<std::string>& ids,
                                                  const std::filesystem::path& attachments_folder,
                                                  const std::filesystem::path& workspaces_root,
                                                  const std::string& workspace_key);

// The attachments folder of a conversation of the workspace where `id` is pending, first in
// listing order; none when there is none.
std::optional<std::filesystem::path> find_pending_in_project(const std::filesystem::path& workspaces_root,
                                                             const std::string& workspace_key,
                                                             const std::string& id);

// A pending attachment and its `.pending` file's own modification time (a link is not followed);
// none when it cannot be read.
struct PendingEntry {
    std::string id;
    std::optional<timespec> modified;
};
// Every `<hex>.pending` entry of the folder, in listing order; an unreadable folder gives none.
std::vector<PendingEntry> pending_entries(const std::filesystem::path& attachments_folder);

// Whether `modified` lies strictly before `cutoff`: seconds first, as signed values, then
// nanoseconds.
bool before_cutoff(const timespec& modified, const timespec& cutoff);

}  // namespace attachments
