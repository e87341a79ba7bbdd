// An object database backend that holds the small trees written through it until their first read.
#include "checkpoint/written_trees.h"

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace checkpoint {

namespace {

struct HeldTree {
    void* bytes;  // from git_odb_backend_data_alloc: libgit2 frees it once handed over
    std::size_t size;
};

struct OidHash {
    std::size_t operator()(const git_oid& id) const {
        std::size_t hash = 0;
        std::memcpy(&hash, id.id, sizeof hash);  // an object id is evenly spread already
        return hash;
    }
};
struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};

struct WrittenTrees {
    git_odb_backend backend;
    std::unordered_map<git_oid, HeldTree, OidHash, OidEqual> held;
};

WrittenTrees& of(git_odb_backend* backend) { return *reinterpret_cast<WrittenTrees*>(backend); }

// Keeps a copy and passes the write on to the store's backends, which write the object as before.
int hold_write(git_odb_backend* backend, const git_oid* id, const void* data, std::size_t size, git_object_t type) {
    WrittenTrees& trees = of(backend);
    if (type != GIT_OBJECT_TREE || size == 0 || size >= WRITTEN_TREE_HELD_BELOW || trees.held.count(*id))
        return GIT_PASSTHROUGH;
    void* copy = git_odb_backend_data_alloc(backend, size);
    if (!copy) return GIT_PASSTHROUGH;  // then read from the store, as without this backend
    std::memcpy(copy, data, size);
    try {
        trees.held.emplace(*id, HeldTree{copy, size});
    } catch (...) {
        git_odb_backend_data_free(backend, copy);
    }
    return GIT_PASSTHROUGH;
}

// The first read of a held tree gets its bytes; libgit2 owns them from here on.
int hand_over(void** data, std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    WrittenTrees& trees = of(backend);
    const auto found = trees.held.find(*id);
    if (found == trees.held.end()) return GIT_ENOTFOUND;
    *data = found->second.bytes;
    *size = found->second.size;
    *type = GIT_OBJECT_TREE;
    trees.held.erase(found);
    return 0;
}

int held_header(std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    const WrittenTrees& trees = of(backend);
    const auto found = trees.held.find(*id);
    if (found == trees.held.end()) return GIT_ENOTFOUND;
    *size = found->second.size;
    *type = GIT_OBJECT_TREE;
    return 0;
}

void free_held(git_odb_backend* backend) {
    std::unique_ptr<WrittenTrees> trees(&of(backend));
    for (auto& [id, tree] : trees->held) git_odb_backend_data_free(backend, tree.bytes);
}

}  // namespace

int hold_written_trees(git_odb* odb, int priority) {
    auto made = std::make_unique<WrittenTrees>();
    if (int rc = git_odb_init_backend(&made->backend, GIT_ODB_BACKEND_VERSION); rc < 0) return rc;
    made->backend.write = hold_write;
    made->backend.read = hand_over;
    made->backend.read_header = held_header;
    made->backend.free = free_held;
    if (int rc = git_odb_add_backend(odb, &made->backend, priority); rc < 0) return rc;
    made.release();  // owned by the object database
    return 0;
}

}  // namespace checkpoint
