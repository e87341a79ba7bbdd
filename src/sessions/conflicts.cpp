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
#include <fstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <zlib.h>

#include <git2/sys/odb_backend.h>

#include "ground/utf8.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "platform/dirfd.h"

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

// Whether `id` lies in `objects` as a loose file small enough that its content is within the read
// limit: the whole object is then read at once. Reading its size from the header first opened and
// inflated the file once more, about a third of a merged blob's cost. Anything else (a packed
// object, an alternate store, a large file) has its header read first, as the limit wants.
bool loose_within_read_limit(const std::string& objects, const git_oid& id) {
    if (objects.empty()) return false;
    const std::string file = libgit::loose_object_path(objects, id);
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) <= LARGEST_LOOSE_FILE_WITHIN_LIMIT;
}

// The content of the loose blob `id`, read, inflated and its hash checked here when everything
// about it is plain: a regular file within the size above, one zlib stream that ends where the
// file ends, the header "blob <size>" in git's own form with the size the content has and within
// the read limit, and a content whose hash (libgit2's, as its own reading checks it) is `id`. A
// blob with that hash is the blob, whichever copy libgit2 would have read. None for anything
// else, which libgit2 then reads as before. libgit2's reading of a loose object looks in every
// pack first under a lock all its handles share, so threads reading loose objects through it
// wait for each other; here they don't.
//
// A file whose zlib stream stops short (the file was cut) is told apart, and so is a FIFO or
// other file that is neither a regular file nor a folder: libgit2's reading of such a file never
// returns, so the blob is then read only when a pack holds it, or counts as unreadable.
struct LooseReading {
    std::optional<std::string> content;
    bool cut = false;  // or a FIFO
};

LooseReading plain_loose_blob(const std::string& objects, const git_oid& id) {
    if (objects.empty()) return {};
    const std::string file = libgit::loose_object_path(objects, id);
    std::uint32_t kind = 0;
    auto read = platform::read_regular_file(file, LARGEST_LOOSE_FILE_WITHIN_LIMIT, &kind);
    if (!read) {
        // A FIFO or the like, whose reading would wait for a writer.
        if (kind != 0 && kind != S_IFREG && kind != S_IFDIR) return {std::nullopt, true};
        return {};
    }
    std::string packed = std::move(*read);
    if (packed.empty()) return {};

    z_stream stream{};
    if (::inflateInit(&stream) != Z_OK) return {};
    stream.next_in = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    // The header first: "blob ", at most 20 digits and its zero byte fit in 32 bytes.
    char header[32];
    stream.next_out = reinterpret_cast<Bytef*>(header);
    stream.avail_out = sizeof header;
    int rc = ::inflate(&stream, Z_SYNC_FLUSH);
    const auto stopped_short = [&] { return (rc == Z_OK || rc == Z_BUF_ERROR) && stream.avail_in == 0; };
    bool cut = rc != Z_STREAM_END && stopped_short() && stream.avail_out != 0;
    const std::size_t header_got = sizeof header - stream.avail_out;
    const std::string_view start(header, header_got);
    const std::size_t zero = start.find('\0');
    std::optional<std::uint64_t> size;
    if ((rc == Z_OK || rc == Z_STREAM_END) && zero != std::string_view::npos && start.substr(0, 5) == "blob ") {
        const std::string_view digits = start.substr(5, zero - 5);
        const bool plain = !digits.empty() && digits.size() <= 8 && (digits.size() == 1 || digits.front() != '0') &&
                           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (plain) size = std::stoull(std::string(digits));
    }
    std::string content;
    bool good = size && *size <= CONFLICT_READ_LIMIT;
    if (good) {
        // What came after the header's zero byte, then the rest, and nothing past the size.
        const std::size_t early = header_got - zero - 1;
        good = early <= *size;
        if (good) {
            content.resize(std::size_t(*size) + 1);
            std::memcpy(content.data(), header + zero + 1, early);
            if (rc != Z_STREAM_END) {
                stream.next_out = reinterpret_cast<Bytef*>(content.data() + early);
                stream.avail_out = static_cast<uInt>(content.size() - early);
                rc = ::inflate(&stream, Z_FINISH);
                cut = rc != Z_STREAM_END && stopped_short() && stream.avail_out != 0;
            }
            good = rc == Z_STREAM_END && stream.avail_in == 0 &&
                   stream.total_out == static_cast<uLong>(zero + 1 + *size);
            content.resize(std::size_t(*size));
        }
    }
    if (!size && rc == Z_OK) {
        // Not plain: only whether the stream was cut matters, for libgit2 reads everything else.
        std::string scratch(65536, '\0');
        while (rc == Z_OK && stream.total_out <= CONFLICT_READ_LIMIT + sizeof header) {
            stream.next_out = reinterpret_cast<Bytef*>(scratch.data());
            stream.avail_out = static_cast<uInt>(scratch.size());
            rc = ::inflate(&stream, Z_NO_FLUSH);
            cut = rc != Z_STREAM_END && stopped_short() && stream.avail_out != 0;
        }
    }
    ::inflateEnd(&stream);
    if (cut) return {std::nullopt, true};
    if (!good) return {};
    git_oid hashed{};
    if (git_odb_hash(&hashed, content.data(), content.size(), GIT_OBJECT_BLOB) < 0 || !git_oid_equal(&hashed, &id))
        return {};
    return {std::move(content), false};
}

