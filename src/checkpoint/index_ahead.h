// The index file parsed ahead of the next checkpoint, on a helper thread.
//
// Every checkpoint opens its repository afresh, and libgit2's reading of the index on the fresh
// handle is a third of a per-turn checkpoint in a folder of 20,000 files: it hashes the whole file
// with its collision-detecting SHA-1 (which git's own reading leaves out) and builds every entry.
// So after a checkpoint has written the index, a helper thread opens the same file with libgit2 as
// the next handle would (`git_index_open`, owned by no repository) and keeps the result with the
// file's bytes, at most a few of them, each at most `MOST_KEPT_BYTES`. The next checkpoint's fresh
// handle takes that index object only when the file holds exactly those bytes now, so it is the
// object libgit2 would have read from the file: the key is the file's whole content, proven to be
// what libgit2 parsed by the file's checksum (OpenSSL's SHA-1 of the bytes kept against the
// checksum libgit2 verified while it parsed). The handle then sets the object's capabilities from
// its configuration, as libgit2's own loading does. libgit2's refresh (`git_index_read` with force
// off) reads the file again only for another checksum, so the object keeps the file's time of
// change as the parse saw it, which libgit2 judges files changed at or after as possibly changed:
// a file whose time went back since the parse (dated back, as a folder of coarse times has it), or
// moved while it was parsed, is not taken, as that object would take a same-size edit made within
// the difference for unchanged. Any other file (changed, gone, too large, unreadable) leaves the
// handle to read its index itself, the slow road. An object is handed to one handle once and never
// comes back.
//
// The same thread frees the index object a checkpoint is done with (its entries one by one, a
// few milliseconds for 20,000), once the handle that owned it is gone, and the handles a History
// listing is done with. A thread that cannot take one (none to be had, or too much to do; for a
// handle, whose packs stay open until it goes, a parse to do first, which may never end) leaves it
// to the caller, which frees it at once. A fork waits for a handle's free the thread is in.
//
// Thread-safety: any thread. One lock guards what is kept; the helper works on objects no other
// thread holds, and an object changes threads only under that lock, never used by two at once.
#pragma once

#include <cstddef>
#include <optional>

#include "libgit/libgit.h"
#include "platform/dirfd.h"

namespace checkpoint {

// The largest index file kept (about 50,000 entries of short names, a checkpoint's budget).
inline constexpr std::size_t MOST_KEPT_BYTES = std::size_t{4} << 20;

// Gives `repo`, a handle just opened whose index nothing has loaded yet, the index parsed ahead
// from its file when the file holds exactly the bytes it was parsed from (waiting for a parse of
// that file still running); true when it did. False leaves the handle to load its index itself.
// `parsed_from`, when given, receives the file's identity while libgit2 parsed it, when the file
// held still meanwhile (the stamp libgit2 keeps in the index), and none otherwise.
bool adopt_index_parsed_ahead(git_repository* repo, std::optional<platform::FileStamp>* parsed_from = nullptr);

// Has the helper thread parse the file of `index` (a handle's, just written or read) ahead, for
// the next handle onto it.
void parse_index_ahead(git_index* index);

// Lets the helper thread free `index`, whose repository has let it go (no repository owns it).
void free_index_later(libgit::Index index);
// Lets the helper thread free `repo`, a handle its operation is done with, whose teardown frees
// every object its store read one by one (a History's thousands of commits and trees).
void free_repository_later(libgit::Repository repo);

// For tests: waits until the helper thread has nothing left to do; `keep` false turns parsing
// ahead and handing out off (what is kept stays), true on again; how many handles took an index
// parsed ahead so far.
void settle_index_helper();
void keep_indexes_parsed_ahead(bool keep);
std::size_t indexes_adopted();

}  // namespace checkpoint
