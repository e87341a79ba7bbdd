/*
 * Reads the older share and comment files through one shared parser, finds the workspace and page
 * key that each page path belongs to, and adds the entries to the workspace records one at a time.
 * Several older paths can come down to one page key, such as a page in the workspace and its copy
 * in a session worktree; the first to arrive has the advantage, so the order from `in_order`
 * decides what is kept. Publish times taken from the shares also order the comments, so both files
 * are read before a record changes. An entry without a workspace is dropped with a warning and is
 * not a failure.
 */
#include "workspaces/first_run/shares.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>

#include "ground/utf8.h"
#include "json/json.h"
#include "logging/logging.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "workspaces/legacy.h"
#include "workspaces/workspaces.h"

namespace workspaces::first_run::shares {

namespace {

namespace fs = std::filesystem;

const char* const BY_ARTIFACT = "byArtifact";
const char* const SYNC_BY_ARTIFACT = "syncByArtifact";

// Whether a repeated key may keep its last value: a page path repeated in one of the two maps, or
// any key outside them (an unknown member is ignored whatever it holds). A key repeated at the top
// or inside one page's value refuses the file.
std::optional<std::string> refused_repeat(const std::vector<json::RepeatedKey>& repeated, bool array_form) {
    for (const json::RepeatedKey& r : repeated) {
        const std::string& at = r.object_pointer;
        if (at.empty()) {
            if (!array_form && (r.key == BY_ARTIFACT || r.key == SYNC_BY_ARTIFACT)) return r.key;
            continue;
        }
        // In the array form a pointer starts with the element's index: `/0` is the page map, `/1`
        // the sync map.
        const std::vector<std::string> maps =
            array_form ? std::vector<std::string>{"/0", "/1"} : std::vector<std::string>{"/byArtifact", "/syncByArtifact"};
        for (const std::string& map : maps) {
            // A repeat reported at the map itself is a repeated page path and passes; one reported
            // deeper lies within a page's value and refuses the file. With `id` given twice inside
            // a page of `byArtifact`, the pointer starts with `/byArtifact/` and `id` is returned.
            // The added slash keeps an unknown member such as `/byArtifactOld` from matching.
            if (at == map) break;
            if (at.rfind(map + "/", 0) == 0) return r.key;
        }
    }
    return std::nullopt;
}

// The first item that `read` refuses ends the whole map with its error, so one bad page refuses
// the file instead of going missing unnoticed.
template <class V, class Read>
tolvane::Result<std::map<std::string, V>> read_map(const json::Value& value, Read read) {
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a map");
    std::map<std::string, V> out;
    for (const auto& [key, item] : value.items()) {
        auto read_item = read(item);
        if (!read_item) return tolvane::fail(read_item.error());
        out.insert_or_assign(key, std::move(*read_item));
    }
    return out;
}

template <class V, class Read>
tolvane::Result<LegacyShares<V>> parse_shares(std::string_view text, Read read) {
    auto parsed = json::parse_reporting(text);
    if (!parsed) return tolvane::fail(parsed.error().text());
    const json::Value& top = parsed->value;
    const bool array_form = top.is_array();
    if (!array_form && !top.is_object()) {
        return tolvane::fail("invalid type: " + json::describe(top) + ", expected struct LegacyShares");
    }
    // Repeats must come from the parser's own report: the parsed object holds one value per key,
    // so the lookups below could not notice them.
    if (auto key = refused_repeat(parsed->repeated, array_form)) return tolvane::fail("duplicate field `" + *key + "`");
    const json::Value* by = nullptr;
    const json::Value* sync = nullptr;
    if (array_form) {
        // An array of one map is accepted and leaves `sync` null, which gives an empty sync map;
        // an empty array or a third element is refused.
        if (top.empty() || top.size() > 2) {
            return tolvane::fail("invalid length " + std::to_string(top.size()) +
                                 ", expected struct LegacyShares with 2 elements");
        }
        by = &top[0];
        if (top.size() == 2) sync = &top[1];
    } else {
        const auto found = top.find(BY_ARTIFACT);
        if (found == top.end()) return tolvane::fail("missing field `byArtifact`");
        by = &*found;
        // The sync member may be absent, but when present it must be a map: an explicit null is
        // still handed to `read_map`, which refuses it as an invalid type.
        const auto found_sync = top.find(SYNC_BY_ARTIFACT);
        if (found_sync != top.end()) sync = &*found_sync;
    }
    LegacyShares<V> shares;
    auto pages = read_map<V>(*by, read);
    if (!pages) return tolvane::fail(pages.error());
    shares.by_artifact = std::move(*pages);
    // `by` and `sync` point into `parsed`, which therefore has to stay alive and unchanged until
    // both maps are read.
    if (sync != nullptr) {
        auto states = read_map<comment_records::SyncState>(
            *sync, [](const json::Value& v) { return comment_records::sync_state_from_json(v); });
        if (!states) return tolvane::fail(states.error());
        shares.sync_by_artifact = std::move(*states);
    }
    return shares;
}

tolvane::Result<std::vector<comment_records::StoredComment>> read_comment_list(const json::Value& value) {
    if (!value.is_array()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a sequence");
    std::vector<comment_records::StoredComment> list;
    for (const json::Value& item : value) {
        auto comment = comment_records::comment_from_json(item);
        if (!comment) return tolvane::fail(comment.error());
        list.push_back(std::move(*comment));
    }
    return list;
}

bool in_session_copy(const std::string& page_path, const fs::path& legacy) {
    return legacy_session_copy(fs::path(page_path), legacy).has_value();
}

}  // namespace

tolvane::Result<LegacyArtifacts> parse_artifacts(std::string_view text) {
    return parse_shares<artifacts::PublishedArtifact>(text, [](const json::Value& v) { return artifacts::from_json(v); });
}

tolvane::Result<LegacyComments> parse_comments(std::string_view text) {
    return parse_shares<std::vector<comment_records::StoredComment>>(text, read_comment_list);
}

// Tries the plain spellings first, then the session worktrees. `known` must be sorted longest
// first: with `/w/a/b` and `/w/a` both known, the page `/w/a/b/x.html` then goes to the inner
// workspace.
std::optional<std::pair<std::string, std::string>> legacy_page(const std::string& page_path, const Spellings& known,
                                                               const fs::path& legacy) {
    for (const auto& [spelling, path] : known) {
        if (auto key = private_folders::inside(spelling, page_path)) return std::make_pair(path, *key);
    }
    const auto copy = legacy_session_copy(fs::path(page_path), legacy);
    // The worktree folder itself has no path inside it, so no page key could be made from it.
    if (!copy || copy->inside.empty()) return std::nullopt;
    for (const auto& [spelling, path] : known) {
        // The worktree's folder name is the hash of a workspace spelling, so each spelling is
        // hashed until one gives the same key.
        if (private_folders::project_hash_str(spelling) != copy->key) continue;
        std::string key;
        // The session's folder name does not enter the key: `docs/x.html` in two sessions of one
        // workspace gives the key `docs/x.html` both times, and the adopt functions settle which
        // entry stays.
        for (const fs::path& part : copy->inside) {
            if (!key.empty()) key += '/';
            key += utf8::lossy(part.string());
        }
        return std::make_pair(path, key);
    }
    return std::nullopt;
}

template <class V>
std::vector<std::pair<std::string, V>> in_order(const std::map<std::string, V>& entries,
                                                const std::map<std::string, std::int64_t>& published_at,
                                                const fs::path& legacy) {
    // Each key once: the worktree test reads the path's parts, too dear for every comparison.
    struct Keyed {
        // The fields are compared in this order and false sorts before true, so shared pages
        // precede unshared ones, and at equal times a page outside a session worktree precedes one
        // inside.
        bool unshared;
        std::int64_t newest_first;
        bool in_session;
        // Path and value are borrowed from `entries`, which must not change until the copies are
        // made at the end.
        const std::string* path;
        const V* value;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (const auto& [path, value] : entries) {
        const auto found = published_at.find(path);
        // For the shares themselves this is false throughout, since `adopt_shares` builds
        // `published_at` from the same map; it can be true for pages that have comments but no
        // share.
        const bool unshared = found == published_at.end();
        // Negated with care: the smallest time must still sort last among shared pages.
        const std::int64_t newest_first = unshared ? 0 : (found->second == INT64_MIN ? INT64_MAX : -found->second);
        keyed.push_back(Keyed{unshared, newest_first, in_session_copy(path, legacy), &path, &value});
    }
    if (keyed.size() > 1) {
        // Times are negated so that an ascending sort puts the newest first: 200 and 100 become
        // -200 and -100. The path comes last and is unique, so no two entries tie and the order is
        // the same on every run.
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            return std::tie(a.unshared, a.newest_first, a.in_session, *a.path) <
                   std::tie(b.unshared, b.newest_first, b.in_session, *b.path);
        });
    }
    std::vector<std::pair<std::string, V>> ordered;
    ordered.reserve(keyed.size());
    for (const Keyed& k : keyed) ordered.emplace_back(*k.path, *k.value);
    return ordered;
}

// The header declares the template without its body, so each value type used from another source
// file needs an instantiation here.
template std::vector<std::pair<std::string, artifacts::PublishedArtifact>> in_order(
    const std::map<std::string, artifacts::PublishedArtifact>&, const std::map<std::string, std::int64_t>&,
    const fs::path&);
template std::vector<std::pair<std::string, std::vector<comment_records::StoredComment>>> in_order(
    const std::map<std::string, std::vector<comment_records::StoredComment>>&, const std::map<std::string, std::int64_t>&,
    const fs::path&);

void adopt_share(WorkspaceFile& record, const std::string& page_key, const std::string& page_path,
                 const artifacts::PublishedArtifact& share) {
    // `emplace` leaves an existing entry alone: a share already in the record stays, and among the
    // older ones the newest stays because it arrives first.
    if (record.artifacts.emplace(page_key, share).second) return;
    logging::warn(TARGET, "workspaces: the page of " + logging::outside_value(page_path) + " has another share; share " +
                              logging::outside_value(share.id) + " is dropped");
}

void adopt_comments(WorkspaceFile& record, const std::string& page_key,
                    const std::vector<comment_records::StoredComment>& comments,
                    const std::optional<comment_records::SyncState>& sync) {
    const auto found = record.comments.find(page_key);
    // The first list for a page is taken whole, together with its sync state.
    if (found == record.comments.end()) {
        record.comments.emplace(page_key, comments);
        if (sync) record.comment_sync.emplace(page_key, *sync);
        return;
    }
    std::vector<comment_records::StoredComment>& list = found->second;
    for (const comment_records::StoredComment& comment : comments) {
        // The test runs against the growing list, so ids a and b followed by b and c give a, b, c,
        // and a repeated run adds nothing.
        const bool known = std::any_of(list.begin(), list.end(),
                                       [&](const comment_records::StoredComment& c) { return c.id == comment.id; });
        if (known) continue;
        comment_records::StoredComment added = comment;
        // A comment merged from another list loses its remote id, and that list's `sync` is not
        // stored: the sync state already in the record, if there is one, remains the page's own.
        added.remote_id.reset();
        list.push_back(std::move(added));
    }
}

bool adopt_shares(const fs::path& legacy, const fs::path& root, const Spellings& known) {
    bool all = true;
    auto read_artifacts = read_legacy<LegacyArtifacts>(legacy / "published-artifacts.json", parse_artifacts);
    auto read_comments = read_legacy<LegacyComments>(legacy / "html-comments.json", parse_comments);
    // One unreadable file makes the result false but does not stop the other. Without the shares,
    // `published_at` is empty and the comments are ordered by session and path alone.
    if (!read_artifacts || !read_comments) all = false;
    const LegacyArtifacts shared = read_artifacts ? std::move(*read_artifacts) : LegacyArtifacts{};
    LegacyComments commented = read_comments ? std::move(*read_comments) : LegacyComments{};

    std::map<std::string, std::int64_t> published_at;
    for (const auto& [path, share] : shared.by_artifact) published_at.emplace(path, share.published_at);

    for (const auto& [path, share] : in_order(shared.by_artifact, published_at, legacy)) {
        const auto page = legacy_page(path, known, legacy);
        if (!page) {
            logging::warn(TARGET, "workspaces: the share of " + logging::outside_value(path) + " has no workspace and is dropped");
            // `all` is left as it is here, so a page without a workspace does not make the result
            // false.
            continue;
        }
        // Each entry is an update of its own: a failed write is logged and remembered in `all`,
        // and the loop goes on with the next page.
        const auto changed = workspaces::update_in(
            root, page->first, [&, &path = path, &share = share](WorkspaceFile& record) { adopt_share(record, page->second, path, share); });
        if (!changed) {
            logging::warn(TARGET, "workspaces: the share of " + logging::outside_value(path) + " stays in the old file: " + changed.error());
            all = false;
        }
    }

    for (const auto& [path, comments] : in_order(commented.by_artifact, published_at, legacy)) {
        const auto page = legacy_page(path, known, legacy);
        if (!page) {
            logging::warn(TARGET, "workspaces: the comments on " + logging::outside_value(path) + " have no workspace and are dropped");
            continue;
        }
        std::optional<comment_records::SyncState> sync;
        // Taking the node out of the map lets its state be moved instead of copied; each path
        // comes up once in this loop, so nothing looks for it again. A path without a state leaves
        // `sync` empty.
        if (auto node = commented.sync_by_artifact.extract(path)) sync = std::move(node.mapped());
        const auto changed = workspaces::update_in(
            root, page->first, [&, &comments = comments](WorkspaceFile& record) { adopt_comments(record, page->second, comments, sync); });
        if (!changed) {
            logging::warn(TARGET, "workspaces: the comments on " + logging::outside_value(path) + " stay in the old file: " + changed.error());
            all = false;
        }
    }
    return all;
}

}  // namespace workspaces::first_run::shares