// Whether a pack of the store at `objects`, or of a store it names as an alternate, holds `id`:
// libgit2 then reads that copy before any loose file.
bool packed_in_store(const std::string& objects, const git_oid& id) {
    std::vector<std::string> stores{objects};
    if (std::ifstream alternates(objects + "info/alternates"); alternates) {
        for (std::string line; std::getline(alternates, line);) {
            if (line.empty() || line.front() == '#') continue;
            stores.push_back(line.front() == '/' ? line : objects + line);
        }
    }
    git_odb* raw = nullptr;
    if (git_odb_new(&raw) < 0) return false;
    const ConflictOdb odb(raw);
    for (const std::string& store : stores) {
        git_odb_backend* backend = nullptr;
        if (git_odb_backend_pack(&backend, store.c_str()) < 0) continue;
        if (git_odb_add_backend(odb.get(), backend, 1) < 0) backend->free(backend);
    }
    return git_odb_exists(odb.get(), &id) == 1;
}

// The whole blob `id` when it is a loose file within the read limit and reads (its hash
// checked as every read's) with a content within the limit (`blob`); `damaged` when it is a
// loose file cut short that no pack holds a copy of, which libgit2 must not be asked to read;
// neither otherwise, and the caller reads its header first.
class WholeBlob {
public:
    explicit WholeBlob(std::string own) : own_(std::move(own)) {}
    explicit WholeBlob(ConflictOdbObject object) : object_(std::move(object)) {}
    std::string_view data() const {
        if (!object_) return own_;
        return {static_cast<const char*>(git_odb_object_data(object_.get())), git_odb_object_size(object_.get())};
    }

private:
    std::string own_;
    ConflictOdbObject object_;
};

struct WholeRead {
    std::optional<WholeBlob> blob;
    bool damaged = false;
};

WholeRead read_whole_when_small(git_odb* odb, const std::string& objects, const git_oid& id) {
    LooseReading plain = plain_loose_blob(objects, id);
    if (plain.content) return {WholeBlob(std::move(*plain.content)), false};
    if (plain.cut && !packed_in_store(objects, id)) return {std::nullopt, true};
    if (!plain.cut && !loose_within_read_limit(objects, id)) return {};
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &id) < 0) return {};
    ConflictOdbObject object(raw);
    if (git_odb_object_size(raw) > CONFLICT_READ_LIMIT) return {};
    return {WholeBlob(std::move(object)), false};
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

// One side's verdict; Binary and Text only when the header and blob could be read. A side its
// header gives more than `most_read` bytes, and no more than the read limit, is left unjudged
// (none), for a judge that must not be held up long.
// Whether libgit2 reads `id` from a pack, or finds it nowhere, without opening a loose file: none
// lies at its loose path in `objects` (of any kind), and the store names no alternate stores
// (whose loose files are not looked at here).
bool read_from_packs_only(const std::string& objects, const git_oid& id) {
    if (objects.empty()) return false;
    const std::string file = libgit::loose_object_path(objects, id);
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 || errno != ENOENT) return false;
    return libgit::names_no_alternates(objects);
}

