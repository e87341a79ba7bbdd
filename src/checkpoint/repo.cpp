// Opening a work tree's repository (and, as a fallback, creating a missing private repository),
// the commit identity, the index-write lock with its in-flight count, and the ref and baseline
// lookups every checkpoint operation starts from.
#include "checkpoint/repo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <mutex>
#include <system_error>
#include <vector>

#include "checkpoint/ancestry.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/files.h"
#include "checkpoint/whole_index.h"
#include "config/config.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "platform/file_system_kind.h"
#include "platform/limits.h"
#include "private_folders/private_folders.h"
#include "private_folders/repository_attributes.h"
#include "tolvane_git/gitdir.h"
#include "tolvane_git/runner.h"
#include "tolvane_git/stale_locks.h"
#include "tolvane_ignore/tolvane_ignore.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view REPO_LOG = "tolvane_desktop_lib::checkpoint";

// Serialises the checkpoint code's libgit2 index writes across the process. It guards no data, so
// a holder that throws simply releases it on the way out.
std::mutex INDEX_LOCK;

bool has_head(const fs::path& gitdir) {
    std::error_code ec;
    return fs::exists(gitdir / "HEAD", ec);
}

tolvane::Result<libgit::Repository> open_existing(const fs::path& gitdir) {
    git_repository* raw = nullptr;
    if (int rc = git_repository_open(&raw, gitdir.c_str()); rc < 0)
        return tolvane::fail("Failed to open Tolvane repo: " + libgit::error_text(rc));
    return libgit::Repository(raw);
}

tolvane::Status set_workdir(git_repository* repo, const std::string& worktree) {
    // Asked for the work tree the handle already has, libgit2 (1.5) returns early and loses its
    // copy of the path: a leak on every open of a repository just made.
    const char* current = git_repository_workdir(repo);
    if (current && fs::path(current).lexically_normal() == (fs::path(worktree) / "").lexically_normal()) return {};
    if (int rc = git_repository_set_workdir(repo, worktree.c_str(), 0); rc < 0)
        return tolvane::fail("Failed to set workdir: " + libgit::error_text(rc));
    return {};
}

// Bare, initial head `main`, reflogs kept: the shape the git runner gives private repositories,
// so a forced ref move leaves the old tip recoverable.
tolvane::Result<libgit::Repository> create_bare(const fs::path& gitdir) {
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
    options.initial_head = "main";
    git_repository* raw = nullptr;
    if (int rc = git_repository_init_ext(&raw, gitdir.c_str(), &options); rc < 0)
        return tolvane::fail("Failed to create Tolvane repo: " + libgit::error_text(rc));
    libgit::Repository repo(raw);
    git_config* config_raw = nullptr;
    if (int rc = git_repository_config(&config_raw, repo.get()); rc < 0)
        return tolvane::fail("Failed to create Tolvane repo: " + libgit::error_text(rc));
    libgit::Config config(config_raw);
    if (int rc = git_config_set_bool(config.get(), "core.logAllRefUpdates", 1); rc < 0)
        return tolvane::fail("Failed to create Tolvane repo: " + libgit::error_text(rc));
    return repo;
}

