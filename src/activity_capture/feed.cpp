#include "activity_capture/feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "activity_capture/activity/activity_file.h"
#include "activity_capture/activity/read.h"
#include "filesystem/tree.h"
#include "ground/utf8.h"
#include "lib/app_state.h"
#include "lib/time_text.h"
#include "platform/dirfd.h"

namespace fs = std::filesystem;

namespace activity_capture::feed {

using activity::Activity;

namespace cache_detail {

// What decides whether a kept parse is still the file's: any change of content, a rename over the
// file or a change of its metadata moves at least one of size, inode, modification and status
// change time (nanoseconds).
using FeedIdentity = platform::FileStamp;

struct FeedCached {
    std::shared_ptr<const Activity> activity;
    FeedIdentity identity;
};

using FeedMap = std::map<std::string, FeedCached>;

struct FeedKeptRoot {
    fs::path root;
    std::shared_ptr<const FeedMap> cached;
    std::uint64_t ticket = 0;
};

}  // namespace cache_detail

using namespace cache_detail;

namespace {

struct FeedFound {
    std::string relative;  // activity folder and file name, joined with "/"
    std::string folder;    // the label
    std::shared_ptr<const Activity> activity;
};

// An activity file is a few kilobytes; anything far larger is not one of ours and is not read.
constexpr std::uint64_t FEED_MAX_FILE_BYTES = 16u * 1024u * 1024u;

// The file's text, opened without following a link and checked to be a regular file once open (a
// file swapped for a link or a pipe after the listing is left out); nothing when it cannot be read
// or is not UTF-8. `identity` receives what was actually read.
std::optional<std::string> feed_read_text(const platform::Fd& folder, const std::string& name, FeedIdentity& identity) {
    auto text = platform::read_regular_at(folder, name, FEED_MAX_FILE_BYTES, &identity);
    if (!text || !utf8::valid(*text)) return std::nullopt;
    return std::move(text).value();
}

bool feed_is_root_folder(const std::string& relative) {
    return fs::path(relative).lexically_normal() == fs::path(".tolvane/activity");
}

std::string feed_label(const std::string& relative, const Activity& activity) {
    if (feed_is_root_folder(relative)) return activity.folder.empty() ? std::string("/") : activity.folder;
    const fs::path rel(relative);
    if (rel.begin() == rel.end()) return "/";
    return utf8::lossy(rel.begin()->native());
}

std::string feed_time(activity::Time at) { return tolvane::format_rfc3339_seconds(at); }

// Pair order of the feed: instant, then id in byte order.
bool feed_less(activity::Time at_a, const std::string& id_a, activity::Time at_b, const std::string& id_b) {
    if (at_a != at_b) return at_a < at_b;
    return id_a < id_b;
}

bool feed_keeps(const Filter& filter, const FeedFound& found) {
    const auto among = [](const std::vector<std::string>& list, const std::string& value) {
        return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
    };
    return among(filter.folders, found.folder) && among(filter.people, found.activity->author.id);
}

}  // namespace

struct ListingCache::Roots {
    std::mutex mutex;
    std::vector<FeedKeptRoot> kept;  // oldest first, at most KEPT_MAX
    std::uint64_t listings = 0;
    std::atomic<std::uint64_t> parsed{0};
};

namespace {
constexpr std::size_t FEED_KEPT_MAX = 8;
}

namespace detail {
tolvane::Hook<void(const fs::path&)> before_store([](const fs::path&) {});
}  // namespace detail

struct CacheAccess {
    static ListingCache::Roots& roots(ListingCache& cache) { return *cache.roots_; }
};

ListingCache::ListingCache() : roots_(std::make_shared<Roots>()) {}
ListingCache::~ListingCache() = default;

std::uint64_t ListingCache::parsed_files() const { return roots_->parsed.load(); }

std::vector<fs::path> ListingCache::kept_roots() const {
    std::lock_guard<std::mutex> lock(roots_->mutex);
    std::vector<fs::path> roots;
    for (const auto& kept : roots_->kept) roots.push_back(kept.root);
    return roots;
}

tolvane::Result<fs::path> window_folder(tolvane::AppState& state, const std::string& window) {
    std::optional<fs::path> folder = state.windows.with([&](auto& map) -> std::optional<fs::path> {
        auto found = map.find(window);
        if (found == map.end()) return std::nullopt;
        return found->second.workspace_folder;
    });
    if (!folder) return tolvane::fail("No workspace folder open");
    return *folder;
}

namespace {

// Step 5: every activity file of the listed folders, reusing the previous map's parses.
std::vector<FeedFound> feed_scan(const fs::path& workspace, const fs::path& root,
                                 const std::vector<std::string>& folders, const FeedMap& previous, FeedMap& next,
                                 std::atomic<std::uint64_t>& parsed) {
    std::vector<FeedFound> found;
    auto root_fd = platform::open_folder(root);
    if (!root_fd) return found;
    for (const std::string& relative : folders) {
        auto inside = listing::is_inside(root, workspace / relative);
        if (!inside || !*inside) continue;
        // Opened beneath the canonical root, so a link swapped in after the check cannot lead out.
        auto folder = platform::open_beneath(*root_fd, relative, O_RDONLY | O_DIRECTORY);
        if (!folder) continue;
        auto names = platform::list_names(*folder);
        if (!names) continue;
        for (const std::string& raw : *names) {
            const std::string name = utf8::lossy(raw);
            if (!name.starts_with("activity-") || !name.ends_with(".md")) continue;
            auto stamp = platform::regular_stamp_at(*folder, raw);
            if (!stamp) continue;
            const std::string key = relative + "/" + raw;
            FeedIdentity identity = *stamp;
            std::shared_ptr<const Activity> activity;
            if (auto kept = previous.find(key); kept != previous.end() && kept->second.identity == identity) {
                activity = kept->second.activity;
            } else {
                parsed.fetch_add(1);
                auto text = feed_read_text(*folder, raw, identity);
                if (!text) continue;
                auto parsed_activity = Activity::parse(*text, name);
                if (!parsed_activity) continue;
                activity = std::make_shared<const Activity>(std::move(*parsed_activity));
            }
            next[key] = FeedCached{activity, identity};
            found.push_back(FeedFound{utf8::lossy(relative) + "/" + name, feed_label(relative, *activity), activity});
        }
    }
    return found;
}

FeedActivity feed_activity(const fs::path& workspace, const FeedFound& found, filesystem::ListingCache& memo) {
    const Activity& a = *found.activity;
    FeedActivity out;
    out.id = a.id;
    out.path = found.relative;
    out.folder = found.folder;
    out.title = a.title;
    out.description = a.description;
    out.author_id = a.author.id;
    out.author_name = a.author.name;
    out.started_at = feed_time(a.started_at);
    out.last_saved_at = feed_time(a.last_saved_at);
    for (const std::string& key : Activity::held_key_files(a.key_files, a.files)) {
        out.key_files.push_back(FeedKeyFile{key, filesystem::can_open(workspace, key, memo)});
    }
    out.files = a.files;
    for (const auto& save : a.saves) out.saves.push_back(FeedSave{save.id, feed_time(save.saved_at), save.gloss});
    return out;
}

}  // namespace

tolvane::Result<Feed> list(const fs::path& workspace, const std::optional<Cursor>& before, std::uint64_t limit,
                           ListingCache& cache, const Filter& filter) {
    // 1. The cursor's instant.
    std::optional<std::pair<activity::Time, std::string>> cursor;
    if (before) {
        auto at = tolvane::parse_rfc3339_or_why(before->last_saved_at);
        if (!at) return tolvane::fail(std::string(tolvane::fault_text(at.error())));
        cursor.emplace(*at, before->id);
    }
    // 2. The activity folders, only when the workspace folder was read whole.
    const auto dirs = activity::read::activity_dirs(workspace);
    if (!dirs.complete) return tolvane::fail("the workspace folder could not be read whole");
    // 3. The canonical root.
    std::error_code error;
    const fs::path root = fs::canonical(workspace, error);
    if (error) return tolvane::fail(platform::os_error_text(error.value()));
    // 4. The ticket and the previous map.
    auto& roots = CacheAccess::roots(cache);
    std::uint64_t ticket = 0;
    std::shared_ptr<const FeedMap> previous;
    {
        std::lock_guard<std::mutex> lock(roots.mutex);
        ticket = ++roots.listings;
        for (const auto& kept : roots.kept) {
            if (kept.root == root) previous = kept.cached;
        }
    }
    if (!previous) previous = std::make_shared<const FeedMap>();
    // 5. The scan, outside the lock.
    auto next = std::make_shared<FeedMap>();
    std::vector<FeedFound> found = feed_scan(workspace, root, dirs.dirs, *previous, *next, roots.parsed);
    detail::before_store(root);
    // 6. Store, unless a listing that began later already did.
    {
        std::lock_guard<std::mutex> lock(roots.mutex);
        const bool overtaken = std::any_of(roots.kept.begin(), roots.kept.end(), [&](const FeedKeptRoot& kept) {
            return kept.root == root && kept.ticket > ticket;
        });
        if (!overtaken) {
            std::erase_if(roots.kept, [&](const FeedKeptRoot& kept) { return kept.root == root; });
            roots.kept.push_back(FeedKeptRoot{root, std::move(next), ticket});
            while (roots.kept.size() > FEED_KEPT_MAX) roots.kept.erase(roots.kept.begin());
        }
    }
    // 7. Newest first; equal times by id, descending.
    std::stable_sort(found.begin(), found.end(), [](const FeedFound& a, const FeedFound& b) {
        return feed_less(b.activity->last_saved_at, b.activity->id, a.activity->last_saved_at, a.activity->id);
    });
    // 8. One per id (the newest copy), before the filter.
    std::set<std::string> seen;
    std::vector<FeedFound> kept;
    for (auto& f : found) {
        if (!seen.insert(f.activity->id).second) continue;
        // 9. The filter.
        if (feed_keeps(filter, f)) kept.push_back(std::move(f));
    }
    Feed feed;
    // 10. The timeline of the whole narrowed list.
    for (const auto& f : kept) feed.timeline.push_back(feed_time(f.activity->last_saved_at));
    // 11. Candidates start strictly below the cursor's pair.
    std::size_t start = 0;
    if (cursor) {
        start = kept.size();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (feed_less(kept[i].activity->last_saved_at, kept[i].activity->id, cursor->first, cursor->second)) {
                start = i;
                break;
            }
        }
    }
    // 12. The page.
    const std::size_t candidates = kept.size() - start;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, candidates));
    filesystem::ListingCache memo;
    for (std::size_t i = 0; i < count; ++i) feed.activities.push_back(feed_activity(workspace, kept[start + i], memo));
    feed.more = candidates > limit;
    return feed;
}

