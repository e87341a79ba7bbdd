// Comments pinned to elements of HTML artifacts, kept per artifact key in the workspace's
// `workspace.json`, and each artifact's binding to a shared page with the cursor of its last
// applied fetch. The core stores, replaces, removes and lists records; it never reads a selector,
// body or date, and never calls the page-comments service itself: the UI fetches and uploads, then
// hands the outcome over as a merge plan.
//
// An artifact key is the file's path relative to the window's active session worktree, else to
// its workspace folder, else the path unchanged (`workspaces::page_in`), so one file has one list
// whether it is viewed from the folder or from a session.
//
// Thread-safety: any thread. Each operation works out the key under the window map's lock,
// releases it, then makes one read-modify-write of the record under `workspaces::LOCK`; two
// windows changing one artifact apply one after the other, the later winning.
//
// - HTML comments (`src/html_comments`, over the records in `src/comment_records`, which sits below
//   the workspace store that keeps them): `comment_records.h` holds `StoredComment`,
//   `CommentAuthor`, `CommentOrigin`, `SyncState`, `SyncPlan` and one reader and writer each, plus
//   the codecs of the two maps that `workspaces::WorkspaceFile` keeps typed (`comments`,
//   `comment_sync`); the record reader refuses a key repeated inside one of these records (a
//   repeated artifact key keeps the last value) and a map whose value does not read makes the
//   record unreadable. `PageComments` borrows the two maps for one change; every command works out
//   the artifact key with `workspaces::page_in` and makes one `workspaces::update` through
//   `change`, which fails with "the workspace file was not written" when the update never ran it.
//   Binding another page, or clearing the binding, strips every `remoteId` of that artifact; a plan
//   for another page changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comment_records/comment_records.h"
#include "ground/result.h"
#include "workspaces/workspaces.h"

namespace html_comments {

// The records these commands read and change are the workspace file's own (comment_records).
using comment_records::CommentMap;
using comment_records::StoredComment;
using comment_records::SyncMap;
using comment_records::SyncPlan;
using comment_records::SyncState;
using comment_records::comment_from_json;
using comment_records::sync_plan_from_json;

// The view every change runs on: it borrows a record's two maps for one change.
class PageComments {
public:
    PageComments(CommentMap& comments, SyncMap& sync) : comments_(comments), sync_(sync) {}

    // Replaces the first comment with the same id in place (every field, remote id and origin
    // included), else appends it.
    void upsert(const std::string& key, StoredComment comment);
    // Removes every comment with that id; an artifact whose list empties leaves the map.
    void remove(const std::string& key, const std::string& id);
    // The stored cursor when the artifact is already bound to `page_id`; otherwise binds it to
    // that page with no cursor, strips every remote id of its comments and answers none.
    std::optional<std::string> bind_page(const std::string& key, const std::string& page_id);
    // Applies the plan (upserts, then removals, then the cursor when it carries one) only when
    // the artifact is bound to the plan's page; answers the artifact's list either way.
    std::vector<StoredComment> apply_sync(const std::string& key, const SyncPlan& plan);
    // Drops the binding and strips every remote id of the artifact's comments.
    void clear_sync(const std::string& key);

private:
    void strip_remote_ids(const std::string& key);

    CommentMap& comments_;
    SyncMap& sync_;
};

// The commands' operations. Every one first finds the window's workspace and the artifact key
// ("the window is gone", "the window has no workspace"); every change answers the errors of
// `workspaces::update` unchanged (the record then stays as it was), or "the workspace file was
// not written" when the update succeeded without running the change. A change rewrites the
// record even when nothing in it changed.
tolvane::Status save_comment(workspaces::WindowMap& windows, const std::string& window, std::string_view file,
                             StoredComment comment);
// A copy of the artifact's list; empty when it has none or the record does not load. Only the
// window errors fail it.
tolvane::Result<std::vector<StoredComment>> list_comments(workspaces::WindowMap& windows, const std::string& window,
                                                          std::string_view file);
tolvane::Status delete_comment(workspaces::WindowMap& windows, const std::string& window, std::string_view file,
                               const std::string& id);

// "bad_request" for an empty page id, before any lookup or write.
tolvane::Result<std::optional<std::string>> prepare_sync(workspaces::WindowMap& windows, const std::string& window,
                                                         std::string_view file, const std::string& page_id);
tolvane::Result<std::vector<StoredComment>> apply_sync(workspaces::WindowMap& windows, const std::string& window,
                                                       std::string_view file, const SyncPlan& plan);
tolvane::Status clear_sync(workspaces::WindowMap& windows, const std::string& window, std::string_view file);

}  // namespace html_comments