// `held_up_never`: for a judge that must not wait on what it reads (the foresight, which the
// preview waits for), a side is read only plainly or from a pack. libgit2's reading of a loose
// file cut short, or of a FIFO, never returns, and only small loose files are told apart here;
// any other loose side is left unjudged (none).
std::optional<BinaryVerdict> side_verdict_within(git_odb* odb, const std::string& objects, const git_oid& oid,
                                                 std::uint64_t most_read, bool held_up_never = false) {
    if (auto known = recalled_verdict(blob_verdict_memory().sides, oid)) return *known;
    const auto judged = [&](std::string_view data) {
        const bool cut = data.size() > BINARY_TEST_PREFIX;
        const BinaryVerdict verdict =
            prefix_is_binary(data.substr(0, BINARY_TEST_PREFIX), cut) ? BinaryVerdict::Binary : BinaryVerdict::Text;
        remember_verdict(blob_verdict_memory().sides, oid, verdict);
        return verdict;
    };
    if (held_up_never) {
        LooseReading plain = plain_loose_blob(objects, oid);
        if (plain.content) return judged(*plain.content);
        if (!read_from_packs_only(objects, oid)) return std::nullopt;
    }
    WholeRead read = read_whole_when_small(odb, objects, oid);
    if (read.damaged) return BinaryVerdict::Unreadable;
    if (auto& whole = read.blob) return judged(whole->data());
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &oid) < 0) return BinaryVerdict::Unreadable;
    BinaryVerdict verdict = BinaryVerdict::Binary;
    if (size <= CONFLICT_READ_LIMIT) {
        if (size > most_read) return std::nullopt;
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

BinaryVerdict conflict_side_verdict(git_odb* odb, const std::string& objects, const std::string& id) {
    git_oid oid{};
    if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0 || id.size() != GIT_OID_HEXSZ) return BinaryVerdict::Unreadable;
    return *side_verdict_within(odb, objects, oid, CONFLICT_READ_LIMIT);
}

// The verdict `any_side_is_binary` gives `ids` when every one of them was judged before, read
// from memory alone: Binary when any side is, Text otherwise; none when an id does not parse or
// was not judged (no verdict is remembered of a side that could not be read), or there are none.
std::optional<BinaryVerdict> recalled_side_verdict(const std::vector<std::string>& ids) {
    if (ids.empty()) return std::nullopt;
    BlobVerdictMemory& m = blob_verdict_memory();
    std::lock_guard<std::mutex> held(m.mutex);
    bool binary = false;
    for (const std::string& id : ids) {
        git_oid oid{};
        if (id.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, id.data(), id.size()) < 0) return std::nullopt;
        const auto found = m.sides.find(oid);
        if (found == m.sides.end()) return std::nullopt;
        binary = binary || found->second == BinaryVerdict::Binary;
    }
    return binary ? BinaryVerdict::Binary : BinaryVerdict::Text;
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
    WholeRead read = read_whole_when_small(odb, objects, id);
    if (read.damaged) return MergedContent::Missing;
    if (auto& whole = read.blob) {
        const std::string_view data = whole->data();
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

ConflictBlob merged_tree_blob(git_tree* tree, git_odb* odb, const std::string& objects, const std::string& path) {
    git_tree_entry* raw = nullptr;
    if (path.find('\0') != std::string::npos || git_tree_entry_bypath(&raw, tree, path.c_str()) < 0)
        return conflict_blob::Missing{};
    libgit::TreeEntry entry(raw);
    if (git_tree_entry_type(raw) != GIT_OBJECT_BLOB) return conflict_blob::Missing{};
    WholeRead read = read_whole_when_small(odb, objects, *git_tree_entry_id(raw));
    if (read.damaged) return conflict_blob::Missing{};
    if (read.blob) return conflict_blob::Bytes{std::string(read.blob->data())};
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
    const std::string objects = libgit::loose_objects_of(repo);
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
    // Sides judged before (by an earlier preview, or while git merged) are answered from memory,
    // and only the rest read, with helper threads only for as many as that leaves.
    std::vector<BinaryVerdict> judged(sides.size(), BinaryVerdict::Unreadable);
    std::vector<std::size_t> unknown;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        if (auto known = recalled_side_verdict(sides[i].second)) {
            judged[i] = *known;
        } else {
            unknown.push_back(i);
        }
    }
    judge_side_by_side(repo, unknown.size(),
                       [&](git_repository* handle, std::size_t n) {
                           const std::size_t i = unknown[n];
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
    const std::string objects = libgit::loose_objects_of(repo);
    for (const std::string& path : paths)
        blobs[path] = merged_tree_blob(reader->tree.get(), reader->odb.get(), objects, path);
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
    const std::string objects = libgit::loose_objects_of(repo);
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

namespace {

// A side larger than this is left to the judging after the merge, so that the foresight stops
// soon when the merge is done.
constexpr std::uint64_t FORESIGHT_READ_LIMIT = 1u << 20;

// The tree of the commit `hex` (a full id) in `repo`.
libgit::Tree foreseen_tree(git_repository* repo, const std::string& hex) {
    git_oid id{};
    if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, hex.data(), hex.size()) < 0) return nullptr;
    git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repo, &id) < 0) return nullptr;
    const libgit::Commit commit(commit_raw);
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit.get()) < 0) return nullptr;
    return libgit::Tree(tree);
}