nlohmann::ordered_json to_json(const Feed& feed) {
    using nlohmann::ordered_json;
    ordered_json activities = ordered_json::array();
    for (const auto& a : feed.activities) {
        ordered_json key_files = ordered_json::array();
        for (const auto& k : a.key_files) key_files.push_back(ordered_json{{"path", k.path}, {"can_open", k.can_open}});
        ordered_json saves = ordered_json::array();
        for (const auto& s : a.saves) {
            ordered_json save = ordered_json::object();
            save["id"] = s.id;
            save["saved_at"] = s.saved_at;
            save["gloss"] = s.gloss ? ordered_json(*s.gloss) : ordered_json(nullptr);
            saves.push_back(std::move(save));
        }
        ordered_json item = ordered_json::object();
        item["id"] = a.id;
        item["path"] = a.path;
        item["folder"] = a.folder;
        item["title"] = a.title;
        item["description"] = a.description;
        item["author_id"] = a.author_id;
        item["author_name"] = a.author_name;
        item["started_at"] = a.started_at;
        item["last_saved_at"] = a.last_saved_at;
        item["key_files"] = std::move(key_files);
        item["files"] = a.files;
        item["saves"] = std::move(saves);
        activities.push_back(std::move(item));
    }
    ordered_json out = ordered_json::object();
    out["activities"] = std::move(activities);
    out["more"] = feed.more;
    out["timeline"] = feed.timeline;
    return out;
}

}  // namespace activity_capture::feed
