// Conflicts of a merge path by path: stage masks, sides, binary verdicts, merged-tree blobs,
// conflict shapes and the `ConflictFile` records for the UI.
#include "sessions/conflicts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "ground/utf8.h"
#include "libgit/libgit.h"
#include "logging/logging.h"

namespace sessions {
namespace {

constexpr std::string_view CONFLICTS_LOG_TARGET = "tolvane_desktop_lib::sessions";

using ConflictOdb = libgit::Owned<git_odb, git_odb_free>;
using ConflictOdbObject = libgit::Owned<git_odb_object, git_odb_object_free>;

std::string conflict_errno_text(int number) { return std::error_code(number, std::generic_category()).message(); }

// The repository at `path` (a gitdir or a worktree), without searching upwards.
tolvane::Result<libgit::Repository> open_conflict_repository(const std::filesystem::path& path) {
    libgit::init();
    git_repository* raw = nullptr;
    if (const int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0)
        return tolvane::fail("Failed to open the project repository: " + libgit::error_text(rc));
    return libgit::Repository(raw);
}

// How many bytes from the start of `text` are surely ASCII, in whole words of eight: each is a
// character of its own, so the UTF-8 test may start after them, at a character's start. Source
// files are mostly ASCII, and the character-by-character test was most of judging a side.
std::size_t ascii_run(std::string_view text) {
    std::size_t at = 0;
    while (at + sizeof(std::uint64_t) <= text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        if (word & 0x8080808080808080ull) break;
        at += sizeof word;
    }
    return at;
}

// A multi-byte character cut off by the end of `prefix`: a lead byte and only valid
// continuation bytes after it, fewer than the lead byte announces.
bool ends_in_cut_utf8_character(std::string_view prefix, std::size_t at) {
    const auto lead = static_cast<unsigned char>(prefix[at]);
    std::size_t wanted = 0;
    if (lead >= 0xC2 && lead <= 0xDF) wanted = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) wanted = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) wanted = 4;
    else return false;
    const std::size_t have = prefix.size() - at;
    if (have >= wanted) return false;
    for (std::size_t i = at + 1; i < prefix.size(); ++i)
        if ((static_cast<unsigned char>(prefix[i]) & 0xC0) != 0x80) return false;
    return true;
}

bool has_conflict_marker_line(std::string_view content) {
    std::size_t at = 0;
    while (at <= content.size()) {
        if (content.substr(at, 7) == "<<<<<<<") return true;
        const std::size_t end = content.find('\n', at);
        if (end == std::string_view::npos) return false;
        at = end + 1;
    }
    return false;
}

// The record for one path's content, or none when it is skipped (each skip logged).
std::optional<ConflictFile> conflict_record_of(const std::string& path, std::string content,
                                            const std::set<std::string>& one_sided, SessionSide side,
                                            const std::string& target) {
    if (content_is_binary(content)) {
        logging::warn(CONFLICTS_LOG_TARGET, "Skipping unmergeable binary conflict in " + logging::outside_value(path));
        return std::nullopt;
    }
    if (one_sided.count(path) && !has_conflict_marker_line(content)) {
        logging::warn(CONFLICTS_LOG_TARGET, "Skipping unmerged " + logging::outside_value(path) +
                                                ": it is a modify/delete, so git wrote no conflict markers and there "
                                                "is nothing to resolve as text");
        return std::nullopt;
    }
    return ConflictFile{path, std::move(content), std::string(side_name(side)), target};
}

// The whole file, or a link's target text, without following a link at the last name.
tolvane::Result<std::string> read_conflicted_entry(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return tolvane::fail(conflict_errno_text(errno));
    if (S_ISLNK(info.st_mode)) {
        std::string target(std::size_t(info.st_size) + 1, '\0');
        const ssize_t got = ::readlink(file.c_str(), target.data(), target.size());
        if (got < 0) return tolvane::fail(conflict_errno_text(errno));
        target.resize(std::size_t(got));
        return target;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return tolvane::fail(conflict_errno_text(errno));
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int number = errno;
            ::close(fd);
            return tolvane::fail(conflict_errno_text(number));
        }
        if (got == 0) break;
        content.append(buffer, std::size_t(got));
    }
    ::close(fd);
    return content;
}

