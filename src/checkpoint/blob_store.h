// Blobs of a snapshot written into the repository's object store from several threads at once,
// without libgit2's per-object cost: libgit2 looks a new object up again after rescanning the
// pack folder, then writes it loose, one file each. Many new blobs go into one pack of their own
// (its index written beside it once the pack is whole, so the pack is seen complete or not at
// all); a few are written loose, as git writes them. An object the store already holds, or that
// this store took already, is not written again. Each file written under a temporary name is owned
// (`tolvane_git::own_temporary`) while it is written, so the repository's upkeep never removes it;
// one a killed snapshot left is removed at a later quiet moment.
//
// Thread-safety: `store` and `flush` may be called from any number of threads at once, each with a
// Scratch of its own (libgit2's object database guards itself); `finish` and `abandon` from one
// thread once every `store` has returned and every scratch was flushed. The repository handle is only read for its object database
// and its path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ground/result.h"

struct git_repository;
struct git_oid;

namespace checkpoint {

class BlobStore {
public:
    // One thread's compression state, kept from blob to blob (setting one up costs more than
    // compressing a small file), and the small objects it has not written yet (written a quarter
    // of a megabyte at a time: one write per object, made in turn by every thread, costs more
    // than the rest).
    class Scratch {
    public:
        Scratch();
        ~Scratch();
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        struct State;
        State& state() { return *state_; }

    private:
        std::unique_ptr<State> state_;
    };

    // From this many blobs to store a pack is written; below it, loose objects.
    static constexpr std::size_t PACK_FROM = 100;
    // A content this large or larger is compressed into memory of its own, given back once the
    // object is written, and written at once (never held with a thread's other objects).
    static constexpr std::size_t LARGE_CONTENT = 256 * 1024;

    // `expected`: about how many blobs will be offered (it chooses the pack or loose objects).
    // Errors: libgit2's text, or the system's for the pack file that cannot be made.
    static tolvane::Result<std::unique_ptr<BlobStore>> open(git_repository* repo, std::size_t expected);
    virtual ~BlobStore();

    // Stores `content` as the blob `id` (computed by the caller with libgit2) unless the store
    // holds it. Error: the system's text for a write that failed.
    virtual tolvane::Status store(Scratch& scratch, const git_oid& id, std::string_view content) = 0;
    // Writes what `scratch` holds back. Error: the system's text.
    virtual tolvane::Status flush(Scratch& scratch) = 0;
    // Makes what was stored visible to the repository (the pack's index written, the pack named,
    // the object database told). Nothing to do for loose objects. Errors: the system's text.
    virtual tolvane::Status finish() = 0;
    // Leaves nothing behind of a pack that will not be finished (its temporary file removed).
    virtual void abandon() = 0;

    // How many objects this store wrote.
    virtual std::size_t written() const = 0;
};

// Ids with a content's blob id computed by libgit2 (its hash, collision detection included).
tolvane::Status blob_id(git_oid* out, std::string_view content);

}  // namespace checkpoint