// The empty tree committed as "Initial commit" on `main` (through HEAD).
tolvane::Status write_initial_commit(git_repository* repo) {
    auto sig = signature();
    if (!sig) return tolvane::fail(sig.error());
    git_index* index_raw = nullptr;
    if (int rc = git_repository_index(&index_raw, repo); rc < 0) return tolvane::fail(libgit::error_text(rc));
    libgit::Index index(index_raw);
    git_oid tree_id{};
    if (int rc = write_past_removed_object_folders([&] { return git_index_write_tree(&tree_id, index.get()); }); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    if (int rc = write_index(index.get()); rc < 0) return tolvane::fail(libgit::error_text(rc));
    git_tree* tree_raw = nullptr;
    if (int rc = git_tree_lookup(&tree_raw, repo, &tree_id); rc < 0) return tolvane::fail(libgit::error_text(rc));
    libgit::Tree tree(tree_raw);
    git_oid commit_id{};
    if (int rc = write_past_removed_object_folders([&] {
            return git_commit_create(&commit_id, repo, "HEAD", sig->get(), sig->get(), nullptr, "Initial commit",
                                     tree.get(), 0, nullptr);
        });
        rc < 0)
        return tolvane::fail("Failed to create initial commit: " + libgit::error_text(rc));
    return {};
}

// The fallback creator; the caller holds INDEX_LOCK.
tolvane::Result<libgit::Repository> cold_init(const fs::path& gitdir, const std::string& worktree) {
    logging::warn(REPO_LOG, "open_repo cold-initing gitdir " + tolvane_ignore::quoted_path(gitdir) +
                                " \xE2\x80\x94 ensure_initialized should have run first");
    std::error_code ec;
    fs::create_directories(gitdir, ec);
    if (ec) return tolvane::fail("Failed to create gitdir: " + ec.message());
    auto repo = create_bare(gitdir);
    if (!repo) return repo;
    if (auto set = set_workdir(repo->get(), worktree); !set) return tolvane::fail(set.error());
    if (auto seeded = tolvane_ignore::ensure_excludes(gitdir); !seeded)
        logging::warn(REPO_LOG, "Failed to seed Tolvane ignore list for " + tolvane_ignore::quoted_path(gitdir) + ": " +
                                    seeded.error());
    if (auto made = write_initial_commit(repo->get()); !made) return tolvane::fail(made.error());
    return repo;
}

// The repository's own config asks for no line-end conversion, whatever the user's asks for, and
// for none of git's automatic upkeep.
tolvane::Status pin_no_conversion(git_repository* repo) {
    git_config* all_raw = nullptr;
    if (int rc = git_repository_config(&all_raw, repo); rc < 0) return tolvane::fail(libgit::error_text(rc));
    libgit::Config all(all_raw);
    git_config* local_raw = nullptr;
    if (int rc = git_config_open_level(&local_raw, all.get(), GIT_CONFIG_LEVEL_LOCAL); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    libgit::Config local(local_raw);
    int autocrlf = 1;
    if (git_config_get_bool(&autocrlf, local.get(), "core.autocrlf") < 0 || autocrlf != 0)
        if (int rc = git_config_set_bool(local.get(), "core.autocrlf", 0); rc < 0)
            return tolvane::fail(libgit::error_text(rc));
    // The git an agent or the user runs in a session reads this config too: git's automatic upkeep
    // would start past 50 packs, prune what no ref reaches once two weeks old (a draft's objects),
    // run beside the app's own repack and outlive a quit. The app's upkeep packs the repository.
    std::int64_t gc_auto = 1;
    if (git_config_get_int64(&gc_auto, local.get(), "gc.auto") < 0 || gc_auto != 0)
        if (int rc = git_config_set_int64(local.get(), "gc.auto", 0); rc < 0)
            return tolvane::fail(libgit::error_text(rc));
    git_config_entry* eol = nullptr;
    if (git_config_get_entry(&eol, local.get(), "core.eol") == 0) {
        git_config_entry_free(eol);
        if (int rc = git_config_delete_entry(local.get(), "core.eol"); rc < 0) return tolvane::fail(libgit::error_text(rc));
    }
    return {};
}

// Snapshots store the folder's bytes unchanged: the attributes file (which the git program reads
// too) and the config, for repositories made before that rule as well. Written only when they
// differ; a failure is a warning, as the repository is still usable.
void keep_files_as_they_are(git_repository* repo, const fs::path& gitdir) {
    auto kept = private_folders::keep_files_as_they_are(gitdir);
    if (kept) kept = pin_no_conversion(repo);
    if (!kept)
        logging::warn(REPO_LOG, "Couldn't keep the stored bytes of " + tolvane_ignore::quoted_path(gitdir) +
                                    " as the folder's: " + kept.error());
}

struct StrArray {
    git_strarray array{};
    ~StrArray() { git_strarray_dispose(&array); }
};

// The registered worktree whose recorded path is `worktree`, literally or once both are resolved.
// A list or a record that could not be read for want of descriptors fails with its text ("Failed
// to open session worktree: …"): the worktree is not known to be unregistered.
tolvane::Result<std::optional<libgit::Worktree>> registered_worktree(git_repository* repo, const std::string& worktree) {
    const auto canonical = files::canonical_or_none(worktree);
    StrArray names;
    if (const int rc = git_worktree_list(&names.array, repo); rc < 0) {
        if (auto text = for_want_of_descriptors(repo, rc)) return tolvane::fail("Failed to open session worktree: " + *text);
        return std::optional<libgit::Worktree>{};
    }
    for (std::size_t i = 0; i < names.array.count; ++i) {
        git_worktree* raw = nullptr;
        if (const int rc = git_worktree_lookup(&raw, repo, names.array.strings[i]); rc < 0) {
            if (auto text = for_want_of_descriptors(repo, rc)) return tolvane::fail("Failed to open session worktree: " + *text);
            continue;
        }
        libgit::Worktree candidate(raw);
        const char* recorded = git_worktree_path(candidate.get());
        if (!recorded) continue;
        if (worktree == recorded) return std::optional<libgit::Worktree>(std::move(candidate));
        if (canonical && files::canonical_or_none(recorded) == canonical)
            return std::optional<libgit::Worktree>(std::move(candidate));
    }
    return std::optional<libgit::Worktree>{};
}

// The repository's own folder and the one it shares with its other work trees.
std::optional<std::pair<fs::path, fs::path>> repository_folders_of(git_repository* repo) {
    const char* own = git_repository_path(repo);
    const char* common = git_repository_commondir(repo);
    if (!own || !common) return std::nullopt;
    return std::pair{fs::path(own), fs::path(common)};
}

// The lock files a run killed in the middle of a libgit2 write (or of a git) left, on the first
// look at each folder in this run (`tolvane_git::sweep_locks_of_earlier_runs`).
void sweep_locks_of_earlier_runs(git_repository* repo) {
    if (const auto folders = repository_folders_of(repo))
        tolvane_git::sweep_locks_of_earlier_runs(folders->first, folders->second);
}

tolvane::Result<libgit::Repository> finalize_repo(libgit::Repository repo, const std::string& worktree) {
    auto matched = registered_worktree(repo.get(), worktree);
    if (!matched) return tolvane::fail(matched.error());
    if (*matched) {
        git_repository* raw = nullptr;
        if (int rc = git_repository_open_from_worktree(&raw, (*matched)->get()); rc < 0)
            return tolvane::fail("Failed to open session worktree: " + libgit::error_text(rc));
        return libgit::Repository(raw);
    }
    if (private_folders::is_session_path(worktree))
        return tolvane::fail("Session worktree is not a registered worktree of its project gitdir: " + worktree);
    if (auto set = set_workdir(repo.get(), worktree); !set) return tolvane::fail(set.error());
    return repo;
}

}  // namespace

tolvane::Result<libgit::Repository> open_repo(const fs::path& gitdir, const std::string& worktree) {
    libgit::init();
    if (has_head(gitdir)) {
        auto repo = open_existing(gitdir);
        if (!repo) return repo;
        keep_files_as_they_are(repo->get(), gitdir);
        auto opened = finalize_repo(std::move(repo).value(), worktree);
        if (opened) {
            sweep_locks_of_earlier_runs(opened->get());
            // A reader that then fails on the index says why with libgit2's text.
            if (auto whole = make_index_whole(opened->get()); !whole)
                logging::warn(REPO_LOG, "Couldn't make the index of " + logging::outside_value(worktree) +
                                            " readable: " + logging::outside_value(whole.error()));
        }
        return opened;
    }
    IndexWriteGuard guard = lock_index();
    auto repo = has_head(gitdir) ? open_existing(gitdir) : cold_init(gitdir, worktree);
    if (!repo) return repo;
    keep_files_as_they_are(repo->get(), gitdir);
    return finalize_repo(std::move(repo).value(), worktree);
}

tolvane::Result<libgit::Signature> signature() {
    libgit::init();
    const std::string email(config::NO_REPLY_EMAIL);
    git_signature* raw = nullptr;
    if (int rc = git_signature_now(&raw, "Tolvane Desktop", email.c_str()); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    return libgit::Signature(raw);
}

IndexWriteGuard::IndexWriteGuard(std::unique_lock<std::mutex> held) : held_(std::move(held)) {
    tolvane_git::INDEX_WRITES_IN_FLIGHT.fetch_add(1);
}

IndexWriteGuard::IndexWriteGuard(IndexWriteGuard&& other) noexcept
    : held_(std::move(other.held_)), counted_(other.counted_) {
    other.counted_ = false;
}

IndexWriteGuard::~IndexWriteGuard() {
    if (counted_) tolvane_git::INDEX_WRITES_IN_FLIGHT.fetch_sub(1);
    // `held_` releases the lock after this body.
}

IndexWriteGuard lock_index() { return IndexWriteGuard(std::unique_lock<std::mutex>(INDEX_LOCK)); }

namespace {

// libgit2's failure on a lock the sweep left for a process that may own it: its last error names
// the lock and that process too, so every caller's text does.
void name_lock_holder(const fs::path& lock, const tolvane_git::FileHolder& holder) {
    const git_error* last = git_error_last();
    const int klass = last ? last->klass : GIT_ERROR_OS;
    std::string message = last && last->message ? std::string(last->message) + "; " : std::string();
    message += tolvane_git::held_text(lock, holder);
    git_error_set_str(klass, message.c_str());
}

}  // namespace

tolvane::Hook<void()> on_index_lock_met([] {});

int write_index(git_index* index) {
    constexpr int MOST_WRITES = 4;
    int rc = git_index_write(index);
    for (int written = 1; rc == GIT_ELOCKED && written < MOST_WRITES; ++written) {
        const char* path = git_index_path(index);
        if (!path) return rc;
        const fs::path lock(std::string(path) + ".lock");
        on_index_lock_met();
        std::optional<tolvane_git::FileHolder> holder;
        // A lock that stays with no owner named is one that went (or was taken anew) while the
        // sweep looked: its git ended meanwhile, and answering libgit2's "the index is locked"
        // would blame a lock nobody holds. The next write meets whoever holds it then.
        if (!tolvane_git::sweep_lock_if_orphaned(lock, false, &holder) && holder) {
            name_lock_holder(lock, *holder);
            return rc;
        }
        rc = git_index_write(index);
    }
    return rc;
}

namespace {

// libgit2's failure to rename a finished loose object file into its folder because the folder is
// gone ("failed to rename lockfile to '<objects>/ab/cdef…': No such file or directory").
bool object_folder_removed(int rc) {
    if (rc >= 0) return false;
    const git_error* last = git_error_last();
    if (!last || last->klass != GIT_ERROR_OS || !last->message) return false;
    const std::string_view message(last->message);
    return message.starts_with("failed to rename lockfile to '") && message.find("/objects/") != std::string_view::npos &&
           message.ends_with(std::string("': ") + std::strerror(ENOENT));
}

}  // namespace

int write_past_removed_object_folders(const std::function<int()>& write) {
    // Each try makes the folder again; the repack removes each folder once, in one pass.
    constexpr int TRIES = 8;
    int rc = write();
    for (int tried = 1; tried < TRIES && object_folder_removed(rc); ++tried) rc = write();
    return rc;
}

int write_past_orphaned_locks(git_repository* repo, const std::function<int()>& write) {
    int rc = write();
    if (rc != GIT_ELOCKED) return rc;
    const auto folders = repository_folders_of(repo);
    if (!folders) return rc;
    std::vector<tolvane_git::KeptLock> kept;
    if (tolvane_git::sweep_orphaned_locks(folders->first, folders->second, &kept) > 0) rc = write();
    if (rc != GIT_ELOCKED || kept.empty()) return rc;
    // libgit2 names the lock it failed on in its text when it does: that one's holder, else the first.
    const git_error* last = git_error_last();
    const std::string failure = last && last->message ? last->message : "";
    const auto named = std::find_if(kept.begin(), kept.end(), [&](const tolvane_git::KeptLock& k) {
        return failure.find(k.lock.string()) != std::string::npos;
    });
    const tolvane_git::KeptLock& held = named != kept.end() ? *named : kept.front();
    name_lock_holder(held.lock, held.holder);
    return rc;
}

namespace {

// An object asked for by its id or by the first `digits` hex digits of it.
struct Wanted {
    git_oid id{};  // the digits given, the rest zero
    std::string hex;
};

// Whether the 20 bytes at `name` start with the digits `wanted` gives.
bool starts_as(const unsigned char* name, const Wanted& wanted) {
    const std::size_t whole = wanted.hex.size() / 2;
    if (std::memcmp(name, wanted.id.id, whole) != 0) return false;
    return wanted.hex.size() % 2 == 0 || (name[whole] & 0xf0) == (wanted.id.id[whole] & 0xf0);
}

// The object a libgit2 failure says it could not find, by its id ("object not found - no match for
// id (<40 hex digits>)"), by a prefix ("... no match for prefix (<hex digits>)") or as a revision
// made of hex digits alone ("revspec '<hex digits>' not found"): the id of a checkpoint it resolved
// no more than that. None for any other failure.
std::optional<Wanted> missing_object_of(std::string_view failure) {
    struct Form {
        std::string_view mark, end;
        bool at_start;
        std::size_t fewest;
    };
    constexpr Form FORMS[] = {
        {"object not found - no match for id (", ")", false, GIT_OID_HEXSZ},
        {"object not found - no match for prefix (", ")", false, GIT_OID_MINPREFIXLEN},
        {"revspec '", "' not found", true, GIT_OID_MINPREFIXLEN},
    };
    for (const Form& form : FORMS) {
        const std::size_t at = form.at_start ? (failure.starts_with(form.mark) ? 0 : std::string_view::npos)
                                             : failure.find(form.mark);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = failure.substr(at + form.mark.size());
        std::size_t digits = 0;
        while (digits < rest.size() && digits < GIT_OID_HEXSZ && std::isxdigit(static_cast<unsigned char>(rest[digits])))
            ++digits;
        if (digits < form.fewest || !rest.substr(digits).starts_with(form.end)) continue;
        Wanted wanted;
        wanted.hex = std::string(rest.substr(0, digits));
        for (char& c : wanted.hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (git_oid_fromstrn(&wanted.id, wanted.hex.data(), wanted.hex.size()) < 0) continue;
        return wanted;
    }
    return std::nullopt;
}

std::uint32_t big_endian_at(const std::string& bytes, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// What libgit2 asks of a pack index before it reads one, from its first bytes and its size: a
// version 2 index (its magic and version 2) or else a version 1 one, a fanout that never falls, and
// the size its count of objects allows. The count, or none for an index libgit2 refuses.
struct IndexShape {
    bool v2 = false;
    std::uint64_t count = 0;
};
constexpr std::size_t INDEX_HEAD_BYTES = 8 + 1024;
constexpr std::uint64_t INDEX_TRAILER_BYTES = 2 * GIT_OID_RAWSZ;

std::optional<IndexShape> index_shape(const std::string& head, std::uint64_t size) {
    if (size < 1024 + INDEX_TRAILER_BYTES) return std::nullopt;
    IndexShape shape;
    if (head.size() >= 8 && head.compare(0, 4, "\377tOc") == 0) {
        if (big_endian_at(head, 4) != 2) return std::nullopt;
        shape.v2 = true;
    }
    const std::size_t fanout = shape.v2 ? 8 : 0;
    if (head.size() < fanout + 1024) return std::nullopt;
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint64_t n = big_endian_at(head, fanout + 4 * i);
        if (n < shape.count) return std::nullopt;
        shape.count = n;
    }
    if (shape.v2) {
        const std::uint64_t least = 8 + 1024 + shape.count * (GIT_OID_RAWSZ + 4 + 4) + INDEX_TRAILER_BYTES;
        const std::uint64_t most = least + (shape.count ? (shape.count - 1) * 8 : 0);
        if (size < least || size > most) return std::nullopt;
    } else if (size != 1024 + shape.count * (GIT_OID_RAWSZ + 4) + INDEX_TRAILER_BYTES) {
        return std::nullopt;
    }
    return shape;
}

// Whether the open pack index `index`, of the shape `index_shape` found from its `head`, lists an
// object `wanted` names: its fanout is in the head, and only the names where the search halves the
// range are read, so that an index of millions of objects costs a few reads. The search finds the
// first name not below the wanted digits; a read that fails or comes short (the file cut
// meanwhile) lists nothing.
bool index_lists(const platform::Fd& index, const std::string& head, const IndexShape& shape, const Wanted& wanted) {
    const std::size_t fanout = shape.v2 ? 8 : 0;
    const std::uint64_t names = fanout + 1024 + (shape.v2 ? 0 : 4);
    const std::uint64_t stride = shape.v2 ? GIT_OID_RAWSZ : GIT_OID_RAWSZ + 4;
    const unsigned first = wanted.id.id[0];
    std::uint64_t low = first == 0 ? 0 : big_endian_at(head, fanout + 4 * (first - 1));
    const std::uint64_t end = big_endian_at(head, fanout + 4 * first);
    if (end > shape.count || low > end) return false;
    auto name_at = [&](std::uint64_t n) { return platform::read_at(index, names + n * stride, GIT_OID_RAWSZ); };
    std::uint64_t high = end;
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        const auto name = name_at(middle);
        if (!name || name->size() != GIT_OID_RAWSZ) return false;
        if (std::memcmp(name->data(), wanted.id.id, GIT_OID_RAWSZ) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low >= end) return false;
    const auto name = name_at(low);
    return name && name->size() == GIT_OID_RAWSZ && starts_as(reinterpret_cast<const unsigned char*>(name->data()), wanted);
}

// Whether a pack's first 12 and last 20 bytes are those libgit2 asks for before it reads from the
// pack: its signature, a version it reads (2 or 3), the index's count of objects and, at its end,
// the checksum the index records for it (`checksum`).
bool pack_matches_index(const platform::FileEnds& pack, const std::string& checksum, const IndexShape& shape) {
    if (pack.size < 12 + GIT_OID_RAWSZ || pack.head.size() < 12 || pack.tail.size() != GIT_OID_RAWSZ) return false;
    if (pack.head.compare(0, 4, "PACK") != 0) return false;
    const std::uint32_t version = big_endian_at(pack.head, 4);
    if (version != 2 && version != 3) return false;
    if (big_endian_at(pack.head, 8) != shape.count) return false;
    return checksum == pack.tail;
}

// The deepest alternate libgit2 reads objects from: it follows the alternates of stores down to
// this depth, the repository's own store at depth 0.
constexpr int DEEPEST_ALTERNATE = 6;
// The longest list of alternates read here.
constexpr std::uint64_t MOST_ALTERNATES_BYTES = std::uint64_t{1} << 30;

// Whether the store at `objects` (with its final '/') holds `id`, looked for here as libgit2 would
// find it, where a want of descriptors shows: loose, or in a pack whose index and pack file libgit2
// would read, or in the alternate stores libgit2 follows (a relative path only from the
// repository's own store, each store once). It fails with "<path>: <the system's text>" when a
// folder, an index or a pack could not be opened for want of descriptors. `seen` holds the stores
// already looked in (their folders' inodes, as libgit2 tells them apart).
tolvane::Result<bool> store_holds(const std::string& objects, const Wanted& id, int depth,
                                  std::vector<std::uint64_t>& seen) {
    auto short_at = [](const std::string& path, int code) { return tolvane::fail(path + ": " + std::strerror(code)); };
    {
        auto folder = platform::file_stamp_of(objects);
        if (!folder) return false;
        if (std::find(seen.begin(), seen.end(), folder->inode) != seen.end()) return false;
        seen.push_back(folder->inode);
    }
    if (id.hex.size() == GIT_OID_HEXSZ) {
        if (platform::regular_stamp_of(libgit::loose_object_path(objects, id.id))) return true;
    } else {
        // A prefix: any loose object in its folder whose name goes on with the rest of it.
        const std::string folder = objects + id.hex.substr(0, 2);
        std::error_code looked;
        for (fs::directory_iterator entry(folder, looked), end; !looked && entry != end; entry.increment(looked)) {
            const std::string name = entry->path().filename().string();
            if (name.size() == GIT_OID_HEXSZ - 2 && name.starts_with(std::string_view(id.hex).substr(2)) &&
                platform::regular_stamp_of(entry->path()))
                return true;
        }
        if (looked && platform::is_descriptor_shortage(looked.value())) return short_at(folder, looked.value());
    }
    const std::string packs = objects + "pack";
    std::error_code listed;
    std::vector<std::string> indexes;
    for (fs::directory_iterator entry(packs, listed), end; !listed && entry != end; entry.increment(listed)) {
        const std::string name = entry->path().filename().string();
        // A hidden ".idx" too: libgit2 takes every name with that ending.
        if (name.ends_with(".idx")) indexes.push_back(name);
    }
    if (listed && platform::is_descriptor_shortage(listed.value())) return short_at(packs, listed.value());
    for (const std::string& name : indexes) {
        const std::string path = packs + "/" + name;
        // One descriptor for its size, its head and its search: a file swapped meanwhile cannot
        // lend one its shape and another its names.
        auto opened = platform::open_regular_file(path);
        if (!opened) {
            if (platform::is_descriptor_shortage(opened.error().code)) return short_at(path, opened.error().code);
            continue;
        }
        const auto head = platform::read_at(opened->file, 0, INDEX_HEAD_BYTES);
        if (!head) continue;
        const auto shape = index_shape(*head, opened->size);
        if (!shape || !index_lists(opened->file, *head, *shape, id)) continue;
        const auto checksum = platform::read_at(opened->file, opened->size - INDEX_TRAILER_BYTES, GIT_OID_RAWSZ);
        if (!checksum || checksum->size() != GIT_OID_RAWSZ) continue;
        opened->file = platform::Fd();  // closed before the pack is opened: one descriptor at a time
        const std::string pack_path = packs + "/" + name.substr(0, name.size() - 4) + ".pack";
        auto pack = platform::read_regular_ends(pack_path, 12, GIT_OID_RAWSZ);
        if (!pack) {
            if (platform::is_descriptor_shortage(pack.error().code)) return short_at(pack_path, pack.error().code);
            continue;
        }
        if (pack_matches_index(*pack, *checksum, *shape)) return true;
    }
    if (depth >= DEEPEST_ALTERNATE) return false;
    const std::string list = objects + "info/alternates";
    // Read whole, as libgit2 read it when it loaded the store: a cap below its length would drop
    // the stores listed past it. The bound only keeps a list swapped for a huge file meanwhile
    // from taking the memory.
    auto alternates = platform::read_regular_file(list, MOST_ALTERNATES_BYTES);
    if (!alternates) {
        if (platform::is_descriptor_shortage(alternates.error().code)) return short_at(list, alternates.error().code);
        return false;
    }
    // libgit2 reads the list as a C string: nothing after a NUL byte is listed.
    if (const std::size_t nul = alternates->find('\0'); nul != std::string::npos) alternates->resize(nul);
    // One a line, a line ending in "\n" or "\r\n"; a relative one is taken from this store only
    // for the repository's own, and only when it starts with '.': libgit2 takes any other as it
    // stands.
    std::size_t at = 0;
    while (at < alternates->size()) {
        std::size_t stop = alternates->find_first_of("\r\n", at);
        if (stop == std::string::npos) stop = alternates->size();
        std::string line = alternates->substr(at, stop - at);
        at = stop + 1;
        if (line.empty() || line[0] == '#') continue;
        std::string other = line[0] == '.' && depth == 0 ? objects + line : line;
        if (other.back() != '/') other += '/';
        auto held = store_holds(other, id, depth + 1, seen);
        if (!held || *held) return held;
    }
    return false;
}

tolvane::Result<bool> store_holds(const std::string& objects, const Wanted& id) {
    std::vector<std::uint64_t> seen;
    return store_holds(objects, id, 0, seen);
}

// The index file libgit2 says "no longer exists": it answers so an index it could not open to
// compare its checksum, for whatever reason.
std::optional<std::string> index_said_gone(std::string_view failure) {
    constexpr std::string_view MARK = "failed to read index: '", END = "' no longer exists";
    if (!failure.starts_with(MARK)) return std::nullopt;
    const std::size_t end = failure.find(END, MARK.size());
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(failure.substr(MARK.size(), end - MARK.size()));
}

}  // namespace

std::optional<std::string> for_want_of_descriptors(git_repository* repo, std::string failure) {
    if (platform::ends_in_descriptor_shortage(failure)) return failure;
    // An index that stands and opens now, or fails to for want of a descriptor, was not gone.
    if (const auto index = index_said_gone(failure)) {
        struct stat st {};
        if (::lstat(index->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            auto opened = platform::open_regular_file(*index);
            if (opened || platform::is_descriptor_shortage(opened.error().code)) return failure + ": " + std::strerror(EMFILE);
        }
    }
    // An object libgit2 could not find is looked for again here, where a want of descriptors shows:
    // a check of the process's room after the read would miss one that another thread ended.
    if (const auto missing = missing_object_of(failure); missing && repo) {
        const std::string objects = libgit::loose_objects_of(repo);
        if (!objects.empty()) {
            auto held = store_holds(objects, *missing);
            if (!held) return held.error();
            // There after all, and readable now: libgit2 could not open what holds it.
            if (*held) return failure + ": " + std::strerror(EMFILE);
            return std::nullopt;
        }
    }
    if (platform::out_of_descriptors_now()) return failure + ": " + std::strerror(EMFILE);
    return std::nullopt;
}

std::optional<std::string> for_want_of_descriptors(git_repository* repo, int rc) {
    return for_want_of_descriptors(repo, libgit::error_text(rc));
}

std::optional<std::string> for_want_of_descriptors(git_repository* repo, std::string failure, const std::vector<git_oid>& ids) {
    if (ids.empty() || !repo) return std::nullopt;
    const std::string objects = libgit::loose_objects_of(repo);
    if (objects.empty()) return std::nullopt;
    for (const git_oid& id : ids) {
        Wanted wanted{id, libgit::hex(id)};
        auto held = store_holds(objects, wanted);
        if (!held) return held.error();
        if (!*held) return std::nullopt;
    }
    return failure + ": " + std::strerror(EMFILE);
}

tolvane::Result<std::optional<MainHead>> main_head(git_repository* repo) {
    // A missing or symbolic `main` is no failure; an unreadable one is, only when the process
    // was short of descriptors.
    auto unreadable = [repo](int rc) -> tolvane::Result<std::optional<MainHead>> {
        if (auto shortage = for_want_of_descriptors(repo, rc)) return tolvane::fail(std::move(*shortage));
        return std::optional<MainHead>{};
    };
    git_reference* raw = nullptr;
    if (const int rc = git_reference_lookup(&raw, repo, "refs/heads/main"); rc < 0)
        return rc == GIT_ENOTFOUND ? std::optional<MainHead>{} : unreadable(rc);
    libgit::Reference ref(raw);
    const git_oid* target = git_reference_target(ref.get());
    if (!target) return std::optional<MainHead>{};
    // Read as the commit, then its tree, rather than peeled in one step: a failed peel names
    // neither read's own failure.
    git_object* raw_object = nullptr;
    if (const int rc = git_object_lookup(&raw_object, repo, target, GIT_OBJECT_ANY); rc < 0) return unreadable(rc);
    const libgit::Object object(raw_object);
    git_object* tree_raw = nullptr;
    const int rc = git_object_type(raw_object) == GIT_OBJECT_COMMIT
                       ? git_commit_tree(reinterpret_cast<git_tree**>(&tree_raw), reinterpret_cast<git_commit*>(raw_object))
                       : git_object_peel(&tree_raw, raw_object, GIT_OBJECT_TREE);
    if (rc < 0) return unreadable(rc);
    return std::optional<MainHead>{MainHead{*target, libgit::Tree(reinterpret_cast<git_tree*>(tree_raw))}};
}

tolvane::Result<libgit::Tree> revparse_tree(git_repository* repo, const std::string& revision) {
    git_object* raw = nullptr;
    if (int rc = git_revparse_single(&raw, repo, revision.c_str()); rc < 0)
        return tolvane::fail("Couldn't resolve " + revision + ": " + libgit::error_text(rc));
    libgit::Object object(raw);
    git_object* tree = nullptr;
    if (int rc = git_object_peel(&tree, object.get(), GIT_OBJECT_TREE); rc < 0)
        return tolvane::fail(revision + " doesn't name a tree: " + libgit::error_text(rc));
    return libgit::Tree(reinterpret_cast<git_tree*>(tree));
}

tolvane::Result<std::string> checkpoint_ref(git_repository* repo) {
    git_reference* raw = nullptr;
    if (const int rc = git_repository_head(&raw, repo); rc < 0) {
        // A HEAD that could not be read for want of descriptors says nothing of the branch.
        if (auto shortage = for_want_of_descriptors(repo, rc)) return tolvane::fail(std::move(*shortage));
        return tolvane::fail("Repository HEAD is not on a branch");
    }
    libgit::Reference head(raw);
    const char* name = git_reference_name(head.get());
    if (!name || !utf8::valid(name)) return tolvane::fail("Repository HEAD is not on a branch");
    return std::string(name);
}

tolvane::Result<git_oid> resolve_short_id(git_repository* repo, const std::string& id) {
    git_object* raw = nullptr;
    if (const int rc = git_revparse_single(&raw, repo, id.c_str()); rc < 0) {
        // A checkpoint is not known to be gone when its look-up lacked a descriptor.
        if (auto shortage = for_want_of_descriptors(repo, rc)) return tolvane::fail(std::move(*shortage));
        return tolvane::fail("Checkpoint '" + id + "' not found");
    }
    libgit::Object object(raw);
    return *git_object_id(object.get());
}

tolvane::Result<libgit::Tree> tree_of(const git_commit* commit) {
    git_tree* raw = nullptr;
    if (int rc = git_commit_tree(&raw, commit); rc < 0) return tolvane::fail(libgit::error_text(rc));
    return libgit::Tree(raw);
}

tolvane::Result<libgit::Tree> tree_of(git_repository* repo, const git_oid& commit) {
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo, &commit); rc < 0) return tolvane::fail(libgit::error_text(rc));
    libgit::Commit owned(raw);
    return tree_of(owned.get());
}

tolvane::Result<libgit::Tree> first_parent_tree(git_repository* repo, const git_commit* commit) {
    if (git_commit_parentcount(commit) == 0) return libgit::Tree();
    auto older = tree_of(repo, *git_commit_parent_id(commit, 0));
    if (older) return older;
    if (auto shortage = for_want_of_descriptors(repo, older.error())) return tolvane::fail(std::move(*shortage));
    return libgit::Tree();
}

tolvane::Result<libgit::Commit> checkpoint_commit(git_repository* repo, const std::string& id) {
    auto resolved = resolve_short_id(repo, id);
    if (!resolved) return tolvane::fail(resolved.error());
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo, &*resolved); rc < 0) return tolvane::fail(libgit::error_text(rc));
    return libgit::Commit(raw);
}

