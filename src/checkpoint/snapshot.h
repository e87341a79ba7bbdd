// The present content of a work tree as a git tree: the repository's index brought up to date
// with the work tree (a whole walk, a list of paths, or the paths that differ), written to disk,
// and its tree objects written. The whole walk adds what libgit2's add-all lacks: a budget with
// cancellation, progress, a per-file size limit, retries around unreadable files, nested
// repositories as plain files, kept skip-worktree entries, and cloud placeholders read in first.
//
// Thread-safety: every function blocks and runs on pool threads, with the git runner's lock of the
// work tree held by the caller. The index work runs under INDEX_LOCK (`lock_index`), released on
// every way out; the cancellation flag is read with atomic loads; the progress callback is called
// on the snapshot's thread (the pre-load's reporter may call it from its own).
//
// - `snapshot`: the work tree as a tree. The cold walk is the index-to-work-tree comparison in
//   parts (below), whose records also answer the nested-repository pre-scan
//   (`scan_beside_comparison`); each differing path goes, in libgit2's order, past a walk that
//   counts a budget (`DEFAULT_SNAPSHOT_BUDGET`: 50,000 entries, 5 s; over it answers "Folder too
//   large to snapshot"), watches a cancellation flag, reports progress, leaves out files of 10 MiB
//   or more and keeps skip-worktree entries; the paths it lets through are staged together
//   (`snapshot_stage`: `stage_files`): read once each through a descriptor opened beneath the work
//   tree without following a link, on up to 8 threads, hashed with libgit2's hash, the stat data
//   before and after the read compared (a file that changed while read is read once more; one that
//   changed again, a log a dev server keeps appending to, keeps the entry the index last recorded,
//   a new one stays out, with the warning "checkpoint snapshot kept the last recorded version of a
//   file that kept changing while it was read in <folder>: <path>", on every road: the whole walk,
//   libgit2's add, the listed and reconciled paths, the nested repositories' backfill; it never
//   stops the snapshot of the rest), and their blobs stored by `blob_store` (from 100 new blobs one
//   pack written by the threads together, its index written beside it and named last, so a pack is
//   seen whole or not at all; below that, loose objects; an object the repository holds is not
//   written again; each thread writes its small objects 64 KiB at a time, and a file of 256 KiB or
//   more is read and compressed into mapped memory of its own (`platform::PageBlock`), written at
//   once and given back, the readers holding at most 32 MiB of such files, or one, at a time; what
//   each path came to is kept in pieces of 1,024 that go as their entries reach the index, the
//   paths are moved from the comparison's records, which go before the files are read, and the
//   store's record of what it wrote, one compact table, goes before the index grows, and from
//   10,000 paths what the comparison and the store freed is given back to the system
//   (`platform::give_free_memory_back`) before the index's entries are made; a reader's scratch
//   (zlib's streams, the compressed bytes, the objects waiting to be written) and its file buffer
//   are mapped memory of their own (`platform::PageString`, `platform::allocate_pages` as zlib's
//   allocator), since the allocator never gives a thread's own heap back after the thread (some 200
//   KiB a reader stayed resident); the pack's and its index's checksums come from OpenSSL's SHA-1
//   digest functions, not its provider interface, whose first use loads the library's configuration
//   and default provider (1.5 MB of it made resident); each file written under a temporary name is
//   held with `tolvane_git::own_temporary` while it is written, so the upkeep never removes a live
//   snapshot's, and packs are repacked at quiet moments), then added to the index in order with the
//   entries libgit2's add by path makes. That holds only where the repository stores every file as
//   it is and the index is case-sensitive and holds no conflict (`stages_alike`) and for names
//   libgit2's path checks would pass (`needs_libgit2`: `.git` look-alikes, short names, `\`, `:`,
//   trailing dots or spaces, very long paths); the rest goes to libgit2's add by path, one path at
//   a time, which retries around files it cannot read (left out with a warning). A file or folder
//   that could not be opened for want of descriptors is no unreadable one: every road (the staging,
//   libgit2's add, the one-path road, the nested repositories' walk and backfill, the pre-scan and
//   the check that git keeps a link) fails the snapshot with the system's text ("could not read
//   <path>: Too many open files"), where it once left the file out (a deletion the next Save would
//   carry into the user's folder) or kept its stale entry. libgit2 walks past a folder it could not
//   open, for any reason, as a missing one: a tracked path its comparison calls deleted while
//   something stands there keeps its entry and is staged by path when it stands under that very
//   name (`stands_by_its_name`: each folder from the work tree down lists the next name byte for
//   byte, and no folder on the way is a link; a folder that folds case answers a name renamed only
//   in case by its old name too, and that path is removed, on the whole walk and the reconcile
//   alike). A listed path is staged under the spelling that stands (`spelling_on_disk`): on a
//   folder that folds case, `Readme.md` listed for the file `README.md` stages `README.md` and
//   leaves no `Readme.md` entry, as a copy's tree on a folder of names that are only themselves
//   holds (where the caseless key, wider than the folder's folding, takes several listed names for
//   the listed one, `Straße.txt` and `STRASSE.txt` both standing, the one with the look's inode
//   number); a listed path a look does not find, which the folders list under other spellings that
//   a look finds (exfat-fuse answering `readme.MD/x` from the entry it kept for `readme.MD` while
//   README.md was a file), is staged under those, unless the comparison called it deleted; a
//   listed file found gone as libgit2 reads it (its open, or ours after it, finds nothing, though a
//   look found the file: `on_listed_add`) goes as one the look found gone;
//   a folder is listed only where the name turned to the other case is found too (or has
//   no ASCII letter to turn), so a case-sensitive folder pays one look per folder of the path. A
//   listed path found under no spelling, which the index holds under none of its own, takes out the
//   entries (files, or folders with all below them) the caseless key takes for it whose own
//   spelling is gone too (`vanished_under_other_spellings`; the index's spellings by key are made
//   once a snapshot, on first need, and only where a folder on the listed path's way finds one of
//   its names turned to the other case: each name of the path that stands tells of its folder, and
//   the folder where the path stops standing is told by the first of the index's names in it that
//   stands, so a folder that folds case below one that does not is found); and a folder libgit2
//   told it came to and then told nothing inside, with no record of its own and no submodule link,
//   is opened and listed again, and when it holds a file, link or folder within the compared paths
//   whose status changed before the comparison began (one made since is the next snapshot's, as any
//   edit made while the comparison runs) the comparison fails (`UNLISTED_FOLDER`), is made again,
//   up to four comparisons in all, as for a file that changed under its hash, and then fails with
//   the system's text (an empty folder costs that one look). Only a path of the work tree the
//   system did not find counts as vanished (a not-found failure of libgit2's class for the system,
//   not for a shortage): the work tree's own folder libgit2 could not open for want of descriptors,
//   and an object of the store libgit2 could not find, are no vanished work tree (either once
//   skipped the turn's checkpoint, or gave "nothing to save", with "OK"); a tree write whose check
//   of an object failed ("invalid object specified", which is also what libgit2 answers for an
//   object it lacked a descriptor to read) is made once more, and when it fails so again the
//   entries of the name libgit2 gives are looked for in the store by hand (all there: the failure
//   names the shortage; one missing keeps libgit2's text); a folder on a path that could not be
//   opened for want of descriptors fails the snapshot rather than reading as "no link on the way"
//   (`folder_chain`); and a failure whose text hides a shortage passes `for_want_of_descriptors`
//   (an index libgit2 says "no longer exists" that stands and opens was one it could not open). A
//   file or link staged at a path where the index held a folder (a folder swapped for a link) takes
//   that folder's entries out, hidden ones too, on every road (`drop_entries_below`): libgit2
//   leaves them, and its tree write recorded the old files in place of the link; an entry at a
//   listed path beyond a link goes (nothing there is read). The snapshot's log lines show work-tree
//   names and libgit2's texts escaped (`utf8::debug_quoted`), so a name cannot forge a line; the
//   texts it answers keep names as they are. A name git will not record (`.git` as Windows reads
//   it, `GIT~1`, `.git.`, `.git `, a link `.gitmodules`: libgit2's "invalid path"; and, which
//   libgit2 lets through, such a part after a backslash, `refused_beyond_libgit2`) is left out on
//   every road with the warning "checkpoint snapshot left out a file whose name git cannot record
//   in <folder>: <path>", so one such file never fails a checkpoint, a Save or a session's creation
//   (a `.git` in another case libgit2's walk passes over as the repository's own, without a word).
//   A folder whose file system keeps no permission bits and keeps times to the second or two (FAT,
//   exFAT, a "fuseblk" FUSE mount, a FUSE mount stacked over such a disk:
//   `platform::file_system_kind`, the mount's type from `fstatfs`, two system calls a snapshot and
//   for FUSE without a block device a read of a few of the folder's entries, no probe file in the
//   user's folder) is snapshotted as git does with core.filemode off, though the private repository
//   has it on: the index distrusts modes while the snapshot runs (`ModesFromIndex`; the comparison
//   gets `GIT_DIFF_IGNORE_FILEMODE`), so a file's executable bit comes from its entry and a new
//   file is not executable; and the index file a snapshot writes is dated back by that time step,
//   so a file changed just after it keeps counting as racily clean and is read again rather than
//   taken as unchanged by its size and second-grained time; so is the index every other write of
//   files into a work tree leaves with their status (the Save's refresh, a restore's index, a
//   put-back's entries). libgit2 keeps the time of its own write for the index object that wrote
//   it, and its refresh reads the file again only for another checksum, so a handle whose write was
//   dated back reads its file again before it is refreshed to a commit once more (the Save's
//   put-back after a failed move of HEAD), and an index parsed ahead is not taken once its file's
//   time went back (below). Nested repositories' files are added as plain files the same way, a
//   file whose entry still holds its stat data (written before the index was, so not racily clean)
//   not read again (`find_nested_git_prefixes` and the backfill walk); an entry below a nested
//   repository whose file is gone (or a folder, a link or a FIFO now) leaves the index; a submodule link another git
//   staged at a nested repository's folder (the agent's `git add -A`) makes that folder one the
//   pre-scan meets, and leaves the index for the repository's files (`drop_link_at`). A link whose
//   folder holds no repository stays. The index file is written
//   only when the index changed (entries given their file's status by the write-back below count).
//   The index's trees are written through `tree_cache` (`write_index_tree`; so are those of an
//   index moved to a commit by `refresh_index_to`, the Save's refresh): libgit2 writes only the
//   trees of the folders on changed paths, but then reads every tree of the result back to rebuild
//   the index's cache of trees, which on a handle opened for one operation was the whole tree again
//   each time. The write goes instead through a second handle onto the same object store, kept from
//   one operation to the next for nothing but libgit2's object cache (an object there is held under
//   its id, which fixes its content), given for each use the store opened afresh (an empty store
//   between uses, so no pack a repack replaced, nor a removed workspace's store, stays open) and
//   the operation's configuration, made anew when the store's folder is another one and after 128
//   uses, and let go when libgit2's caches together pass 32 MiB; libgit2 caches trees of less than
//   4 KiB, so larger ones are read from the store as before. A backend of that handle that answers
//   nothing notes whether libgit2 wrote a tree; when it did (the read-back happened), every tree of
//   the result has its header read from the store on the operation's handle, so a tree gone from a
//   damaged store, or whose file no longer inflates or holds another type, fails the write as
//   libgit2's own read-back failed it (`TreeCacheWrite`); another tree's whole bytes in its file go
//   unseen (only the full read's hash check tells). The same backend notes each object whose header
//   libgit2 asked the store for during the write: before a tree it writes takes an entry, libgit2
//   reads that entry's header and refuses one missing or not of the type the entry's mode names, so
//   those trees (every folder of each folder it wrote; a file's entry naming a tree's id was
//   checked as a blob, and counts for nothing) are not read again; the trees below them still are
//   (a changed file in a folder of 200 folders read each folder's file twice). A loose tree whose
//   header read as a tree's, and whose file's times lay the store file system's time step and 100
//   ms behind the clock just before that read, keeps the file's stamp (inode, size, modification
//   and change times) with the kept handle (at most 32,768 of them, gone with the handle; only on a
//   store whose file system sets change times itself, so not on FAT, exFAT, the old NTFS driver or
//   FUSE (`FileSystemKind::keeps_change_times`), nor before the store's file system could be told
//   (`known_file_system_kind`; no descriptor left, say), with no alternates, and for a tree no pack
//   of the store holds, since libgit2 reads a packed object before its loose file): while an
//   `lstat` of its path (the one libgit2 opens, so no descriptor is held through the write and a
//   folder put in the store's place is the one looked at) shows that stamp, the first backend
//   answers libgit2's header read of it (a tree, of the size read then) and the read after the
//   write skips it, so a write in a folder of 200 folders opens the files of the trees it wrote and
//   of those still new, not all 200; a stamp that no longer holds is forgotten and the file read
//   again (a file written again, replaced, moved or removed takes a change time of that moment,
//   which a settled stamp cannot hold; only a damage beneath the file system goes unseen until the
//   tree is read again; `on_trees_checked` counts). A second backend of that handle
//   (`checkpoint/written_trees.h`) keeps a copy of each tree under 4 KiB the write stores (the
//   store's own backends still write every one) and hands it over as the object of the read-back
//   that follows, whose hash libgit2 still checks: the buffer libgit2 keeps in its cache is the one
//   made at the write, with no file read and inflated between the trees it keeps (in a fresh folder
//   of 100,000 files those reads left some 3 KB free beside each of the 1,000 trees, 2.6 MB of the
//   snapshot's peak; `WrittenTrees`). The snapshot of an index that was empty (a folder's first)
//   writes its trees on its own handle instead, with libgit2's process-wide limit for caching trees
//   at 0 while it writes (`KeptTrees::none`; the last such write gives libgit2 its default back):
//   every tree is new, and kept they would stand beside the whole index at the operation's peak
//   (7.9 MB beside 14 MB in a fresh folder of 100,000 files); the next write reads each back from
//   the store once and keeps it then. A snapshot's fresh handle takes its index parsed ahead
//   (`index_ahead`): after each snapshot that answers a tree (a checkpoint's, a reconcile's), a
//   helper thread opens the index file with libgit2 as the next handle would (`git_index_open`,
//   owned by no repository; libgit2's reading hashes the whole file with its collision-detecting
//   SHA-1 and builds every entry, a third of a per-turn checkpoint of 20,000 files) and keeps the
//   object with the file's bytes, proven to be the bytes libgit2 parsed by their OpenSSL SHA-1
//   against the checksum libgit2 verified (at most 3 files of at most 4 MiB). The next snapshot's
//   handle onto that file (its reading of the index, `read_index_stamped`, before anything else
//   loads it) takes the object only when the file holds exactly those bytes now, waiting for a
//   parse of that file still running (at most 2 s: a parse that does not end, libgit2 opening a
//   FIFO swapped in for a moment, leaves this and later handles to read their own until the thread
//   is free), then sets its capabilities from its own configuration as libgit2's loading does.
//   libgit2's refresh reads the file again only for another checksum, so the object keeps the
//   file's time as the parse saw it, by which libgit2 judges files changed at or after it as
//   possibly changed: a file whose time went back since the parse (dated back, as a folder of
//   coarse times has it) or moved while it was parsed is not taken, or a same-size edit with its
//   time kept within the difference would read as unchanged; a later time only has more files read.
//   The file's identity taken around the helper's parse (when it held still) is the one the
//   narrowed comparison's racy rule needs, so the comparison narrows on it as on the handle's own
//   reading, and not once the file was touched. Any other file (changed, gone, a link, too large)
//   is the handle's own to read. An object goes to one handle once; the same thread frees the index
//   object a checkpoint is done with (some 2 ms of single frees for 20,000 entries), once its
//   handle is gone (`IndexParsedAhead` compares both roads), and the handles a History listing is
//   done with (`free_repository_later`: their teardown frees every commit and tree the listing
//   read); a thread that cannot take one, or, for a handle, has a parse to do first (one held by a
//   FIFO would hold the handle and its packs open for as long), leaves it to the caller, which
//   frees it at once; a fork waits for a handle's free the thread is in (`platform::around_forks`:
//   libgit2 holds its one lock of all open packs there, and a child forked meanwhile would find it
//   held for good; `process::run`'s spawn runs no fork handler). The checkpoint's file list
//   (`diff_trees`) compares only the paths that differ (the trees' walk skips every folder the two
//   share, then libgit2's comparison of those paths), as the lists the user sees do.
//   `SnapshotTreeEquality` compares the trees with `git add -A && git write-tree` on generated
//   folders of 10,000 to 100,000 files. The `paths` and `reconcile` scopes restage only listed or
//   differing paths. `reconcile` walks the folder once: libgit2's index-to-work-tree comparison,
//   with ignored entries included (an ignored folder is one entry, not entered), stands in for the
//   nested-repository pre-scan (`scan_beside_comparison`). The pre-scan's own walk then runs only
//   to what that comparison did not settle: the folders it did not enter (ignored ones, which the
//   pre-scan's rules may still enter, as in a folder that is no git repository, and ones holding a
//   `.git` entry) walked whole, and, walked to with the pre-scan's rules, the tracked folders that
//   now hold a `.git` entry (one `lstat` per folder the index has files in, on a thread of its own
//   while libgit2 compares) and the untracked or ignored links; so the answer, whole walk or not,
//   is the pre-scan's. The comparison (`snapshot_compare`: `compare_index_to_workdir`) runs in
//   parts from 1,000 index entries on: the top-level names, on disk or in the index (a real tracked
//   folder with no `.git`, not ignored, that holds more than a part's share split by its children:
//   libgit2 enters an ignored folder only for the index entries in it, so a part of only its new
//   names answered nothing), go to up to 8 groups (hardware threads, at least 500 entries each) of
//   about equal index-entry counts, each compared by libgit2 with its names as literal paths
//   (`GIT_DIFF_DISABLE_PATHSPEC_MATCH`), the first group on the caller's handle and the others on
//   threads of their own, each with a repository handle of its own (the same in-memory ignore
//   rules) and all reading the caller's index, which none writes (its entry list sorted first;
//   valgrind's race detector finds nothing in libgit2 there, and reports a writer at once). A
//   part's handle gets an in-memory index of only what libgit2 reads through a handle, the
//   `.gitattributes` files and submodule links: reading the file once per part costs what the
//   comparison does. The parts' records (status, path, both modes) are merged in byte order of the
//   paths, libgit2's own, so the answer is the one comparison's record for record
//   (`compare_in_one_piece`, which answers alone for a case-insensitive index, a libgit2 without
//   threads, or a part that fails). libgit2 still reads a part's paths as patterns for the records
//   it gives a whole folder (ignored folders, repositories of their own, submodule links), so a
//   name it would not take literally (a wildcard, `\`, a leading `#` or `!`, a control byte, a
//   trailing space) keeps its folder unsplit, or at the top the tree in one piece: such a folder
//   went missing. Before the parts, from 1,000 index entries on, a look of our own narrows what
//   libgit2 compares (`CompareSplit::narrow`, on by default): up to 16 threads (one per hardware
//   thread, 500 entries each) walk the folders the index has entries in beneath open descriptors
//   (`platform:: open_folder_beneath`, no link followed; `list_entries`; `status_at`, `fstatat`
//   without following a link) and settle as unchanged each plain stage-0 file or link entry whose
//   file libgit2 would take for unchanged without reading it: the same mode (only the type when the
//   index distrusts modes), size, time of content and of status change (nanoseconds when libgit2
//   keeps them, `GIT_FEATURE_NSEC`; the status change time whether or not `core.trustctime` is
//   set), inode, owner and group, and a file older than the index file (libgit2 reads a file not
//   older than the index it compares with: it may have changed in the tick the index was written).
//   That time is the index file's as libgit2 read it, which it keeps and a later touch of the file
//   does not move: the snapshots read their index through `read_index_stamped` (the handle's index
//   opened afresh, the file's size, inode and times of change and status change taken before and
//   after the read and kept beside the index), and the look believes that stamp only while the file
//   on disk still bears it and ends in the checksum the index was read with; an index read
//   otherwise, or a file written, touched or replaced since, leaves the comparison to the parts.
//   Everything else goes to libgit2 as literal paths, in one comparison on the caller's handle: a
//   changed status, a name the index lacks (untracked or ignored: libgit2 decides, and enters such
//   a folder itself), an entry the folder lacks, a folder that became something else, conflicts,
//   flagged entries (assume-unchanged, skip-worktree, intent-to-add), submodule links, a folder
//   holding a `.git` of any case or that cannot be opened or listed (as a whole), and a name
//   libgit2 would not take literally (its folder whole; at the top the comparison goes on in
//   parts). libgit2 decides about a folder above a path as in the whole comparison only when it
//   enters it for the index entries it holds (a tracked folder the ignore rules take in, entered
//   for no given entry, was answered as one ignored folder outside the paths, and dropped with what
//   lay in it), so beside a new name in a folder below the top goes that folder's first index
//   entry. An index that is case-insensitive or out of byte order, `core.ignorestat` or
//   `core.precomposeunicode`, the top unopenable, a thread failing, or more than an eighth of the
//   entries (at least 64) to hand over leave the comparison to the parts. With one file changed in
//   20,000, libgit2 is given 1 path; `hashed` counts what libgit2 read, as before. On this machine
//   reading a file's status costs about 3.5 µs whether by whole path or beneath a descriptor (0.65
//   µs of it the system call itself), so the look's cost is the 20,000 status reads spread over its
//   threads (`BM_CompareIndexToWorkdir`). libgit2 hashes a file whose status differs from its
//   entry's with the size its walk read: a file removed after that read fails to open (not found,
//   which passed for the work tree gone; a link removed or moved so fails its status read, "could
//   not find '<path>' to stat"), one that grew reads past that size and fails ("error
//   reading file for hashing"; a log written to did it). Both are edits made while the snapshot
//   ran, so the comparison runs again, up to four times in all, while the work tree stands
//   (`changed_under_its_hash`): the removal is then a deletion, the grown file read whole; an
//   unreadable file fails as before. A file that changes under every one of those hashes (a log
//   written to without pause whose entry holds no size, as git leaves an entry it recorded while
//   the file grew, so that every comparison hashes it) then keeps the entry the index last
//   recorded, with the same warning as a file that kept changing while it was staged: the path the
//   comparison last came to (`CompareFailure::path`) is flagged assume-valid in memory, which
//   libgit2's comparison neither hashes nor reports, and the comparison runs once more, once per
//   such file (`HeldAsUnchanged`; the flag comes off before anything may write the index, so the
//   next snapshot reads the file again). `checkpoint::on_compare_path`, a test's hook, is called as
//   the comparison comes to each path, before the hash. When nothing differs it writes only the
//   tree and leaves the index file, which already holds it, alone. A listed path that is empty,
//   absolute or has a ".", ".." or empty part is left alone before any file-system call, and so is
//   one with a folder on it that is a link (opened step by step with `O_NOFOLLOW`), so nothing
//   outside the work tree is ever read into a snapshot. A snapshot stores the folder's bytes as
//   they are: the private repository's `info/attributes` holds `* -text -ident -filter -eol
//   -working-tree-encoding` (it overrides the folder's `.gitattributes`) and its config
//   `core.autocrlf=false` with no `core.eol`, written by `ensure_initialized` and checked at every
//   `open_repo`, so a restore writes back the same bytes. Folders nested 100 deep (deeper than
//   libgit2 can go) are left out with a warning naming them, like an over-size file, so checkpoints
//   and restores go on. A link is never matched by a folders-only pattern (`/*/`), as in git:
//   libgit2 follows it and takes it for ignored, so every scope asks `kept_by_git_rules` (a walk of
//   the folders on the way with the project's own matcher, which never keeps a junk name: the
//   private repository's excludes lie outside the folder) about the links the pre-scan met (cold,
//   `reconcile`) or listed ones (`paths`), and stages those git keeps by their target text
//   (`add_link`). `prewarm` reads in cloud placeholders (regular files with no allocated blocks, in
//   folders `references::detect_cloud_kind` recognises) on up to 16 threads before an unlimited
//   snapshot. A work tree that vanishes mid-walk fails with the marker
//   "tolvane:snapshot:path-vanished", which callers turn into an empty answer; a path inside it
//   that is gone, or no longer a file or link, when the cold walk comes to stage it (an editor's
//   swap file, build output) is a change: skipped by the walk and then restaged as the `paths`
//   scope would, and one that changes between that look and libgit2's staging makes the walk run
//   again without it. In all, a snapshot leaves out: ignored files; junk names, by the managed
//   block of `info/exclude` and by the nested repositories' backfill
//   (`tolvane_ignore::is_junk_name`, one list: OS and file manager metadata such as ".DS_Store",
//   "._*", "Thumbs.db", "~$*", and ".fuse_hidden*", the name a FUSE file system such as exfat-fuse
//   gives a removed file still held open until it closes; on every folder, a name the user made so
//   included, as with the others); files of 10 MiB or more; files it cannot read; names git
//   refuses; nested repositories' `.git`; folders 100 deep; and, as it last recorded them, files
//   that kept changing while it read or hashed them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "libgit/libgit.h"

