// The comment records kept in `workspace.json`: comments pinned to elements of an HTML artifact,
// the binding of an artifact to a shared page, and the merge plan the UI hands over after a fetch.
// Each has one reader and one writer here; the workspace record, the commands and the adoption of
// an older layout all go through them.
//
// Readers take camelCase keys, ignore keys they do not know and refuse a missing required key
// ("missing field `<key>`"), a value of the wrong kind ("invalid type: <found>, expected <what>")
// and an origin other than "local" or "remote" ("unknown variant `<text>`, expected `local` or
// `remote`"). A key given twice inside one record is refused by the record file's reader, which
// sees the repeats; a repeated artifact key in a map keeps its last value.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"

namespace comment_records {

struct CommentAuthor {
    std::string name;
    std::string initials;
    std::string color;  // a CSS colour the UI chose
    std::optional<std::string> avatar_url;

    bool operator==(const CommentAuthor&) const = default;
};

// Where a comment was first written: here, or on the shared page.
enum class CommentOrigin { local, remote };

struct StoredComment {
    std::string id;        // matched byte for byte within one artifact
    std::string selector;  // the pinned element, as the page reported it
    std::string preview;   // a short excerpt of that element
    std::string body;
    CommentAuthor author;
    std::string created_at;  // stored unchanged
    std::optional<std::string> remote_id;  // the copy on the page the artifact is bound to
    CommentOrigin origin = CommentOrigin::local;

    bool operator==(const StoredComment&) const = default;
};

// Which shared page an artifact's comments are bound to, and where the last applied fetch ended.
struct SyncState {
    std::string page_id;
    std::optional<std::string> cursor;

    bool operator==(const SyncState&) const = default;
};

// The UI's merge plan: comments to put in place, local ids to take out, and the new cursor.
struct SyncPlan {
    std::string page_id;
    std::vector<StoredComment> upserts;
    std::vector<std::string> remove_ids;
    std::optional<std::string> cursor;
};

// Artifact key to its comments in stored order, and to its binding; keys in byte order.
using CommentMap = std::map<std::string, std::vector<StoredComment>>;
using SyncMap = std::map<std::string, SyncState>;

tolvane::Result<StoredComment> comment_from_json(const nlohmann::json& value);
// Keys in this order: id, selector, preview, body, author (name, initials, color, avatarUrl when
// there is one), createdAt, remoteId when there is one, origin.
nlohmann::ordered_json to_json(const StoredComment& comment);
nlohmann::ordered_json to_json(const std::vector<StoredComment>& comments);

tolvane::Result<SyncState> sync_state_from_json(const nlohmann::json& value);
// {"pageId": ..., "cursor": ...}: the cursor is written as null when there is none.
nlohmann::ordered_json to_json(const SyncState& state);

tolvane::Result<SyncPlan> sync_plan_from_json(const nlohmann::json& value);

// The record's `comments` and `comment_sync` members. A value that does not read fails the whole
// map with its reader's text.
tolvane::Result<CommentMap> comments_from_json(const nlohmann::json& value);
nlohmann::ordered_json comments_to_json(const CommentMap& comments);
tolvane::Result<SyncMap> comment_sync_from_json(const nlohmann::json& value);
nlohmann::ordered_json comment_sync_to_json(const SyncMap& sync);

}  // namespace comment_records
