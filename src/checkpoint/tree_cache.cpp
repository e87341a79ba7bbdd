// A handle onto a repository's object store kept across operations for libgit2's cache of the
// trees read through it, which the index's tree writes read their trees back from.
#include "checkpoint/tree_cache.h"

#include <git2/sys/odb_backend.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checkpoint/written_trees.h"
#include "platform/dirfd.h"
#include "platform/file_system_kind.h"

namespace checkpoint {

tolvane::Hook<void(std::size_t read, std::size_t by_stamp)> on_trees_checked([](std::size_t, std::size_t) {});
tolvane::Hook<void()> on_tree_write([] {});

namespace tree_cache_detail {

// Which folder a kept handle's store is: a store made anew at the same path (a workspace removed
// and added again) is another store. Only which folder (device and inode): every loose object
// written passes through a temporary file in it.
struct StoreStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    bool exists = false;
    bool operator==(const StoreStamp&) const = default;
};

bool oid_less(const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; }

StoreStamp store_stamp(const std::string& objects) {
    struct stat st {};
    if (::stat(objects.c_str(), &st) != 0) return {};
    return StoreStamp{st.st_dev, st.st_ino, true};
}

// A loose tree whose header read as a tree's: its file as it stood just before that read, and the
// size the read gave. While the file stands so (the same inode, size and times), another read of
// its header would find the same: a file written again, replaced, moved away or given other bytes
// gets a change time of the moment that happened, and a stamp is only kept of a file whose times
// lay `settle` behind the clock at the read (the file system's own step and the kernel's coarse
// clock included), so no such change can leave the time it had. Only a damage below the file
// system (the disk's own) goes unseen until the tree is read again, and, on a store another
// machine serves whose clock runs behind ours, a second same-size write within one of its ticks.
struct VerifiedTree {
    platform::FileStamp file;
    std::size_t size = 0;
};
using VerifiedTrees = std::unordered_map<git_oid, VerifiedTree, libgit::OidHash, libgit::OidEqual>;

// At most this many verified trees are kept for a store (about 100 bytes each); past it, no more.
constexpr std::size_t MOST_VERIFIED = 1u << 15;

// How far behind the clock a loose file's times must lie, beyond the file system's own step,
// for its stamp to stand for what was read.
constexpr std::chrono::milliseconds SETTLE_MARGIN{100};

std::int64_t nanoseconds(std::int64_t s, std::int64_t ns) { return s * 1'000'000'000 + ns; }

// The stamp of the loose file of `id` in the store's folder `objects` (its path, with a trailing
// '/'), looked up by the path libgit2 itself opens, whatever folder stands there now, and with no
// descriptor taken: a write that has one descriptor left to it is libgit2's to use.
platform::SysResult<platform::FileStamp> loose_stamp(const std::string& objects, const git_oid& id) {
    return platform::regular_stamp_of(libgit::loose_object_path(objects, id));
}

// Whether the loose file of `id` stands as when its header was read.
bool still_verified(const std::string& objects, const git_oid& id, const VerifiedTree& verified) {
    const auto now = loose_stamp(objects, id);
    return now && *now == verified.file;
}

// A backend of the kept handle's object store that holds no object and answers every question but
// one as "not here", so the store's own backends answer as before. It only notes that libgit2 wrote (or
// freshened) an object: an index's tree write does for each tree it writes, unless the index's
// cache names the whole tree, when libgit2 answers that and reads no tree back. And it notes each
// object whose header libgit2 asked the store for: before a written tree takes an entry, libgit2
// reads the entry's header from the store and refuses one that is missing or not of the type the
// entry's mode names (its strict object creation), so a folder of a tree written during a write
// that succeeded, whose header was read, is in the store as a tree, and need not be read again for
// that (`trees_present`). Only a folder of a written tree: a header read for a file's entry passed
// as a blob's, and an entry of a file may name a tree's id (git's update-index takes any id).
// The one question it answers: the header of a loose tree whose file stands as when its header
// was last read (`VerifiedTree`), which that read gave; the file is not opened again.
struct WriteNotice {
    git_odb_backend backend;
    bool wrote = false;
    std::vector<git_oid> written;
    std::vector<git_oid> headers_read;
    // Of the store's folder (its path); none when its stamps stand for nothing (every header is
    // then read).
    VerifiedTrees* verified = nullptr;
    const std::string* objects = nullptr;
    // The store's packs, which libgit2 asks before its loose files.
    git_odb_backend* packs = nullptr;
    std::vector<git_oid> answered;  // the headers answered from `verified`
};

int notice_write(git_odb_backend* backend, const git_oid* id) {
    WriteNotice& notice = *reinterpret_cast<WriteNotice*>(backend);
    notice.wrote = true;
    notice.written.push_back(*id);
    return 1;  // not freshened here
}
// Whether a pack of the store holds `id` (or it cannot be told): libgit2 reads such an object's
// header from the pack, whatever its loose file beside it holds.
bool in_a_pack(git_odb_backend* packs, const git_oid& id) { return !packs || packs->exists(packs, &id) != 0; }

// The verified tree `id` whose loose file still stands as its stamp says; none for one of a pack,
// and one whose file no longer stands so is forgotten.
const VerifiedTree* stamp_holding(VerifiedTrees* verified, const std::string* objects, git_odb_backend* packs,
                                  const git_oid& id) {
    if (!verified || !objects) return nullptr;
    const auto found = verified->find(id);
    if (found == verified->end() || in_a_pack(packs, id)) return nullptr;
    if (still_verified(*objects, id, found->second)) return &found->second;
    verified->erase(found);
    return nullptr;
}

int note_header_read(std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    WriteNotice& notice = *reinterpret_cast<WriteNotice*>(backend);
    try {
        notice.headers_read.push_back(*id);
        const VerifiedTree* verified = stamp_holding(notice.verified, notice.objects, notice.packs, *id);
        if (!verified) return GIT_ENOTFOUND;
        notice.answered.push_back(*id);
        *size = verified->size;
        *type = GIT_OBJECT_TREE;
        return 0;
    } catch (const std::bad_alloc&) {
        // unnoted: the store's own backends answer, and the tree is read again after the write
        notice.headers_read.clear();
        notice.answered.clear();
        return GIT_ENOTFOUND;
    }
}
void free_notice(git_odb_backend* backend) { delete reinterpret_cast<WriteNotice*>(backend); }

using Odb = std::unique_ptr<git_odb, void (*)(git_odb*)>;

// The store at `objects` opened as libgit2 opens a repository's (its packs and alternates read
// now), with a write notice asked first; none when it cannot be opened.
Odb open_store(const std::string& objects, WriteNotice*& notice) {
    git_odb* raw = nullptr;
    if (git_odb_open(&raw, objects.c_str()) < 0) return Odb(nullptr, git_odb_free);
    Odb odb(raw, git_odb_free);
    auto made = std::make_unique<WriteNotice>();
    if (git_odb_init_backend(&made->backend, GIT_ODB_BACKEND_VERSION) < 0) return Odb(nullptr, git_odb_free);
    made->backend.freshen = notice_write;
    made->backend.read_header = note_header_read;
    made->backend.free = free_notice;
    // Asked first, so it sees every write; it answers only a header the store's loose files would
    // answer alike (a stamped tree's), so the order changes no answer.
    if (git_odb_add_backend(odb.get(), &made->backend, 1000) < 0) return Odb(nullptr, git_odb_free);
    notice = made.release();
    // Next, the trees written read back from what was written (checkpoint/written_trees.h).
    if (hold_written_trees(odb.get(), 999) < 0) return Odb(nullptr, git_odb_free);
    return odb;
}

// The pack backend of a store opened by `open_store` (the one backend that takes a pack's bytes);
// none when there is not exactly one, as for a store of alternates, each of which brings packs and
// loose files of its own that libgit2 may ask before this store's loose files.
git_odb_backend* packs_of(git_odb* odb) {
    git_odb_backend* packs = nullptr;
    for (std::size_t i = 0; i < git_odb_num_backends(odb); ++i) {
        git_odb_backend* backend = nullptr;
        if (git_odb_get_backend(&backend, odb, i) < 0) return nullptr;
        if (!backend->writepack) continue;
        if (packs) return nullptr;
        packs = backend;
    }
    return packs;
}

// A repository of nothing but libgit2's object cache: between uses it holds an empty store, so
// no pack of the real one stays open (a repack removes packs; a removed workspace its whole
// store), and for each use it is given the store opened afresh and the operation's configuration.
struct Kept {
    std::string commondir;  // as libgit2 gives it, with a trailing '/'
    StoreStamp stamp;
    libgit::Repository repo;
    unsigned uses = 0;
    std::uint64_t last_use = 0;
    std::chrono::nanoseconds settle{};  // the file system's step and SETTLE_MARGIN
    bool stamps = false;                // its file system keeps change times
    bool kind_known = false;            // its file system could be looked at
    VerifiedTrees verified;
};

// At most this many stores are kept (a workspace's sessions and folder share one).
constexpr std::size_t MOST_KEPT = 2;

std::mutex KEPT_LOCK;
std::vector<Kept> KEPT;
std::uint64_t USE_CLOCK = 0;

// The kept repository of the store of `repo`, made as needed; none when `repo` names no store or
// it cannot be made. The caller holds KEPT_LOCK.
Kept* kept_for(git_repository* repo) {
    const char* common = git_repository_commondir(repo);
    if (!common || !*common) return nullptr;
    const std::string commondir = common;
    const StoreStamp stamp = store_stamp(commondir + "objects");
    if (!stamp.exists) return nullptr;
    auto found = std::find_if(KEPT.begin(), KEPT.end(), [&](const Kept& k) { return k.commondir == commondir; });
    if (found != KEPT.end() && (found->stamp != stamp || found->uses >= USES_BEFORE_REOPEN)) {
        KEPT.erase(found);
        found = KEPT.end();
    }
    if (found == KEPT.end()) {
        git_repository* raw = nullptr;
        if (git_repository_new(&raw) < 0) return nullptr;
        if (KEPT.size() >= MOST_KEPT)
            KEPT.erase(std::min_element(KEPT.begin(), KEPT.end(),
                                        [](const Kept& a, const Kept& b) { return a.last_use < b.last_use; }));
        KEPT.push_back(Kept{commondir, stamp, libgit::Repository(raw), 0, 0, {}, false, false, {}});
        found = KEPT.end() - 1;
    }
    // A file system not told (no descriptor was left, say) may keep no change times: no stamps
    // until it is, looked at again at each use.
    if (!found->kind_known)
        if (const auto kind = platform::known_file_system_kind(commondir + "objects")) {
            found->kind_known = true;
            found->settle = kind->time_step + SETTLE_MARGIN;
            found->stamps = kind->keeps_change_times;
        }
    ++found->uses;
    found->last_use = ++USE_CLOCK;
    return &*found;
}

// The kept repository given the store (opened afresh, with `notice`) and `repo`'s configuration
// as it reads now (the operation's, its worktree's included: the names a tree may hold follow it)
// while it lives; an empty store again after.
class InUse {
public:
    InUse(Kept& kept, git_repository* repo) : kept_(kept) {
        Odb odb = open_store(kept.commondir + "objects", notice_);
        if (!odb) return;
        // Stamps only where a file's change time is the kernel's, and where libgit2 asks nothing
        // but this store's packs before its loose files.
        if (git_odb_backend* packs = kept.stamps ? packs_of(odb.get()) : nullptr) {
            objects_ = kept.commondir + "objects/";
            notice_->verified = &kept.verified;
            notice_->objects = &objects_;
            notice_->packs = packs;
        }
        git_config* snapshot = nullptr;
        if (git_repository_config_snapshot(&snapshot, repo) < 0) return;
        const libgit::Config held(snapshot);
        if (git_repository_set_config(kept.repo.get(), held.get()) < 0) return;
        if (git_repository_set_odb(kept.repo.get(), odb.get()) < 0) return;
        ready_ = true;
    }
    ~InUse() {
        git_odb* empty = nullptr;
        if (git_odb_new(&empty) == 0) {
            git_repository_set_odb(kept_.repo.get(), empty);
            git_odb_free(empty);
        } else {
            // Without an empty store to hold, the repository (and its cache) goes.
            kept_.uses = USES_BEFORE_REOPEN;
        }
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    bool ready() const { return ready_; }
    bool wrote() const { return notice_ && notice_->wrote; }
    // The objects whose header libgit2 read from the store during this use, sorted (in place: a
    // write of many folders reads one for each of their entries).
    const std::vector<git_oid>& headers_read() const { return sorted(notice_ ? &notice_->headers_read : nullptr); }
    // The objects written (or found written already) during this use, sorted.
    const std::vector<git_oid>& written() const { return sorted(notice_ ? &notice_->written : nullptr); }
    // The headers answered from the verified trees during this use, sorted.
    const std::vector<git_oid>& answered() const { return sorted(notice_ ? &notice_->answered : nullptr); }
    git_repository* repo() const { return kept_.repo.get(); }
    Kept& kept() const { return kept_; }
    // The store's folder's path, when its loose files' stamps may stand for them.
    const std::string* objects() const { return notice_ ? notice_->objects : nullptr; }
    // Whether a pack of the store holds `id` (or it cannot be told).
    bool packed(const git_oid& id) const { return !notice_ || in_a_pack(notice_->packs, id); }
    // Whether `id` is a verified tree whose loose file still stands as its stamp says.
    bool stamp_holds(const git_oid& id) const {
        return notice_ && stamp_holding(notice_->verified, notice_->objects, notice_->packs, id);
    }

private:
    static const std::vector<git_oid>& sorted(std::vector<git_oid>* ids) {
        static const std::vector<git_oid> none;
        if (!ids) return none;
        std::sort(ids->begin(), ids->end(), oid_less);
        return *ids;
    }
    Kept& kept_;
    WriteNotice* notice_ = nullptr;  // owned by the store
    std::string objects_;
    bool ready_ = false;
};

// Whether a file of `stamp` had settled by `clock` (the time since the epoch): its times lay
// `settle` behind it.
bool settled(const platform::FileStamp& stamp, std::chrono::nanoseconds settle, std::chrono::nanoseconds clock) {
    const std::int64_t latest =
        std::max(nanoseconds(stamp.modified_s, stamp.modified_ns), nanoseconds(stamp.changed_s, stamp.changed_ns));
    return latest + settle.count() <= clock.count();
}

// Which trees' headers `header_reads_as_tree` reads.
enum class Read { always, for_its_stamp };

// Whether the header of the tree `id` reads from the store of `repo` (`odb`) as a tree's. Its
// loose file's stamp is taken first and kept in `use`'s verified trees when the file had settled
// then. With `Read::for_its_stamp` (a header libgit2 just read as a tree's) it is read only when
// that stamp can be kept. `reads` counts the reads.
bool header_reads_as_tree(git_odb* odb, const InUse& use, const git_oid& id, Read read, std::size_t& reads) {
    Kept& kept = use.kept();
    const std::chrono::nanoseconds clock = std::chrono::system_clock::now().time_since_epoch();
    std::optional<platform::FileStamp> before;
    if (use.objects())
        if (auto stamp = loose_stamp(*use.objects(), id)) before = *stamp;
    const bool keeps =
        before && settled(*before, kept.settle, clock) && kept.verified.size() < MOST_VERIFIED && !use.packed(id);
    if (read == Read::for_its_stamp && !keeps) return true;
    ++reads;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &id) < 0 || type != GIT_OBJECT_TREE) return false;
    if (keeps) {
        try {
            kept.verified.insert_or_assign(id, VerifiedTree{*before, size});
        } catch (const std::bad_alloc&) {
            // unkept: read again next time
        }
    }
    return true;
}

// Every tree of `tree` (read through the kept handle, whose cache holds them) is in the store of
// `repo` with a tree's header, as the read of each of them there, after a write, found: the first
// one missing, in the order libgit2 read them, gets libgit2's own failure of that read (its text
// and code). A tree the index's cache named may be gone from a damaged store. A folder of a tree
// the write wrote (`written`, sorted) whose header the write itself read from the store
// (`already_read`, sorted) is not read again, nor is a tree whose loose file stands as when its
// header last read as a tree's (`VerifiedTree`); the trees below them still are. A folder the write
// read from the store whose file has settled has its header read once more, for its stamp, on a
// handle kept from an earlier use.
int trees_present(git_repository* repo, const InUse& use, const git_oid& tree) {
    git_odb* raw_odb = nullptr;
    if (int rc = git_repository_odb(&raw_odb, repo); rc < 0) return rc;
    const std::unique_ptr<git_odb, void (*)(git_odb*)> odb(raw_odb, git_odb_free);
    const std::vector<git_oid>& written = use.written();
    const std::vector<git_oid>& already_read = use.headers_read();
    const std::vector<git_oid>& answered = use.answered();
    // Each tree to look at, and whether the write read its header as a written tree's folder.
    std::vector<std::pair<git_oid, bool>> pending{{tree, false}};
    std::size_t read = 0, by_stamp = 0;
    // A header libgit2 just read is read again for its stamp only on a handle kept before this use:
    // one made for it (another store's use let it go, or it was made anew) may be let go again
    // before a stamp serves, and its every use would read each folder twice.
    const bool stamps_worth_a_read = use.kept().uses > 1;
    while (!pending.empty()) {
        const auto [id, read_in_the_write] = pending.back();
        pending.pop_back();
        // The header read inflates the start of a loose object: a file gone, one that does not
        // inflate or one that holds another type goes to the read on the operation's handle for
        // libgit2's own failure. (A tree's bytes put in another tree's file are caught by that
        // read's hash check only; the header does not tell.)
        bool sound = true;
        if (read_in_the_write) {
            if (std::binary_search(answered.begin(), answered.end(), id, oid_less))
                ++by_stamp;
            else if (stamps_worth_a_read)
                sound = header_reads_as_tree(odb.get(), use, id, Read::for_its_stamp, read);
        } else if (use.stamp_holds(id)) {
            ++by_stamp;
        } else {
            sound = header_reads_as_tree(odb.get(), use, id, Read::always, read);
        }
        if (!sound) {
            git_tree* suspect = nullptr;
            if (int rc = git_tree_lookup(&suspect, repo, &id); rc < 0) return rc;
            git_tree_free(suspect);  // sound after all: a writer put it there meanwhile
        }
        git_tree* raw = nullptr;
        if (int rc = git_tree_lookup(&raw, use.repo(), &id); rc < 0) return rc;
        const libgit::Tree read(raw);
        const bool wrote_this = std::binary_search(written.begin(), written.end(), id, oid_less);
        // Pushed last to first, so the first subtree is looked at next, as libgit2's read goes.
        for (std::size_t i = git_tree_entrycount(read.get()); i-- > 0;) {
            const git_tree_entry* entry = git_tree_entry_byindex(read.get(), i);
            if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) continue;
            const git_oid& sub = *git_tree_entry_id(entry);
            pending.emplace_back(sub, wrote_this && std::binary_search(already_read.begin(), already_read.end(), sub, oid_less));
        }
    }
    on_trees_checked(read, by_stamp);
    return 0;
}