namespace checkpoint {

// A regular file of this size or more never enters a snapshot.
inline constexpr std::uint64_t MAX_SNAPSHOT_FILE_BYTES = 10'485'760;
// Folders this many levels below the work tree's top are more than libgit2 walks into ("directory
// nesting too deep"): like files of MAX_SNAPSHOT_FILE_BYTES, they never enter a snapshot, and a
// warning names them.
inline constexpr std::size_t TOO_DEEP_FOLDER = 100;
// In a failure text: the work tree disappeared while it was walked.
inline constexpr std::string_view PATH_VANISHED = "tolvane:snapshot:path-vanished";
inline constexpr const char* FOLDER_TOO_LARGE = "Folder too large to snapshot";

struct SnapshotBudget {
    std::optional<std::uint64_t> max_entries;
    std::optional<std::chrono::milliseconds> max_elapsed;
};
inline const SnapshotBudget DEFAULT_SNAPSHOT_BUDGET{50'000, std::chrono::seconds(5)};
inline const SnapshotBudget UNLIMITED_SNAPSHOT_BUDGET{};

// `cold` walks everything; `paths` restages only `paths` (work-tree-relative, `/`-separated);
// `reconcile` restages what differs between index and work tree.
struct SnapshotScope {
    enum class Kind { cold, paths, reconcile };
    Kind kind = Kind::cold;
    std::vector<std::string> paths;
};

using CancelFlag = std::atomic<bool>;
// Entries handled so far and, when known, the total.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

struct SnapshotOutcome {
    enum class Kind { tree, over_budget, cancelled };
    Kind kind = Kind::tree;
    git_oid tree{};  // for `tree`
};

// Errors: "Bare repository not supported", libgit2's text, a text holding PATH_VANISHED.
tolvane::Result<SnapshotOutcome> snapshot_tree_with(git_repository* repo, const SnapshotBudget& budget,
                                                    const SnapshotScope& scope, const CancelFlag& cancel,
                                                    const Progress& progress);
// Cold, DEFAULT_SNAPSHOT_BUDGET, never cancelled, no progress.
tolvane::Result<SnapshotOutcome> snapshot_tree(git_repository* repo);
// `snapshot_tree` as a tree: none when the work tree vanished, FOLDER_TOO_LARGE over budget.
tolvane::Result<std::optional<libgit::Tree>> worktree_snapshot(git_repository* repo);

tolvane::Result<SnapshotOutcome> snapshot_cold(git_repository* repo, const SnapshotBudget& budget,
                                               const CancelFlag& cancel, const Progress& progress);

// Work-tree-relative folders (not the root) holding a `.git` folder or a `.git` file starting
// "gitdir:", in walk order; their insides are not walked.
std::vector<std::string> find_nested_git_prefixes(const std::filesystem::path& worktree, const CancelFlag& cancel);

// Whether the work tree's index holds a submodule link at a folder that holds a repository: a git
// outside the app (the agent's `git add -A`) staged a nested repository so. `git status` finds such
// a link clean while the repository's commit is unchanged, yet a snapshot differs (it takes the
// repository's files in the link's place). False when the index cannot be read.
bool links_a_nested_repository(git_repository* repo);

// Hides every folder TOO_DEEP_FOLDER levels down from libgit2's walks on this handle (an in-memory
// ignore rule, so libgit2 neither stages nor lists what is inside) and answers the ones present,
// ignored or not (work-tree-relative). For a restore, whose look at ignored files would otherwise
// walk into them: it lists them whole instead when any is present. Errors: "Bare repository not
// supported", libgit2's text.
tolvane::Result<std::vector<std::string>> leave_out_too_deep_folders(git_repository* repo);

// An index entry copied out of an index (its path owned).
struct HeldEntry {
    git_index_entry entry{};
    std::string path;
    // The entry with `path` pointing at the owned text (valid while this object lives).
    git_index_entry view() const;
};
// Puts back the hidden entries that the index lost, unless a file or folder now occupies their
// path or a folder above it. Error: libgit2's text.
tolvane::Status keep_hidden_entries(git_index* index, const std::vector<HeldEntry>& entries);

// Logs a libgit2 failure of a snapshot step and answers its text (the vanished marker form for a
// path of the work tree not found, which is not reported to the file-system telemetry).
std::string log_snapshot_git_err(std::string_view operation, const std::filesystem::path& worktree,
                                 const libgit::Error& error);

// Called for every path a cold walk offers for staging, before it is judged. Tests set it (for
// example to throw); the default does nothing.
extern tolvane::Hook<void(std::string_view path)> on_walk_path;
// Called for a listed path that stands as a file or link, right before libgit2's add by path reads
// it. Tests set it (it must not throw); the default does nothing.
extern tolvane::Hook<void(std::string_view path)> on_listed_add;
// Called as libgit2's comparison of the index with the work tree comes to each path, after its
// walk read the file's status and before the file is read to hash it. Tests set it (it must not
// throw); the default does nothing.
extern tolvane::Hook<void(std::string_view path)> on_compare_path;

// Called when the comparison, having looked at every file's status itself, hands libgit2 only the
// paths that may differ (none: nothing differs), before libgit2 compares them. Tests set it; the
// default does nothing.
extern tolvane::Hook<void(const std::vector<std::string>& paths)> on_narrowed_compare;

}  // namespace checkpoint