// The judgements of blobs, remembered by id: a side's (`any_side_is_binary`) and a merged blob's
// (`merged_contents_in`). A blob's content is fixed by its id, so a remembered judgement is what a
// fresh read gives. Past this many of either the memory starts afresh (a few dozen bytes each).
constexpr std::size_t MOST_BLOB_VERDICTS = 1u << 18;


// A merged tree's blob at a path (none: no entry there, or not a blob), fixed by the tree's id.
using MergedEntries = std::unordered_map<std::string, std::optional<git_oid>>;

struct BlobVerdictMemory {
    std::mutex mutex;
    std::unordered_map<git_oid, BinaryVerdict, libgit::OidHash, libgit::OidEqual> sides;
    std::unordered_map<git_oid, MergedContent, libgit::OidHash, libgit::OidEqual> merged;
    std::unordered_map<git_oid, MergedEntries, libgit::OidHash, libgit::OidEqual> trees;
    std::size_t tree_entries = 0;
};

BlobVerdictMemory& blob_verdict_memory() {
    static BlobVerdictMemory* m = new BlobVerdictMemory;  // lives with the process: pool threads may ask while it exits
    return *m;
}

template <class Map>
std::optional<typename Map::mapped_type> recalled_verdict(Map& map, const git_oid& id) {
    std::lock_guard<std::mutex> held(blob_verdict_memory().mutex);
    const auto found = map.find(id);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

template <class Map>
void remember_verdict(Map& map, const git_oid& id, typename Map::mapped_type verdict) {
    std::lock_guard<std::mutex> held(blob_verdict_memory().mutex);
    if (map.size() >= MOST_BLOB_VERDICTS) map.clear();
    map[id] = verdict;
}

// Deflate writes at least one byte for every 1,032 it stands for, so a loose object's file of
// this many bytes or fewer holds no more than the read limit.
constexpr std::uint64_t LARGEST_LOOSE_FILE_WITHIN_LIMIT = CONFLICT_READ_LIMIT / 1032;

// Where `repo` keeps its loose objects ("<common dir>objects/"); empty when it cannot tell.
std::string loose_objects_of(git_repository* repo) {
    const char* common = git_repository_commondir(repo);
    if (!common || !*common) return {};
    std::string objects = common;
    if (objects.back() != '/') objects += '/';
    return objects + "objects/";
}

// Whether `id` lies in `objects` as a loose file small enough that its content is within the read
// limit: the whole object is then read at once. Reading its size from the header first opened and
// inflated the file once more, about a third of a merged blob's cost. Anything else (a packed
// object, an alternate store, a large file) has its header read first, as the limit wants.
bool loose_within_read_limit(const std::string& objects, const git_oid& id) {
    if (objects.empty()) return false;
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &id);
    std::string file = objects;
    file.append(hex, 2).append(1, '/').append(hex + 2);
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) <= LARGEST_LOOSE_FILE_WITHIN_LIMIT;
}

// The whole object `id` when it is a loose file within the read limit and reads (its hash
// checked as every read's) with a content within the limit; none otherwise, and the caller reads
// its header first.
std::optional<ConflictOdbObject> read_whole_when_small(git_odb* odb, const std::string& objects, const git_oid& id) {
    if (!loose_within_read_limit(objects, id)) return std::nullopt;
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &id) < 0) return std::nullopt;
    ConflictOdbObject object(raw);
    if (git_odb_object_size(raw) > CONFLICT_READ_LIMIT) return std::nullopt;
    return object;
}

// At most this many threads judge a conflict's blobs, each given at least this many to judge.
constexpr std::size_t MOST_JUDGING_THREADS = 4;
constexpr std::size_t BLOBS_PER_JUDGING_THREAD = 64;

