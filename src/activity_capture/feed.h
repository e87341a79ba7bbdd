// The activity feed: a window's workspace activities, newest first, a page at a time behind a
// cursor, with the save times of the whole narrowed list. Parsed activity files are kept per
// workspace in the process-wide `ListingCache`, reused while a file's size, inode, modification
// time and status-change time are all unchanged, so a listing of unchanged files reads none.
//
// Thread-safety: `window_folder` takes the window map's lock for one lookup and a copy. `list`
// blocks on the file system (call it on a blocking task); it takes the cache's lock twice, briefly,
// and never while reading a file. Several listings may run at once: for one workspace the listing
// that began last stores its map, whatever order they end in.
//
// Error texts:
// - `window_folder`: "No workspace folder open".
// - `list`: the cursor time's fault ("input is out of range", "no possible date and time matching
//   input", "input is not enough for unique date and time", "input contains invalid characters",
//   "premature end of input", "trailing input"); "the workspace folder could not be read whole";
//   the text of the error met while resolving the workspace folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {
struct AppState;
}

namespace activity_capture::feed {

// Which activities a listing keeps: an empty list keeps all. Matching is exact.
struct Filter {
    std::vector<std::string> folders;  // folder labels
    std::vector<std::string> people;   // author ids
};

// The last activity the UI already holds: its `last_saved_at` (RFC 3339, any offset) and id.
struct Cursor {
    std::string last_saved_at;
    std::string id;
};

// The parsed activity files of at most 8 workspaces, most recently stored last. One instance
// lives from start-up to exit as a managed state.
class ListingCache {
public:
    ListingCache();
    ~ListingCache();
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;

    // How many activity files listings through this cache have opened to read and parse; lets
    // tests and benchmarks see a cache hit without timing anything.
    std::uint64_t parsed_files() const;
    // The canonical workspace folders kept, oldest first.
    std::vector<std::filesystem::path> kept_roots() const;

    struct Roots;  // the kept workspaces and the listing count, behind one lock

private:
    friend struct CacheAccess;
    std::shared_ptr<Roots> roots_;
};

struct FeedKeyFile {
    std::string path;
    bool can_open = false;
};

struct FeedSave {
    std::string id;
    std::string saved_at;
    std::optional<std::string> gloss;
};

struct FeedActivity {
    std::string id;
    std::string path;  // relative to the workspace folder, components joined with "/"
    std::string folder;
    std::string title;
    std::string description;
    std::string author_id;
    std::string author_name;
    std::string started_at;
    std::string last_saved_at;
    std::vector<FeedKeyFile> key_files;
    std::vector<std::string> files;
    std::vector<FeedSave> saves;
};

struct Feed {
    std::vector<FeedActivity> activities;
    bool more = false;
    std::vector<std::string> timeline;  // `last_saved_at` of every activity the filter keeps
};

// The command's answer: keys in the order the UI reads them; times in UTC, whole seconds, "Z".
nlohmann::ordered_json to_json(const Feed& feed);

// The workspace folder the calling window shows, copied under the window map's lock.
tolvane::Result<std::filesystem::path> window_folder(tolvane::AppState& state, const std::string& window);

// One listing of the workspace's activity files (see the header comment).
tolvane::Result<Feed> list(const std::filesystem::path& workspace, const std::optional<Cursor>& before,
                           std::uint64_t limit, ListingCache& cache, const Filter& filter);

namespace detail {
// Called by every listing after its scan, before it stores its map (outside the cache's lock), with
// the canonical workspace folder. Default: does nothing. Tests start an overlapping listing here.
extern tolvane::Hook<void(const std::filesystem::path& root)> before_store;
}  // namespace detail

}  // namespace activity_capture::feed
