// The older layout's shares (`published-artifacts.json`) and comments (`html-comments.json`), both
// keyed by the full path of the published file, moved into the records of the workspaces their
// pages belong to, under each page's key. A page already holding a share keeps it; comments with
// an id already in the page's list are dropped; the older files are never rewritten.
//
// Thread-safety: no state of its own. `adopt_shares` runs on the caller's thread and takes
// `workspaces::LOCK` through `update_in` once per entry, never across entries: a caller must not
// hold it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comment_records/comment_records.h"
#include "ground/result.h"
#include "workspaces/artifacts.h"
#include "workspaces/first_run.h"
#include "workspaces/record.h"

namespace workspaces::first_run::shares {

// Shares and comments log under this target.
inline constexpr const char* TARGET = "tolvane_desktop_lib::workspaces::first_run::shares";

// One older file: per page path its value, and per page path a sync state.
template <class V>
struct LegacyShares {
    std::map<std::string, V> by_artifact;
    std::map<std::string, comment_records::SyncState> sync_by_artifact;
};
using LegacyArtifacts = LegacyShares<artifacts::PublishedArtifact>;
using LegacyComments = LegacyShares<std::vector<comment_records::StoredComment>>;

// Reads the object {"byArtifact", "syncByArtifact"} or the array of its one or two maps; a page
// path given twice keeps its last value, either key given twice refuses the text. Errors: the JSON
// reader's text, "missing field `byArtifact`", "duplicate field `<key>`", "invalid length N,
// expected struct LegacyShares with 2 elements", "invalid type: <found>, expected struct
// LegacyShares", and the value readers' texts.
tolvane::Result<LegacyArtifacts> parse_artifacts(std::string_view text);
tolvane::Result<LegacyComments> parse_comments(std::string_view text);

// The workspace path and page key of an older page path: the first (longest) spelling the path
// lies below, else the spelling whose workspace key names the older session worktree holding it.
std::optional<std::pair<std::string, std::string>> legacy_page(const std::string& page_path,
                                                               const Spellings& known,
                                                               const std::filesystem::path& legacy_root);

// The entries in adoption order: newest share of the same page path first (entries whose path has
// no share last), then paths outside an older session worktree, then ascending bytes.
template <class V>
std::vector<std::pair<std::string, V>> in_order(const std::map<std::string, V>& entries,
                                                const std::map<std::string, std::int64_t>& published_at,
                                                const std::filesystem::path& legacy_root);

// The changes made to a record for one share and for one page's comments.
void adopt_share(WorkspaceFile& record, const std::string& page_key, const std::string& page_path,
                 const artifacts::PublishedArtifact& share);
void adopt_comments(WorkspaceFile& record, const std::string& page_key,
                    const std::vector<comment_records::StoredComment>& comments,
                    const std::optional<comment_records::SyncState>& sync);

// Moves every older share, then every older comment list, into the records under `root`. True
// when both files gave a value (missing or set aside counts) and no record change failed.
bool adopt_shares(const std::filesystem::path& legacy_root, const std::filesystem::path& root,
                  const Spellings& known);

}  // namespace workspaces::first_run::shares