// Runs `judge(handle, i)` for every `i` below `count`: on this thread with `repo`, and on up to
// three helper threads, each with a handle of its own on the same repository (no libgit2 object
// crosses a thread; `judge` writes only its own slot). Reading a conflict's loose objects is
// mostly system calls on long paths, which threads make side by side. A helper that cannot open
// its handle leaves its share to the others, and whatever a helper did not finish (it threw) or
// could not read (`judge` answered false: the helpers' own handles and files may be what took
// the last descriptors) is judged again here, so a failure is met here as without helpers.
template <class Judge>
void judge_side_by_side(git_repository* repo, std::size_t count, const Judge& judge) {
    std::vector<char> done(count, 0);
    std::atomic<std::size_t> next{0};
    const auto judge_some = [&](git_repository* handle) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            done[i] = judge(handle, i) || handle == repo;
        }
    };
    const char* gitdir = git_repository_path(repo);
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads =
        std::clamp<std::size_t>(count / BLOBS_PER_JUDGING_THREAD, 1, std::min(hardware, MOST_JUDGING_THREADS));
    if (gitdir && threads > 1) {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back([&, gitdir]() noexcept {
                    try {
                        git_repository* raw = nullptr;
                        if (git_repository_open_ext(&raw, gitdir, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return;
                        const libgit::Repository handle(raw);
                        judge_some(handle.get());
                    } catch (...) {
                        // judged again below
                    }
                });
            } catch (const std::system_error&) {
                break;  // the threads there are do the rest
            }
        }
        judge_some(repo);
    }  // every helper is joined here
    for (std::size_t i = 0; i < count; ++i)
        if (!done[i]) judge(repo, i);
}

// One side's verdict; Binary and Text only when the header and blob could be read.
BinaryVerdict conflict_side_verdict(git_odb* odb, const std::string& objects, const std::string& id) {
    git_oid oid{};
    if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0 || id.size() != GIT_OID_HEXSZ) return BinaryVerdict::Unreadable;
    if (auto known = recalled_verdict(blob_verdict_memory().sides, oid)) return *known;
    if (auto whole = read_whole_when_small(odb, objects, oid)) {
        const std::string_view data(static_cast<const char*>(git_odb_object_data(whole->get())),
                                    git_odb_object_size(whole->get()));
        const bool cut = data.size() > BINARY_TEST_PREFIX;
        const BinaryVerdict verdict =
            prefix_is_binary(data.substr(0, BINARY_TEST_PREFIX), cut) ? BinaryVerdict::Binary : BinaryVerdict::Text;
        remember_verdict(blob_verdict_memory().sides, oid, verdict);
        return verdict;
    }
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &oid) < 0) return BinaryVerdict::Unreadable;
    BinaryVerdict verdict = BinaryVerdict::Binary;
    if (size <= CONFLICT_READ_LIMIT) {
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb, &oid) < 0) return BinaryVerdict::Unreadable;
        ConflictOdbObject object(raw);
        const std::string_view data(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
        const bool cut = data.size() > BINARY_TEST_PREFIX;
        verdict = prefix_is_binary(data.substr(0, BINARY_TEST_PREFIX), cut) ? BinaryVerdict::Binary : BinaryVerdict::Text;
    }
    remember_verdict(blob_verdict_memory().sides, oid, verdict);
    return verdict;
}

// What the merged tree holds at a path: its blob (none: no entry there, or not a blob), and whether
// that is what the tree fixes (`settled`) rather than a folder on the way that could not be read,
// which a later reading may reach.
struct MergedTreeEntry {
    std::optional<git_oid> blob;
    bool settled = true;
};

MergedTreeEntry merged_tree_entry(git_tree* tree, const std::string& path) {
    if (path.find('\0') != std::string::npos) return {};
    git_tree_entry* raw = nullptr;
    if (const int rc = git_tree_entry_bypath(&raw, tree, path.c_str()); rc < 0) {
        // The tree's own answer that no entry is there, or that a parent is no folder, is the
        // tree's; anything else is a reading that failed.
        const git_error* error = git_error_last();
        return {std::nullopt, rc == GIT_ENOTFOUND && error && error->klass == GIT_ERROR_TREE};
    }
    libgit::TreeEntry entry(raw);
    if (git_tree_entry_type(raw) != GIT_OBJECT_BLOB) return {};
    return {*git_tree_entry_id(raw), true};
}