// libgit2's object caches, all handles' together, above which the kept handles are let go after a
// use: what they hold goes with them (a snapshot of a large fresh folder reads many trees).
constexpr std::size_t KEPT_WHILE_CACHES_BELOW = 32u << 20;

void let_go_when_caches_are_large() {
    std::size_t current = 0, allowed = 0;
    if (git_libgit2_opts(GIT_OPT_GET_CACHED_MEMORY, &current, &allowed) == 0 && current > KEPT_WHILE_CACHES_BELOW)
        KEPT.clear();
}

// While one lives, libgit2 caches no tree it reads, on any handle; the last to go gives libgit2 its
// own limit back (nothing else of the process sets it). Trees cached already stay and still answer.
class TreesUncached {
public:
    TreesUncached() {
        const std::lock_guard<std::mutex> lock(LOCK);
        if (LIVING++ == 0) set_limit(0);
    }
    ~TreesUncached() {
        const std::lock_guard<std::mutex> lock(LOCK);
        if (--LIVING == 0) set_limit(WRITTEN_TREE_HELD_BELOW);  // libgit2's default for trees
    }
    TreesUncached(const TreesUncached&) = delete;
    TreesUncached& operator=(const TreesUncached&) = delete;

private:
    static void set_limit(std::size_t bytes) {
        git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, bytes);
    }
    static inline std::mutex LOCK;
    static inline unsigned LIVING = 0;
};

}  // namespace tree_cache_detail

int write_index_tree(git_repository* repo, git_index* index, git_oid* tree, KeptTrees keep) {
    using namespace tree_cache_detail;
    on_tree_write();
    if (keep == KeptTrees::none) {
        // libgit2's own road: every tree of the result read back from the operation's store.
        const TreesUncached uncached;
        return git_index_write_tree(tree, index);
    }
    {
        const std::lock_guard<std::mutex> lock(KEPT_LOCK);
        if (Kept* kept = kept_for(repo)) {
            int rc = 0;
            bool used = false;
            {
                const InUse use(*kept, repo);
                if (use.ready()) {
                    used = true;
                    rc = git_index_write_tree_to(tree, index, use.repo());
                    // Only a write read the trees back, each from the store.
                    if (rc >= 0 && use.wrote()) rc = trees_present(repo, use, *tree);
                }
            }
            if (used) {
                if (rc >= 0) let_go_when_caches_are_large();  // a failure's text stays libgit2's last
                return rc;
            }
        }
    }
    return git_index_write_tree(tree, index);
}

}  // namespace checkpoint
