// The trees an index's tree write stores, kept as written until libgit2 reads each back. libgit2's
// tree write of an index reads every tree of the result back (for the index's cache of trees) right
// after writing the new ones loose: each new tree's file read whole, inflated and hashed, while the
// tree it parses stays in the handle's object cache. In a fresh folder of 100,000 files in 1,000
// folders the file buffers and zlib's state of those reads left a hole of some 3 KB beside each
// tree kept (2.6 MB of the snapshot's peak, none of it whole pages to give back), and the reads cost
// a file each. Kept here, a new tree's bytes are handed to libgit2 as the object it reads back, so
// the buffer libgit2 keeps is the one made at the write and nothing is left between the trees.
//
// Only trees libgit2's object cache keeps (under 4 KiB, its default for trees) are held: the read
// of each keeps it in the cache anyway, so holding it from the write costs nothing more; a larger
// one is read from the store as before. Every tree is still written by the store's own backends
// (this one never claims a write), libgit2 still checks the hash of what it reads, and a tree's
// bytes are handed over once: a later read of it (once the cache let it go) comes from the store.
//
// Thread-safety: the backend is used under the object database's own lock.
#pragma once

struct git_odb;

namespace checkpoint {

// Trees of fewer bytes than this are held from their write to their first read.
inline constexpr unsigned long WRITTEN_TREE_HELD_BELOW = 4096;

// Adds the backend to `odb` at `priority` (above the store's own backends, so it sees each write
// first and answers the read of a tree it holds). libgit2's code (negative) when it cannot.
int hold_written_trees(git_odb* odb, int priority);

}  // namespace checkpoint