// What the merged tree holds at each of `paths`, all remembered from an earlier reading of the
// same tree; none when any is not.
std::optional<std::vector<std::optional<git_oid>>> recalled_merged_entries(const git_oid& tree,
                                                                           const std::vector<std::string>& paths) {
    BlobVerdictMemory& m = blob_verdict_memory();
    std::lock_guard<std::mutex> held(m.mutex);
    const auto entries = m.trees.find(tree);
    if (entries == m.trees.end()) return std::nullopt;
    std::vector<std::optional<git_oid>> out;
    out.reserve(paths.size());
    for (const std::string& path : paths) {
        const auto found = entries->second.find(path);
        if (found == entries->second.end()) return std::nullopt;
        out.push_back(found->second);
    }
    return out;
}

// What `entries` settled of the tree's paths; a path whose reading failed is read again next time.
void remember_merged_entries(const git_oid& tree, const std::vector<std::string>& paths,
                             const std::vector<MergedTreeEntry>& entries) {
    BlobVerdictMemory& m = blob_verdict_memory();
    std::lock_guard<std::mutex> held(m.mutex);
    if (m.tree_entries + paths.size() > MOST_BLOB_VERDICTS) {
        m.trees.clear();
        m.tree_entries = 0;
    }
    MergedEntries& kept = m.trees[tree];
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (entries[i].settled && kept.emplace(paths[i], entries[i].blob).second) ++m.tree_entries;
}

// The judgement of the merged blob `id` (none: no blob at the path); a readable blob's remembered.
MergedContent merged_blob_content(git_odb* odb, const std::string& objects, const std::optional<git_oid>& blob) {
    if (!blob) return MergedContent::Missing;
    const git_oid& id = *blob;
    if (auto known = recalled_verdict(blob_verdict_memory().merged, id)) return *known;
    if (auto whole = read_whole_when_small(odb, objects, id)) {
        const std::string_view data(static_cast<const char*>(git_odb_object_data(whole->get())),
                                    git_odb_object_size(whole->get()));
        const MergedContent verdict = content_is_binary(data) ? MergedContent::Binary : MergedContent::Text;
        remember_verdict(blob_verdict_memory().merged, id, verdict);
        return verdict;
    }
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &id) < 0) return MergedContent::Missing;
    MergedContent verdict = MergedContent::TooLarge;
    if (size <= CONFLICT_READ_LIMIT) {
        git_odb_object* object_raw = nullptr;
        if (git_odb_read(&object_raw, odb, &id) < 0) return MergedContent::Missing;
        ConflictOdbObject object(object_raw);
        const std::string_view data(static_cast<const char*>(git_odb_object_data(object_raw)),
                                    git_odb_object_size(object_raw));
        verdict = content_is_binary(data) ? MergedContent::Binary : MergedContent::Text;
    }
    remember_verdict(blob_verdict_memory().merged, id, verdict);
    return verdict;
}

ConflictBlob merged_tree_blob(git_tree* tree, git_odb* odb, const std::string& path) {
    git_tree_entry* raw = nullptr;
    if (path.find('\0') != std::string::npos || git_tree_entry_bypath(&raw, tree, path.c_str()) < 0)
        return conflict_blob::Missing{};
    libgit::TreeEntry entry(raw);
    if (git_tree_entry_type(raw) != GIT_OBJECT_BLOB) return conflict_blob::Missing{};
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, git_tree_entry_id(raw)) < 0) return conflict_blob::Missing{};
    if (size > CONFLICT_READ_LIMIT) return conflict_blob::TooLarge{};
    git_odb_object* object_raw = nullptr;
    if (git_odb_read(&object_raw, odb, git_tree_entry_id(raw)) < 0) return conflict_blob::Missing{};
    ConflictOdbObject object(object_raw);
    return conflict_blob::Bytes{
        std::string(static_cast<const char*>(git_odb_object_data(object_raw)), git_odb_object_size(object_raw))};
}

