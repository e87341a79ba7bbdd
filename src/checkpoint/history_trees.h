// The History helpers' tree comparisons, on trees read straight from the object store (with
// libgit2's check of each object's hash, as every read): libgit2's parse of each tree into an
// object, and its cache, were most of a helper's work.
//
// Only trees as git writes them are taken: each entry's mode one of git's own (40000, 100644,
// 100664, 100755, 120000, 160000) written as git writes it, a name, a whole id, the entries in
// git's order without a repeated name. For such a tree libgit2's parse gives these same entries in
// this order, so the answer is `entries_that_differ`'s (trees.h). Any other tree (damaged, odd,
// unreadable, not a tree) gives no answer: the caller then compares with libgit2, which names what
// is wrong as it always has. So does a loose tree file that does not read whole (cut short, a
// FIFO), which libgit2's own reading would never return from.
//
// Thread-safety: a comparer belongs to one thread; the object store it reads may be shared.
#pragma once

#include <bitset>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "checkpoint/trees.h"
#include "libgit/libgit.h"

namespace checkpoint {

struct RawTree;

// The store's objects folder (with its final '/'; empty when loose trees are left to libgit2) as
// it was when a comparer began: whether it names alternate stores, and which of its 256 folders
// of loose objects were there. A tree whose folder was not is read from the store's packs with no
// look for its file: in a packed store that look, an open that fails, was most of a helper's time
// in the system. The packs alone, so libgit2 never reads a loose file for the comparer: a folder
// made since it began may hold a file cut short or a FIFO, which libgit2's reading would never
// return from. A tree in no pack whose folder was not there is looked for loose then, as any.
struct LooseFolders {
    explicit LooseFolders(std::string folder);
    std::string objects;
    bool no_alternates = false;
    std::bitset<256> folders;
    // The store's packs, read afresh when a tree is not found in them; none when they cannot be
    // opened (then every tree not read loose here gives way). Opened apart from the packs any
    // handle of the store has open, so their reads take none of those packs' locks.
    libgit::Owned<git_odb, git_odb_free> packs;
};

class RawTreeComparer {
public:
    // `objects`, the store's objects folder (with its final '/'), when given: its loose trees are
    // read here, and one that does not read whole (cut short, a FIFO) gives no answer rather than
    // go to libgit2, whose reading of it would never return.
    explicit RawTreeComparer(git_odb* odb, std::string objects = {});
    ~RawTreeComparer();
    RawTreeComparer(const RawTreeComparer&) = delete;
    RawTreeComparer& operator=(const RawTreeComparer&) = delete;

    // The paths that differ from `older` to `newer` with the newer side's entries, as
    // `entries_that_differ` gives them; with `first_only`, the first of them alone (none at all
    // when the two trees hold the same files). None when a tree cannot be taken raw, with
    // `first_only` too: every folder that differs is still read, so a comparison gives way exactly
    // when the whole one would. Both trees are kept for the next call, whose older side is usually
    // one of them.
    std::optional<std::vector<std::pair<std::string, MaybeEntry>>> compare(const git_oid& older, const git_oid& newer,
                                                                           bool first_only = false);

private:
    git_odb* odb_;
    LooseFolders objects_;
    std::unique_ptr<RawTree> last_;
    git_oid last_id_{};
    std::unique_ptr<RawTree> last_older_;
    git_oid last_older_id_{};
    // Pairs of folders (older id, newer id; zeros for none) walked whole here, each of whose trees
    // read raw: a comparison for the first differing path need not read them again.
    std::unordered_set<std::string> walked_whole_;
};

}  // namespace checkpoint
