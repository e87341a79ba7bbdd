#pragma once

// Index entries flagged assume-valid (git's "assume unchanged") for as long as the holder lives:
// a comparison of the work tree neither hashes nor reports them, so a file that changed under every
// comparison's hash keeps the entry the index last recorded. The flag is one git writes into the
// index file and the index object is the caller's: it comes off again when the holder ends, before
// anything may write the index. An entry flagged so before is not held.
//
// Thread-safety: as the index it holds entries of (one thread at a time).

#include <git2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace checkpoint {

class HeldAsUnchanged {
public:
    explicit HeldAsUnchanged(git_index* index) : index_(index) {}
    ~HeldAsUnchanged() {
        for (const std::string& path : held_)
            if (git_index_entry* entry = entry_of(path)) entry->flags &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_VALID);
    }
    HeldAsUnchanged(const HeldAsUnchanged&) = delete;
    HeldAsUnchanged& operator=(const HeldAsUnchanged&) = delete;

    // Whether `path` is now held: a file or link the index holds at stage 0, not held before.
    bool hold(const std::string& path) {
        git_index_entry* entry = path.empty() ? nullptr : entry_of(path);
        if (!entry || (entry->flags & GIT_INDEX_ENTRY_VALID)) return false;
        const std::uint32_t type = entry->mode & 0170000;
        if (type != 0100000 && type != 0120000) return false;
        // In place: libgit2 offers no call that sets a flag without staging the entry anew, which
        // would take the index's tree cache with it.
        entry->flags |= GIT_INDEX_ENTRY_VALID;
        held_.push_back(path);
        return true;
    }

private:
    git_index_entry* entry_of(const std::string& path) const {
        return const_cast<git_index_entry*>(git_index_get_bypath(index_, path.c_str(), 0));
    }
    git_index* index_;
    std::vector<std::string> held_;
};

}  // namespace checkpoint