// Binary verdicts as flags: true for Binary, false for Text and Unreadable.
std::map<std::string, bool> side_flags(const std::map<std::string, BinaryVerdict>& verdicts) {
    std::map<std::string, bool> flags;
    for (const auto& [path, verdict] : verdicts) flags.emplace_hint(flags.end(), path, verdict == BinaryVerdict::Binary);
    return flags;
}

nlohmann::ordered_json conflict_file_object(const ConflictFile& file) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = utf8::lossy(file.path);
    out["conflicted"] = utf8::lossy(file.conflicted);
    out["session_side"] = utf8::lossy(file.session_side);
    out["target"] = utf8::lossy(file.target);
    return out;
}

}  // namespace

StageMasks fold_unmerged_stages(const std::vector<UnmergedEntry>& entries) {
    StageMasks masks;
    for (const UnmergedEntry& entry : entries) masks[entry.path] |= std::uint8_t(1u << (entry.stage % 8));
    return masks;
}

std::set<std::string> one_sided_paths(const StageMasks& masks) {
    std::set<std::string> paths;
    for (const auto& [path, mask] : masks)
        if ((mask & BASE_BIT) && !((mask & OURS_BIT) && (mask & THEIRS_BIT))) paths.insert(path);
    return paths;
}

std::vector<std::string> side_oids(const std::vector<UnmergedEntry>& entries, std::string_view path) {
    std::vector<std::string> ids;
    for (const UnmergedEntry& entry : entries)
        if (entry.path == path && (entry.stage == 2 || entry.stage == 3)) ids.push_back(entry.oid);
    return ids;
}

ConflictSides conflict_sides(const std::vector<UnmergedEntry>& entries, const std::vector<std::string>& paths) {
    // Each path's first stage-2 and first stage-3 entry, found in one pass over the entries: a
    // search per path and stage made hundreds of conflicts cost a quadratic number of compares.
    std::map<std::string_view, std::pair<const UnmergedEntry*, const UnmergedEntry*>> first;
    for (const UnmergedEntry& entry : entries) {
        if (entry.stage != 2 && entry.stage != 3) continue;
        auto& found = first[entry.path];
        const UnmergedEntry*& slot = entry.stage == 2 ? found.first : found.second;
        if (!slot) slot = &entry;
    }
    ConflictSides sides;
    sides.reserve(paths.size());
    for (const std::string& path : paths) {
        std::vector<std::string> ids;
        if (const auto found = first.find(path); found != first.end()) {
            if (found->second.first) ids.push_back(found->second.first->oid);
            if (found->second.second) ids.push_back(found->second.second->oid);
        }
        sides.emplace_back(path, std::move(ids));
    }
    return sides;
}

bool prefix_is_binary(std::string_view prefix, bool cut) {
    if (prefix.find('\0') != std::string_view::npos) return true;
    std::size_t at = ascii_run(prefix);
    while (at < prefix.size()) {
        const std::size_t length = utf8::sequence_length(prefix, at);
        if (length == 0) return !(cut && ends_in_cut_utf8_character(prefix, at));
        at += length;
    }
    return false;
}

bool content_is_binary(std::string_view content) {
    if (content.find('\0') != std::string_view::npos) return true;
    return !utf8::valid(content.substr(ascii_run(content)));
}

BinaryVerdict any_side_is_binary(git_repository* repo, const std::vector<std::string>& ids) {
    if (ids.empty()) return BinaryVerdict::Unreadable;
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) < 0) return BinaryVerdict::Unreadable;
    ConflictOdb odb(raw);
    const std::string objects = loose_objects_of(repo);
    bool binary = false;
    for (const std::string& id : ids) {
        const BinaryVerdict verdict = conflict_side_verdict(raw, objects, id);
        if (verdict == BinaryVerdict::Unreadable) return verdict;
        binary = binary || verdict == BinaryVerdict::Binary;
    }
    return binary ? BinaryVerdict::Binary : BinaryVerdict::Text;
}

