#include "checkpoint/held_as_unchanged.h"

#include <git2.h>

#include <cstdint>

namespace checkpoint {
namespace {

git_index_entry* entry_of(git_index* index, const std::string& path) {
    return const_cast<git_index_entry*>(git_index_get_bypath(index, path.c_str(), 0));
}

}  // namespace

HeldAsUnchanged::~HeldAsUnchanged() {
    for (const std::string& path : held_)
        if (git_index_entry* entry = entry_of(index_, path))
            entry->flags &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_VALID);
}

bool HeldAsUnchanged::hold(const std::string& path) {
    git_index_entry* entry = path.empty() ? nullptr : entry_of(index_, path);
    if (!entry || (entry->flags & GIT_INDEX_ENTRY_VALID)) return false;
    const std::uint32_t type = entry->mode & 0170000;
    if (type != 0100000 && type != 0120000) return false;
    // In place: libgit2 offers no call that sets a flag without staging the entry anew, which
    // would take the index's tree cache with it.
    entry->flags |= GIT_INDEX_ENTRY_VALID;
    held_.push_back(path);
    return true;
}

}  // namespace checkpoint