tolvane::Result<std::optional<git_oid>> valid_fork_point(git_repository* repo, const git_oid& head,
                                                         const std::optional<std::string>& fork_point) {
    if (!fork_point) return std::optional<git_oid>{};
    git_oid id{};
    if (git_oid_fromstr(&id, fork_point->c_str()) < 0 || fork_point->size() != GIT_OID_HEXSZ)
        return std::optional<git_oid>{};
    if (git_oid_equal(&id, &head)) return std::optional<git_oid>(id);
    const int rc = descends_from(repo, head, id);
    if (rc == 1) return std::optional<git_oid>(id);
    if (rc < 0) {
        if (auto shortage = for_want_of_descriptors(repo, rc)) return tolvane::fail(std::move(*shortage));
    }
    return std::optional<git_oid>{};
}

tolvane::Result<std::optional<git_oid>> work_baseline(git_repository* repo, const std::optional<std::string>& fork_point,
                                                      std::optional<git_oid> fallback) {
    git_reference* raw = nullptr;
    if (const int rc = git_repository_head(&raw, repo); rc < 0) {
        if (auto shortage = for_want_of_descriptors(repo, rc)) return tolvane::fail(std::move(*shortage));
        return fallback;
    }
    libgit::Reference head(raw);
    const git_oid* target = git_reference_target(head.get());
    if (!target) return fallback;
    auto valid = valid_fork_point(repo, *target, fork_point);
    if (!valid) return tolvane::fail(valid.error());
    return *valid ? *valid : fallback;
}