tolvane::Result<std::map<std::string, BinaryVerdict>> read_side_verdicts(const std::filesystem::path& repository,
                                                                         const ConflictSides& sides) {
    auto repo = open_conflict_repository(repository);
    if (!repo) return tolvane::fail(std::move(repo).error());
    return side_verdicts_in(repo->get(), sides);
}

std::map<std::string, BinaryVerdict> side_verdicts_in(git_repository* repo, const ConflictSides& sides) {
    std::vector<BinaryVerdict> judged(sides.size(), BinaryVerdict::Unreadable);
    judge_side_by_side(repo, sides.size(),
                       [&](git_repository* handle, std::size_t i) {
                           judged[i] = any_side_is_binary(handle, sides[i].second);
                           return judged[i] != BinaryVerdict::Unreadable;
                       });
    std::map<std::string, BinaryVerdict> verdicts;
    for (std::size_t i = 0; i < sides.size(); ++i) verdicts[sides[i].first] = judged[i];
    return verdicts;
}

tolvane::Result<std::map<std::string, bool>> read_side_binaries(const std::filesystem::path& gitdir,
                                                                const ConflictSides& sides) {
    auto repo = open_conflict_repository(gitdir);
    if (!repo) return tolvane::fail(std::move(repo).error());
    return side_flags(side_verdicts_in(repo->get(), sides));
}

std::set<std::string> link_sided_paths(const std::vector<UnmergedEntry>& entries) {
    std::set<std::string> paths;
    for (const UnmergedEntry& entry : entries)
        if ((entry.stage == 2 || entry.stage == 3) && entry.mode == "120000") paths.insert(entry.path);
    return paths;
}

tolvane::Result<std::map<std::string, bool>> read_unmergeable_sides(const std::filesystem::path& gitdir,
                                                                    const std::vector<UnmergedEntry>& entries,
                                                                    const std::vector<std::string>& paths) {
    auto repo = open_conflict_repository(gitdir);
    if (!repo) return tolvane::fail(std::move(repo).error());
    return unmergeable_sides_in(repo->get(), entries, paths);
}

std::map<std::string, bool> unmergeable_sides_in(git_repository* repo, const std::vector<UnmergedEntry>& entries,
                                                 const std::vector<std::string>& paths) {
    std::map<std::string, bool> flags = side_flags(side_verdicts_in(repo, conflict_sides(entries, paths)));
    for (const std::string& path : link_sided_paths(entries)) flags[path] = true;
    return flags;
}

BinaryVerdict path_holds_binary_conflict(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return BinaryVerdict::Unreadable;
    std::string prefix(BINARY_TEST_PREFIX, '\0');
    std::size_t have = 0;
    while (have < prefix.size()) {
        const ssize_t got = ::read(fd, prefix.data() + have, prefix.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return BinaryVerdict::Unreadable;
        }
        if (got == 0) break;
        have += std::size_t(got);
    }
    ::close(fd);
    prefix.resize(have);
    return prefix_is_binary(prefix, have == BINARY_TEST_PREFIX) ? BinaryVerdict::Binary : BinaryVerdict::Text;
}

tolvane::Result<std::map<std::string, ConflictBlob>> read_tree_blobs(const std::filesystem::path& gitdir,
                                                                     const std::string& tree_id,
                                                                     const std::vector<std::string>& paths) {
    auto repo = open_conflict_repository(gitdir);
    if (!repo) return tolvane::fail(std::move(repo).error());
    return tree_blobs_in(repo->get(), tree_id, paths);
}

