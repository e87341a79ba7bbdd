// A plain reading of a git index file for the few facts the Save's first checks and a write into
// a session ask of it: whether any entry is flagged skip-worktree or intent-to-add or stands
// unmerged, and which tree its cache of trees names for the whole index. libgit2's reading of a
// 100,000-entry index builds every entry, sorts them and hashes the file with a collision-detecting
// SHA-1 (a tenth of a second or more each time); this one walks the bytes once and hashes with
// OpenSSL.
//
// It answers only for a file it reads through exactly as libgit2 would take it: versions 2 and 3,
// every entry whole (its flags known, its name ended where its length says, its padding zero), the
// entry count the header gives, extensions git marks optional (a capital first letter) except the
// resolve-undo and conflict-name records libgit2 parses, a cache of trees whose every record is
// whole, and a checksum that matches. Any other file (version 4, a split index, a sparse index,
// one cut short or damaged, one over 256 MiB, a link, a FIFO) gets no answer, and the caller asks
// libgit2, which reads it or says what is wrong with it. A missing file is an empty index, as
// libgit2 takes it.
//
// Thread-safety: no shared state; reads the file through one descriptor, so a writer renaming a
// new index into place meanwhile leaves this reading one whole file, the old or the new.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>

namespace sessions::index_file {

struct Facts {
    std::size_t entries = 0;
    bool skip_worktree = false;  // some entry carries the skip-worktree flag
    bool intent_to_add = false;  // some entry was added with intent to add
    bool unmerged = false;       // some entry stands at a stage other than 0
    // The tree the cache of trees names for the whole index, when its root record is valid.
    std::optional<std::array<unsigned char, 20>> tree{};
};

// The facts of the index file `file`, or none when this reading cannot vouch for them.
std::optional<Facts> read(const std::filesystem::path& file);

}  // namespace sessions::index_file