tolvane::Result<std::optional<SavedBaseline>> saved_baseline(git_repository* repo) {
    git_reference* raw = nullptr;
    if (const int rc = git_repository_head(&raw, repo); rc < 0) {
        if (auto shortage = for_want_of_descriptors(repo, rc)) return tolvane::fail(std::move(*shortage));
        return std::optional<SavedBaseline>{};
    }
    libgit::Reference head(raw);
    const git_oid* target = git_reference_target(head.get());
    if (!target) return std::optional<SavedBaseline>{};
    const git_oid head_id = *target;
    git_commit* commit_raw = nullptr;
    if (const int rc = git_commit_lookup(&commit_raw, repo, &head_id); rc == 0) {
        libgit::Commit commit(commit_raw);
        if (is_empty_baseline_commit(commit.get())) return std::optional<SavedBaseline>{};
    } else if (auto shortage = for_want_of_descriptors(repo, rc)) {
        return tolvane::fail(std::move(*shortage));
    }
    auto main = main_head(repo);
    if (!main) return tolvane::fail(main.error());
    if (!*main) {
        logging::warn(REPO_LOG, "refs/heads/main is missing; the change list has no saved baseline");
        return std::optional<SavedBaseline>{};
    }
    git_oid base{};
    if (int rc = merge_base_of(&base, repo, head_id, (*main)->id); rc < 0) {
        if (auto shortage = for_want_of_descriptors(repo, rc)) return tolvane::fail(std::move(*shortage));
        logging::warn(REPO_LOG, "HEAD and main share no history (" + libgit::error_text(rc) +
                                    "); the change list has no saved baseline");
        return std::optional<SavedBaseline>{};
    }
    return std::optional<SavedBaseline>(SavedBaseline{std::move((*main)->tree), base});
}

