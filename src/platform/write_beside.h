// Replacing an entry of a user's folder (or of a session worktree) whole. The new file, or link, is
// written completely away from its place and then renamed over the old entry in one step, so a
// process killed at any moment, or a write that fails, leaves the entry as it was or as it was to
// become, never cut short; nothing half written ever carries the entry's name.
//
// Where the copy is written, the first way that works:
//  1. the stage's spare folder, a folder of the application's own on the same mount as the folder
//     written into (in the private repository; a rename cannot cross mounts, not even two of one
//     file system): nothing but the entry itself is ever named in the user's folder, and what a
//     killed writer left there is emptied by the next stage;
//  2. an unnamed file in the entry's own folder (O_TMPFILE), named only for the instant between
//     its link and its rename (files only: a link cannot be made unnamed);
//  3. a hidden name in the entry's own folder: ".tolvane-" and 16 hexadecimal digits, 25 bytes,
//     well within NAME_MAX whatever the entry's own name is.
// Every name a stage makes in the folder written into (a copy of way 3 for the whole time it waits,
// an unnamed copy and a link for the instant before their rename, the probe of way 2) is first
// listed in the stage's journal (`stage_journal.h`, "<spare>.journal"), flushed, so that whatever
// runs after a killed writer removes it; a new stage sweeps what a killed one listed first. A
// writer that knows its next group lists its names together (`reserve`), one flush for the group.
// A copy's permission bits are set before the rename, and its write-back starts as soon as it is
// written; `flush_staged` puts a group's copies on the disk before they go into place, so that a
// power cut too finds every entry old or new. A caller writing many files stages a group, flushes
// it with one full flush per file system (a flush per file would cost one journal commit each) and
// puts each in place.
//
// Thread-safety: a stage serves one thread at a time; entries staged through different stages
// never collide. Every call blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <map>
#include <utility>

#include "ground/result.h"
#include "lib/hook.h"
#include "platform/dirfd.h"
#include "platform/stage_journal.h"

namespace platform {

class StagedEntry;

class WriteStage {
public:
    // `spare`: a folder of the application's own, made when missing and emptied of what a killed
    // writer left (and the names its journal lists swept first); used when it lies on the file
    // system of `root`. A folder that cannot be made or lies elsewhere stages every copy beside its
    // entry, listed in the journal beside `spare`. An empty path: no spare folder and no journal
    // (for tests of the ways themselves).
    WriteStage(const std::filesystem::path& spare, const std::filesystem::path& root);
    // Removes the spare folder with anything left in it, and the journal once its names are swept.
    ~WriteStage();
    WriteStage(const WriteStage&) = delete;
    WriteStage& operator=(const WriteStage&) = delete;

    // Whether copies are written to the spare folder.
    bool uses_spare() const { return spare_.get() >= 0; }

    // Lists in the journal, with one write and one flush, a name for each copy about to be staged
    // into one of `dirs` (a folder once per copy) that will need a name beside its entry; copies the
    // spare folder takes need none. A copy staged without one lists its own name first.
    SysResult<void> reserve(const std::vector<const Fd*>& dirs);

private:
    friend SysResult<StagedEntry> stage_file(WriteStage&, const Fd&, const std::string&, std::string_view, unsigned);
    friend SysResult<StagedEntry> stage_link(WriteStage&, const Fd&, const std::string&, std::string_view);
    friend class StagedEntry;
    friend SysResult<void> flush_staged(const std::vector<const StagedEntry*>& entries);

    std::string next_spare_name();
    std::string next_beside_name();
    // Whether a copy staged into `dir` is named beside its entry.
    bool names_beside(const Fd& dir) const;
    // A name for a copy in `dir`, listed in the journal: one `reserve` listed, else a fresh one.
    SysResult<std::string> name_for(const Fd& dir);
    // Records in the journal what a listed name is now that it is made, and that it is gone again.
    void made(const std::string& name, const struct stat& st);
    void settled(const std::string& name);
    // Once per mount a stage writes into, with a throwaway file: whether unnamed files can be made
    // in `dir` and named there through /proc (a folder of one stage may be another file system's
    // mount: a FUSE folder within a memory one).
    tolvane::Result<bool, SysError> can_name_unnamed(const Fd& dir);
    tolvane::Result<bool, SysError> probe_unnamed(const Fd& dir);

