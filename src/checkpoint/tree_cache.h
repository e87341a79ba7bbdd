// The trees of a repository's object store read once and kept, for the index's tree writes.
// libgit2 writes the trees of an index that changed (only the folders on
// the changed paths) and then reads every tree of the result back to rebuild the index's cache of
// trees; on a handle opened for one operation that read was the whole tree again each time (in a
// folder of 20,000 files in 200 folders, some 200 loose trees inflated and hashed for one changed
// file). Here the write and that read go through a second handle onto the same object store that
// is kept from one operation to the next for its libgit2 object cache alone: an object there is
// held under its id, which fixes its content, so a tree read in an earlier operation is the tree
// the store holds under that id now. Everything else of the operation stays on its own handle; for
// each use the kept repository gets the store opened afresh (its packs and alternates as they are
// now, an empty store between uses, so no pack a repack replaced stays open) and that handle's
// configuration (libgit2 reads the names a tree may hold from it). It is made anew when the
// store's folder is another one (a workspace removed and added again) and after
// `USES_BEFORE_REOPEN` uses; all go when libgit2's caches together hold more than 32 MiB. What one
// holds is about one snapshot's trees of less than 4 KiB each (libgit2 caches no larger tree:
// those are read from the store as before) beside those the last operations wrote.
//
// What the kept read leaves out: the slow road read each reused tree from the store and checked
// its hash again. When libgit2 wrote (and so read back), every tree of the result has its header
// read from the store: by libgit2's own check before a tree it wrote took it as a folder, or else
// on the operation's handle. A tree gone from a damaged store, or whose file no longer inflates or
// holds another type, fails as it did; only another tree's whole bytes in its file go unseen. A
// loose tree whose file had settled when its header last read as a tree's is taken by that file's
// stamp (inode, size, times) while the file stands so, its file not opened: a file written again,
// replaced or removed since takes a change time a settled stamp cannot hold, so only a damage
// beneath the file system goes unseen until the tree is read again. Only where the file system
// sets change times itself, with no alternates, and for a tree no pack of the store holds (libgit2
// reads a packed object before its loose file).
//
// Thread-safety: blocks; any thread. One process-wide lock is held while a kept handle is used,
// so each is used by one thread at a time; callers hold INDEX_LOCK for the index writes.
#pragma once

#include <cstddef>

#include "lib/hook.h"
#include "libgit/libgit.h"

namespace checkpoint {

// Whether the trees an index's tree write reads back stay for the operations after it. An index
// whose every tree is new (a folder's first snapshot) keeps none: at the write's end they would
// stand beside the whole index, at the operation's peak (in a fresh folder of 100,000 files in
// 1,000 folders, 7.9 MB beside libgit2's 14 MB index), and the next write reads each back from the
// store once and keeps it then.
enum class KeptTrees { kept, none };

// `git_index_write_tree` on `index` (the index of `repo`), its trees written into `repo`'s object
// store through the kept handle, and the index's cache of trees rebuilt from the kept trees; on
// `repo` itself when no handle can be kept. With `KeptTrees::none`, on `repo` itself, and no tree
// read while it writes is cached by libgit2, on any handle of the process (its limit on the trees
// it caches is the process's own). libgit2's code, its error set (libgit::error).
int write_index_tree(git_repository* repo, git_index* index, git_oid* tree, KeptTrees keep = KeptTrees::kept);

// Called after each kept write that read its trees back, with how many of them had their header
// read from the store after the write and how many were taken as their loose files' stamps showed
// them (their files standing as when their headers last read as a tree's). Tests count with it.
extern tolvane::Hook<void(std::size_t read, std::size_t by_stamp)> on_trees_checked;

// Called as each tree write begins, before anything of it is read or written. Tests take the
// process's descriptors there.
extern tolvane::Hook<void()> on_tree_write;

// How many uses a kept repository serves before it is made anew (its cache with it).
inline constexpr unsigned USES_BEFORE_REOPEN = 128;

}  // namespace checkpoint
