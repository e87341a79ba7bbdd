// The way down of a depth-first folder walk: the folders from a top folder to the one the walk now
// visits, each entered by name beneath the one above without following a link. However deep the
// walk goes, only the nearest few folders are held open; an ancestor closed on the way down is
// reopened on the way back up through "..", and used only when it is still the folder the walk
// came down from (same device and inode). So a walk never runs out of descriptors or stack on a
// deep tree, and a folder moved away meanwhile never leads the walk elsewhere. The top folder stays
// open throughout; when ".." is no longer the way back (the walk's subtree was moved), the folder is
// looked up again by name from the nearest folder still open, each step checked the same way.
//
// A folder that was moved away while the walk was below it cannot be returned to: the trail then
// stands at it as lost (`current()` is no descriptor, entering fails with ESTALE, listing gives
// nothing) until the walk leaves it too, and a warning is logged once per trail. The walker treats
// the rest of that folder as unreadable.
//
// Thread-safety: a trail belongs to one thread; the listing functions keep no state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/dirfd.h"

namespace platform {

// What a listing says an entry is, without following a link; `unknown` when the file system did
// not say (ask `kind_at`).
enum class ListedKind { folder, link, other, unknown };

struct ListedEntry {
    std::string name;
    ListedKind kind = ListedKind::unknown;
};

// The entries of an open folder ("." and ".." left out), in the order the system lists them.
SysResult<std::vector<ListedEntry>> list_entries(const Fd& folder);

// The kind of `name` in `parent` by its own status (a link is not followed); `unknown` when the
// status cannot be read.
ListedKind kind_at(const Fd& parent, const std::string& name);

// The kind the listing gave, or else the status's.
ListedKind resolved_kind(const Fd& parent, const ListedEntry& entry);

class FolderTrail {
public:
    // How many folders a trail holds open at most, besides its top.
    static constexpr std::size_t DEFAULT_MAX_OPEN = 16;

    // `top` is the walk's first folder (opened by the caller, links on its own path followed).
    explicit FolderTrail(Fd top, std::size_t max_open = DEFAULT_MAX_OPEN);
    FolderTrail(const FolderTrail&) = delete;
    FolderTrail& operator=(const FolderTrail&) = delete;

    // The folder the walk now visits; its descriptor is -1 when that folder was lost.
    const Fd& current() const { return levels_.back().fd; }
    bool lost() const { return levels_.back().lost; }
    // 0 at the top.
    std::size_t depth() const { return levels_.size() - 1; }
    // Descriptors the trail holds now (never more than its `max_open`).
    std::size_t open_count() const { return open_; }

    // Enters the sub-folder `name` of the current folder without following a link (O_DIRECTORY |
    // O_NOFOLLOW, read-only). On failure nothing changes: ELOOP or ENOTDIR for a link, ESTALE when
    // the current folder was lost, and the system's error otherwise.
    SysResult<void> enter(const std::string& name);

    // Goes back up to the folder above; false (nothing done) at the top.
    bool leave();

private:
    struct Level {
        Fd fd;
        std::string name;  // in the folder above
        dev_t device = 0;
        ino_t inode = 0;
        bool lost = false;
    };
    void close_beyond_window();
    bool reopen_by_name(std::size_t index);

    std::vector<Level> levels_;
    std::size_t max_open_;
    std::size_t open_ = 0;
    bool warned_ = false;
};

}  // namespace platform