namespace {

// The merged tree `tree_id` and the object database, for reading its blobs.
struct MergedTreeReader {
    libgit::Tree tree;
    ConflictOdb odb;
};

tolvane::Result<MergedTreeReader> merged_tree_reader(git_repository* repo, const std::string& tree_id) {
    git_oid id{};
    if (const int rc = git_oid_fromstrn(&id, tree_id.data(), tree_id.size()); rc < 0 || tree_id.size() != GIT_OID_HEXSZ)
        return tolvane::fail("Failed to read the merged tree " + tree_id + ": " +
                             (rc < 0 ? libgit::error_text(rc) : std::string("the id is not ") +
                                                                    std::to_string(GIT_OID_HEXSZ) + " hexadecimal digits"));
    git_tree* tree_raw = nullptr;
    if (const int rc = git_tree_lookup(&tree_raw, repo, &id); rc < 0)
        return tolvane::fail("Failed to read the merged tree " + libgit::hex(id) + ": " + libgit::error_text(rc));
    libgit::Tree tree(tree_raw);
    git_odb* odb_raw = nullptr;
    if (const int rc = git_repository_odb(&odb_raw, repo); rc < 0)
        return tolvane::fail("Failed to open the object database: " + libgit::error_text(rc));
    return MergedTreeReader{std::move(tree), ConflictOdb(odb_raw)};
}

}  // namespace

tolvane::Result<std::map<std::string, ConflictBlob>> tree_blobs_in(git_repository* repo, const std::string& tree_id,
                                                                   const std::vector<std::string>& paths) {
    auto reader = merged_tree_reader(repo, tree_id);
    if (!reader) return tolvane::fail(std::move(reader).error());
    std::map<std::string, ConflictBlob> blobs;
    for (const std::string& path : paths) blobs[path] = merged_tree_blob(reader->tree.get(), reader->odb.get(), path);
    return blobs;
}

tolvane::Result<std::map<std::string, MergedContent>> merged_contents_in(git_repository* repo,
                                                                         const std::string& tree_id,
                                                                         const std::vector<std::string>& paths) {
    // A tree and blobs all judged before (the same merge previewed again) are not read at all.
    git_oid id{};
    if (tree_id.size() == GIT_OID_HEXSZ && git_oid_fromstrn(&id, tree_id.data(), tree_id.size()) == 0) {
        if (auto entries = recalled_merged_entries(id, paths)) {
            std::map<std::string, MergedContent> merged;
            bool all_known = true;
            for (std::size_t i = 0; i < paths.size() && all_known; ++i) {
                if (!(*entries)[i]) {
                    merged[paths[i]] = MergedContent::Missing;
                } else if (auto known = recalled_verdict(blob_verdict_memory().merged, *(*entries)[i])) {
                    merged[paths[i]] = *known;
                } else {
                    all_known = false;
                }
            }
            if (all_known) return merged;
        }
    }
    auto reader = merged_tree_reader(repo, tree_id);
    if (!reader) return tolvane::fail(std::move(reader).error());
    std::vector<MergedTreeEntry> entries;
    entries.reserve(paths.size());
    for (const std::string& path : paths) entries.push_back(merged_tree_entry(reader->tree.get(), path));
    remember_merged_entries(*git_tree_id(reader->tree.get()), paths, entries);
    std::map<std::string, MergedContent> merged;
    const std::string objects = loose_objects_of(repo);
    std::vector<MergedContent> judged(paths.size(), MergedContent::Missing);
    judge_side_by_side(repo, paths.size(), [&](git_repository* handle, std::size_t i) {
        if (handle == repo) {
            judged[i] = merged_blob_content(reader->odb.get(), objects, entries[i].blob);
            return true;
        }
        git_odb* raw = nullptr;
        if (git_repository_odb(&raw, handle) < 0) return false;  // judged again here
        const ConflictOdb odb(raw);
        judged[i] = merged_blob_content(odb.get(), objects, entries[i].blob);
        return judged[i] != MergedContent::Missing;
    });
    for (std::size_t i = 0; i < paths.size(); ++i) merged[paths[i]] = judged[i];
    return merged;
}

void forget_blob_verdicts() {
    std::lock_guard<std::mutex> held(blob_verdict_memory().mutex);
    blob_verdict_memory().sides.clear();
    blob_verdict_memory().merged.clear();
    blob_verdict_memory().trees.clear();
    blob_verdict_memory().tree_entries = 0;
}

