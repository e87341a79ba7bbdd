// Staging the files and links of a work tree the way libgit2's add by path does, at the cost git
// pays: libgit2 reads the repository's configuration and the attribute files around every file
// it adds and looks a new blob up again after rescanning the pack folder, some sixty system calls
// a file, where this reads each file once through a descriptor, on several threads, and stores
// the new blobs together (`BlobStore`). Only where the entries come out the same: the repository
// stores every file's bytes as they are, and the index trusts file modes and links and holds no
// conflict; a name libgit2's path checks might refuse is left to libgit2 (`needs_libgit2`). Where
// the index distrusts file modes (GIT_INDEX_CAPABILITY_NO_FILEMODE: a folder whose file system
// keeps no permission bits) a file's executable bit comes from its entry, as libgit2's add takes
// it: a new file is not executable.
//
// Thread-safety: runs on the caller's thread and joins every thread it starts before it returns;
// `index` and `repo` are used on the caller's thread only. The caller holds the index lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "libgit/libgit.h"

namespace checkpoint {

// How staging one path ended.
enum class Staged : std::uint8_t {
    added,       // its blob stored, its entry in the index
    unchanged,   // its index entry's stat data still matched (asked for with `trust_cached_stat`)
    changed,     // gone, of another kind now, 10 MiB or more, or reached through a link
    unreadable,  // it could not be opened or read
    unsteady,    // it changed while it was read, twice in a row: its entry is left as it was
};

// Whether `stage_files` makes the entries libgit2's add by path would on this handle and index:
// the repository's attributes file turns every conversion off for every path, the index trusts
// links, is case-sensitive, and holds no conflict (adding settles one there).
bool stages_alike(git_repository* repo, git_index* index);

// A path whose name libgit2's path checks might refuse, or treat specially (`.git` look-alikes,
// short names, backslashes, colons, trailing dots or spaces, very long paths): staged by libgit2.
bool needs_libgit2(std::string_view path);

// Whether git refuses to record `path` (a link when `link`) though libgit2 lets an entry for it
// into an index. git's Windows rules (core.protectNTFS, on by default everywhere) end a folder's
// name at a backslash too, so a part after one that Windows reads as `.git` (".git" or "git~1" in
// any case, then only dots and spaces, up to the end or a colon), or, for a link, as `.gitmodules`
// (with its short names), makes a path git will not add and `git fsck` flags; libgit2 takes the
// backslash for a plain byte. And a link whose last part Windows reads as `.gitmodules`: libgit2
// refuses it only when it reads the link itself (`git_index_add_bypath`), not in an entry made
// elsewhere (`git_index_add`).
bool refused_beyond_libgit2(std::string_view path, bool link);

// Whether `refused_beyond_libgit2` can hold for `path` whatever its kind (it holds a backslash, or
// its last part reads as `.gitmodules`): only then need its kind be looked at. `needs_libgit2`
// holds for every such path.
bool may_be_refused_beyond_libgit2(std::string_view path);

// Whether libgit2's add failed on the name alone: it will not record that path ("invalid path").
bool refuses_the_name(const libgit::Error& error);

struct StageOptions {
    // A file whose index entry holds its present stat data, written before the index was (so not
    // racily clean), keeps its entry unread: its content cannot have changed.
    bool trust_cached_stat = false;
    // Called on the caller's thread with the paths handled so far, at most every 250 ms.
    std::function<void(std::uint64_t)> progress;
};

// A staging that could not go on: the path it stopped at and libgit2's error (or one made in its
// form for a write that failed).
struct StageFailure {
    std::string path;
    libgit::Error error;
};

// Reads the regular files and links at `paths` (work-tree-relative, `/`-separated; each a file or
// a link when last looked at) on up to 8 threads, never through a link on the way, stores their
// blobs, then adds each entry to `index` in the order given. One answer per path.
tolvane::Result<std::vector<Staged>, StageFailure> stage_files(git_repository* repo, git_index* index,
                                                               const std::filesystem::path& worktree,
                                                               const std::vector<std::string>& paths,
                                                               const StageOptions& options = {});

}  // namespace checkpoint