    std::filesystem::path spare_path_;
    Fd spare_;
    dev_t spare_device_ = 0;
    std::uint64_t spare_mount_ = 0;  // the spare folder's mount (0: not known)
    std::optional<StageJournal> journal_;
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> reserved_;  // listed names by folder
    std::uint64_t counter_ = 0;
    std::uint64_t salt_ = 0;
    // Whether unnamed copies can be named in place, by the device and the mount of the folders tried.
    std::map<std::pair<dev_t, std::uint64_t>, bool> unnamed_;
};

// A copy written whole and not yet in place. Dropping it removes the copy.
class StagedEntry {
public:
    StagedEntry(StagedEntry&& other) noexcept;
    StagedEntry& operator=(StagedEntry&& other) noexcept;
    StagedEntry(const StagedEntry&) = delete;
    StagedEntry& operator=(const StagedEntry&) = delete;
    ~StagedEntry();

    // Puts the copy's bytes on the disk (fdatasync); nothing for a link.
    SysResult<void> flush();
    // Runs `last_check` (when given) and, when it succeeds, renames the copy over the entry. The
    // check's error comes back unchanged and the copy is dropped; a failed rename answers
    // "Couldn't put <name> in place: <system text>".
    tolvane::Status put_in_place(const std::function<tolvane::Status()>& last_check = {});

private:
    friend SysResult<StagedEntry> stage_file(WriteStage&, const Fd&, const std::string&, std::string_view, unsigned);
    friend SysResult<StagedEntry> stage_link(WriteStage&, const Fd&, const std::string&, std::string_view);
    enum class Way { spare, unnamed, beside };
    StagedEntry(WriteStage& stage, Fd dir, std::string name, Way way);
    void discard();
    friend SysResult<void> flush_staged(const std::vector<const StagedEntry*>& entries);

    WriteStage* stage_ = nullptr;
    Fd dir_;            // the entry's folder (a copy of the caller's descriptor)
    std::string name_;  // the entry's name in it
    Way way_ = Way::beside;
    std::string copy_;  // the copy's name: in the spare folder, or beside the entry
    std::string link_target_;  // a link to be made beside the entry only when it is put in place
    std::string listed_;       // the listed name an unnamed copy or such a link takes there
    Fd file_;           // the copy, open for writing (files)
    bool placed_ = false;
};

inline constexpr std::string_view NO_LINKS_HELD_TEXT = "the folder's disk can't hold symbolic links";
// Whether making a symbolic link failed with `error` because its file system holds no links.
bool holds_no_links(int error);

// A regular file holding `bytes` with the permission bits `mode` (not filtered by the umask), to
// become the entry `name` of the open folder `dir`. On a file system that keeps no permission bits
// (exFAT, vfat) a refused or ignored chmod is no failure.
SysResult<StagedEntry> stage_file(WriteStage& stage, const Fd& dir, const std::string& name, std::string_view bytes,
                                  unsigned mode);
// A symbolic link to `target`, to become the entry `name` of `dir`. On a file system that holds no
// links at all (exFAT and FAT answer ENOSYS, EPERM or EOPNOTSUPP to making one), `put_in_place`
// answers NO_LINKS_HELD_TEXT, and a link the spare folder would take fails with an error for which
// `holds_no_links` is true.
SysResult<StagedEntry> stage_link(WriteStage& stage, const Fd& dir, const std::string& name, std::string_view target);

// Puts every copy of `entries` on the disk together, as git's own batch flush does: each copy's
// bytes are written out and waited for (`sync_file_range`), then one full `fsync` per file system
// the copies lie on commits its journal (every copy's size and blocks) and empties the disk's
// cache, instead of one journal commit per copy.
SysResult<void> flush_staged(const std::vector<const StagedEntry*>& entries);

// One file's whole write: `stage_file`, its flush, `put_in_place`. The failure's text is the failed
// step's own.
tolvane::Status write_file_whole(WriteStage& stage, const Fd& dir, const std::string& name, std::string_view bytes,
                                 unsigned mode);

// Called with the folder and the name once a copy (or a link) has its name beside its entry, right
// before the rename puts it in place; the default does nothing. Tests stop a writer here, as a kill
// between the two steps would.
extern tolvane::Hook<void(const Fd& dir, const std::string& name)> named_beside;

// The permission bits of a file that replaces a regular file of mode `replaced` (its st_mode): that
// file's own read and write bits (a private file stays private), with the executable bit git's
// tree asks for: `executable` sets the owner's x and the group's and others' where their r is set,
// and otherwise every x is cleared. Set-user-ID, set-group-ID and sticky bits are not kept: they
// never carry over to other content.
unsigned replacing_mode(unsigned replaced, bool executable);

}  // namespace platform