std::string_view shape_name(ConflictShape shape) {
    switch (shape) {
        case ConflictShape::Text: return "text";
        case ConflictShape::Binary: return "binary";
        case ConflictShape::ModifyDelete: return "modify_delete";
    }
    return "text";
}

std::optional<ConflictShape> conflict_shape(const std::string& path, const StageMasks& masks,
                                            const std::map<std::string, ConflictBlob>& blobs,
                                            const std::map<std::string, bool>& side_binaries) {
    if (const auto mask = masks.find(path); mask != masks.end()) {
        const std::uint8_t bits = mask->second;
        if ((bits & BASE_BIT) && !((bits & OURS_BIT) && (bits & THEIRS_BIT))) return ConflictShape::ModifyDelete;
    }
    const auto blob = blobs.find(path);
    if (blob == blobs.end() || std::holds_alternative<conflict_blob::Missing>(blob->second)) return std::nullopt;
    if (std::holds_alternative<conflict_blob::TooLarge>(blob->second)) return ConflictShape::Binary;
    if (const auto flag = side_binaries.find(path); flag != side_binaries.end() && flag->second)
        return ConflictShape::Binary;
    const std::string& content = std::get<conflict_blob::Bytes>(blob->second).content;
    return content_is_binary(content) ? ConflictShape::Binary : ConflictShape::Text;
}

std::optional<ConflictShape> conflict_shape(const std::string& path, const StageMasks& masks,
                                            const std::map<std::string, MergedContent>& merged,
                                            const std::map<std::string, bool>& side_binaries) {
    if (const auto mask = masks.find(path); mask != masks.end()) {
        const std::uint8_t bits = mask->second;
        if ((bits & BASE_BIT) && !((bits & OURS_BIT) && (bits & THEIRS_BIT))) return ConflictShape::ModifyDelete;
    }
    const auto content = merged.find(path);
    if (content == merged.end() || content->second == MergedContent::Missing) return std::nullopt;
    if (content->second == MergedContent::TooLarge) return ConflictShape::Binary;
    if (const auto flag = side_binaries.find(path); flag != side_binaries.end() && flag->second)
        return ConflictShape::Binary;
    return content->second == MergedContent::Binary ? ConflictShape::Binary : ConflictShape::Text;
}

std::string_view side_name(SessionSide side) { return side == SessionSide::Ours ? "ours" : "theirs"; }

tolvane::Result<std::vector<ConflictFile>> collect_conflict_files(const std::filesystem::path& worktree,
                                                                  const std::vector<std::string>& paths,
                                                                  const std::set<std::string>& one_sided,
                                                                  SessionSide side, const std::string& target) {
    std::vector<ConflictFile> files;
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        auto content = read_conflicted_entry(worktree / path);
        if (!content) return tolvane::fail("Failed to read conflicted file " + path + ": " + content.error());
        if (auto record = conflict_record_of(path, std::move(*content), one_sided, side, target))
            files.push_back(std::move(*record));
    }
    return files;
}

tolvane::Result<std::vector<ConflictFile>> collect_conflict_files_from(
    const std::vector<std::string>& paths, const std::map<std::string, ConflictBlob>& blobs,
    const std::set<std::string>& one_sided, SessionSide side, const std::string& target) {
    std::vector<ConflictFile> files;
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        const auto blob = blobs.find(path);
        if (blob == blobs.end() || !std::holds_alternative<conflict_blob::Bytes>(blob->second))
            return tolvane::fail("Failed to read conflicted file " + path);
        if (auto record = conflict_record_of(path, std::get<conflict_blob::Bytes>(blob->second).content, one_sided,
                                          side, target))
            files.push_back(std::move(*record));
    }
    return files;
}

nlohmann::ordered_json conflict_json(const std::optional<std::vector<ConflictFile>>& files) {
    if (!files) return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ConflictFile& file : *files) list.push_back(conflict_file_object(file));
    return list;
}

}  // namespace sessions