bool is_empty_baseline_commit(const git_commit* commit) {
    if (git_commit_parentcount(commit) != 0) return false;
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) < 0) return false;
    libgit::Tree tree(raw);
    return git_tree_entrycount(tree.get()) == 0;
}

bool main_has_real_baseline(const fs::path& gitdir) {
    libgit::init();
    git_repository* repo_raw = nullptr;
    if (git_repository_open(&repo_raw, gitdir.c_str()) < 0) return false;
    libgit::Repository repo(repo_raw);
    git_reference* ref_raw = nullptr;
    if (git_reference_lookup(&ref_raw, repo.get(), "refs/heads/main") < 0) return false;
    libgit::Reference ref(ref_raw);
    const git_oid* target = git_reference_target(ref.get());
    if (!target) return false;
    git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repo.get(), target) < 0) return false;
    libgit::Commit commit(commit_raw);
    return !is_empty_baseline_commit(commit.get());
}

bool is_hidden(const git_index_entry& entry) { return (entry.flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0; }

void with_file_status(git_index_entry& entry, const struct stat& st) {
    entry.ctime.seconds = static_cast<std::int32_t>(st.st_ctim.tv_sec);
    entry.ctime.nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    entry.mtime.seconds = static_cast<std::int32_t>(st.st_mtim.tv_sec);
    entry.mtime.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    entry.dev = static_cast<std::uint32_t>(st.st_dev);
    entry.ino = static_cast<std::uint32_t>(st.st_ino);
    entry.uid = static_cast<std::uint32_t>(st.st_uid);
    entry.gid = static_cast<std::uint32_t>(st.st_gid);
    entry.file_size = static_cast<std::uint32_t>(st.st_size);
}

bool keeps_executable_bits(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir || !platform::file_system_kind(workdir).keeps_permission_bits) return false;
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0) return true;
    libgit::Config config(raw);
    int value = 1;
    if (git_config_get_bool(&value, config.get(), "core.filemode") != 0) return true;
    return value != 0;
}

}  // namespace checkpoint