libgit::Tree foreseen_subtree(git_repository* repo, const git_tree_entry* entry) {
    if (!entry || git_tree_entry_type(entry) != GIT_OBJECT_TREE) return nullptr;
    git_tree* tree = nullptr;
    if (git_tree_lookup(&tree, repo, git_tree_entry_id(entry)) < 0) return nullptr;
    return libgit::Tree(tree);
}

// The blobs of every path that `ours` and `theirs` both changed from `base` (the base may lack
// it), each its own way, judged and remembered; folders crossed where both changed them. Stops
// at the next blob or folder once `stop` is set.
void foresee_sides(const std::string& gitdir, const std::string& base, const std::string& ours,
                   const std::string& theirs, const std::atomic<bool>& stop) {
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, gitdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return;
    const libgit::Repository repo(raw);
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo.get()) < 0) return;
    const ConflictOdb odb(odb_raw);
    const std::string objects = libgit::loose_objects_of(repo.get());
    struct Folders {
        libgit::Tree base, ours, theirs;
    };
    std::vector<Folders> pending;
    pending.push_back({foreseen_tree(repo.get(), base), foreseen_tree(repo.get(), ours),
                       foreseen_tree(repo.get(), theirs)});
    if (!pending.back().base || !pending.back().ours || !pending.back().theirs) return;
    while (!pending.empty() && !stop.load(std::memory_order_relaxed)) {
        const Folders folders = std::move(pending.back());
        pending.pop_back();
        const std::size_t count = git_tree_entrycount(folders.ours.get());
        for (std::size_t i = 0; i < count && !stop.load(std::memory_order_relaxed); ++i) {
            const git_tree_entry* mine = git_tree_entry_byindex(folders.ours.get(), i);
            const char* name = git_tree_entry_name(mine);
            const git_tree_entry* other = git_tree_entry_byname(folders.theirs.get(), name);
            if (!other || git_oid_equal(git_tree_entry_id(mine), git_tree_entry_id(other))) continue;
            const git_tree_entry* before = folders.base ? git_tree_entry_byname(folders.base.get(), name) : nullptr;
            if (before && (git_oid_equal(git_tree_entry_id(before), git_tree_entry_id(mine)) ||
                           git_oid_equal(git_tree_entry_id(before), git_tree_entry_id(other))))
                continue;
            const git_object_t kind = git_tree_entry_type(mine);
            if (kind != git_tree_entry_type(other)) continue;
            if (kind == GIT_OBJECT_TREE) {
                Folders inner{foreseen_subtree(repo.get(), before), foreseen_subtree(repo.get(), mine),
                              foreseen_subtree(repo.get(), other)};
                if (inner.ours && inner.theirs) pending.push_back(std::move(inner));
            } else if (kind == GIT_OBJECT_BLOB) {
                side_verdict_within(odb.get(), objects, *git_tree_entry_id(mine), FORESIGHT_READ_LIMIT, true);
                if (!stop.load(std::memory_order_relaxed))
                    side_verdict_within(odb.get(), objects, *git_tree_entry_id(other), FORESIGHT_READ_LIMIT, true);
            }
        }
    }
}

}  // namespace

struct SideForesight::Running {
    std::atomic<bool> stop{false};
    std::thread thread;
};

SideForesight::SideForesight(const std::filesystem::path& gitdir, const std::string& base, const std::string& ours,
                             const std::string& theirs) {
    libgit::init();
    auto running = std::make_unique<Running>();
    try {
        running->thread = std::thread([gitdir = gitdir.string(), base, ours, theirs, &stop = running->stop]() noexcept {
            try {
                foresee_sides(gitdir, base, ours, theirs, stop);
            } catch (...) {
                // what was not judged beforehand is judged after the merge
            }
        });
    } catch (const std::system_error&) {
        return;  // no thread to spare: everything is judged after the merge
    }
    running_ = std::move(running);
}

SideForesight::~SideForesight() {
    if (!running_) return;
    running_->stop.store(true, std::memory_order_relaxed);
    finish();
}

void SideForesight::finish() {
    if (running_ && running_->thread.joinable()) running_->thread.join();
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
