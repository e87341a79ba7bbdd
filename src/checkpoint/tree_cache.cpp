// A handle onto a repository's object store kept across operations for libgit2's cache of the
// trees read through it, which the index's tree writes read their trees back from.
#include "checkpoint/tree_cache.h"

#include <git2/sys/odb_backend.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/written_trees.h"

namespace checkpoint {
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

// A backend of the kept handle's object store that holds no object and answers every question as
// "not here", so the store's own backends answer as before. It only notes that libgit2 wrote (or
// freshened) an object: an index's tree write does for each tree it writes, unless the index's
// cache names the whole tree, when libgit2 answers that and reads no tree back. And it notes each
// object whose header libgit2 asked the store for: before a written tree takes an entry, libgit2
// reads the entry's header from the store and refuses one that is missing or not of the type the
// entry's mode names (its strict object creation), so a folder of a tree written during a write
// that succeeded, whose header was read, is in the store as a tree, and need not be read again for
// that (`trees_present`). Only a folder of a written tree: a header read for a file's entry passed
// as a blob's, and an entry of a file may name a tree's id (git's update-index takes any id).
struct WriteNotice {
    git_odb_backend backend;
    bool wrote = false;
    std::vector<git_oid> written;
    std::vector<git_oid> headers_read;
};

int notice_write(git_odb_backend* backend, const git_oid* id) {
    WriteNotice& notice = *reinterpret_cast<WriteNotice*>(backend);
    notice.wrote = true;
    notice.written.push_back(*id);
    return 1;  // not freshened here
}
int note_header_read(std::size_t*, git_object_t*, git_odb_backend* backend, const git_oid* id) {
    reinterpret_cast<WriteNotice*>(backend)->headers_read.push_back(*id);
    return GIT_ENOTFOUND;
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
    // Asked first, so it sees every write; it answers nothing, so the order changes no answer.
    if (git_odb_add_backend(odb.get(), &made->backend, 1000) < 0) return Odb(nullptr, git_odb_free);
    notice = made.release();
    // Next, the trees written read back from what was written (checkpoint/written_trees.h).
    if (hold_written_trees(odb.get(), 999) < 0) return Odb(nullptr, git_odb_free);
    return odb;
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
        KEPT.push_back(Kept{commondir, stamp, libgit::Repository(raw)});
        found = KEPT.end() - 1;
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
    git_repository* repo() const { return kept_.repo.get(); }

private:
    static const std::vector<git_oid>& sorted(std::vector<git_oid>* ids) {
        static const std::vector<git_oid> none;
        if (!ids) return none;
        std::sort(ids->begin(), ids->end(), oid_less);
        return *ids;
    }
    Kept& kept_;
    WriteNotice* notice_ = nullptr;  // owned by the store
    bool ready_ = false;
};

// Every tree of `tree` (read through the kept handle, whose cache holds them) is in the store of
// `repo` with a tree's header, as the read of each of them there, after a write, found: the first
// one missing, in the order libgit2 read them, gets libgit2's own failure of that read (its text
// and code). A tree the index's cache named may be gone from a damaged store. A folder of a tree
// the write wrote (`written`, sorted) whose header the write itself read from the store
// (`already_read`, sorted) is not read again; the trees below it still are.
int trees_present(git_repository* repo, git_repository* kept, const git_oid& tree, const std::vector<git_oid>& written,
                  const std::vector<git_oid>& already_read) {
    git_odb* raw_odb = nullptr;
    if (int rc = git_repository_odb(&raw_odb, repo); rc < 0) return rc;
    const std::unique_ptr<git_odb, void (*)(git_odb*)> odb(raw_odb, git_odb_free);
    // Each tree to look at, and whether the write read its header as a written tree's folder.
    std::vector<std::pair<git_oid, bool>> pending{{tree, false}};
    while (!pending.empty()) {
        const auto [id, read_in_the_write] = pending.back();
        pending.pop_back();
        // The header read inflates the start of a loose object: a file gone, one that does not
        // inflate or one that holds another type goes to the read on the operation's handle for
        // libgit2's own failure. (A tree's bytes put in another tree's file are caught by that
        // read's hash check only; the header does not tell.)
        std::size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (!read_in_the_write && (git_odb_read_header(&size, &type, odb.get(), &id) < 0 || type != GIT_OBJECT_TREE)) {
            git_tree* suspect = nullptr;
            if (int rc = git_tree_lookup(&suspect, repo, &id); rc < 0) return rc;
            git_tree_free(suspect);  // sound after all: a writer put it there meanwhile
        }
        git_tree* raw = nullptr;
        if (int rc = git_tree_lookup(&raw, kept, &id); rc < 0) return rc;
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
                    if (rc >= 0 && use.wrote()) rc = trees_present(repo, use.repo(), *tree, use.written(), use.headers_read());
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
