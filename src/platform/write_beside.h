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
// A check right before a rename still leaves the few system calls between the two, in which an
// editor's save is lost with no copy anywhere. A caller that can tell an entry it checked from
// another (`EntryCheck`) has the step that replaces prove it: the entry is taken out of its place
// whole and looked at where it then stands, and goes back when it is not what the caller checked.
//  - Where the file system exchanges two names (renameat2(RENAME_EXCHANGE): ext4, xfs, btrfs,
//    tmpfs), the copy and the entry trade places in one step; the entry is then at the copy's name.
//  - Elsewhere (FAT, exFAT, FUSE and network file systems) the entry is first moved aside, to a name
//    of the stage's in its spare folder or beside it, and the copy then takes the empty place
//    without replacing what a user may have made there meanwhile (`rename_without_replacing`: a
//    rename that refuses to replace, else a hard link, else a look then a rename). The path is
//    missing for that moment; no edit is lost. Such a folder may fold case (exFAT): the move by the
//    caller's spelling reaches the entry under any other, so where the folder lists it only under
//    another spelling (renamed in letter case only since the last check) the caller's last check is
//    asked again, and an entry it then fails is not moved at all.
//  - A removal (`take_away`) moves the entry aside the same way, looks at it there, and removes it
//    or puts it back.
// What an entry is taken out to is written in the journal first ("aside" records: a group's with
// one flush, `reserve_replacements`; a copy put in place alone without one), so that whatever runs
// after a killed writer puts it back under its name (on a folder that folds case, the spelling the
// folder listed it by as it was taken out, written down again where that is not the caller's, and
// reached through the caller's where a FUSE folder stacked on another answers that spelling from
// the lower mount's cache as taken while the folder's listing holds nothing of it,
// `rename_to_spelling`); the stage keeps in its spare folder what a sweep could not put back.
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
#include <set>
#include <utility>

#include "ground/result.h"
#include "lib/hook.h"
#include "platform/dirfd.h"
#include "platform/stage_journal.h"

namespace platform {

class StagedEntry;
struct TakenAway;

// Looks at an entry where it stands now (`dir`, `name`: taken out of its place, at a name of the
// stage's) and answers whether it is the one the caller checked; its failure is answered as it is.
using EntryCheck = std::function<tolvane::Status(const Fd& dir, const std::string& name)>;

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
    // Writes down, with one write and one flush, where each of `entries` (a folder, a name) will be
    // moved aside when it is taken away (`take_away`); one not written down so is written down
    // alone, with a flush of its own.
    SysResult<void> reserve_removals(const std::vector<std::pair<const Fd*, std::string>>& entries);

private:
    friend SysResult<StagedEntry> stage_file(WriteStage&, const Fd&, const std::string&, std::string_view, unsigned);
    friend SysResult<StagedEntry> stage_link(WriteStage&, const Fd&, const std::string&, std::string_view);
    friend class StagedEntry;
    friend SysResult<void> flush_staged(const std::vector<const StagedEntry*>& entries);
    friend SysResult<void> reserve_replacements(const std::vector<const StagedEntry*>& entries);
    friend TakenAway take_away(WriteStage&, const Fd&, const std::string&, const EntryCheck&,
                               const std::function<tolvane::Status()>&);

    // A name of the stage's for an entry of `dir` taken out of its place: in the spare folder when
    // it is on the entry's mount, else beside the entry.
    struct Holder {
        const Fd* folder = nullptr;
        std::string name;
    };
    SysResult<Holder> holder_for(const Fd& dir);
    // The holder `reserve_removals` wrote down for the entry, else a new one written down now.
    SysResult<Holder> removal_holder(const Fd& dir, const std::string& name);
    SysResult<void> list_aside(const std::vector<StageJournal::Aside>& records, bool flush);
    // Removes everything in the spare folder but what the sweep kept there.
    static void empty_spare_but(const std::filesystem::path& spare, const JournalSweep& swept);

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
    struct RemovalKey {
        dev_t device;
        ino_t inode;
        std::string name;
        auto operator<=>(const RemovalKey&) const = default;
    };
    std::map<RemovalKey, std::string> removals_;  // holders written down for removals
    std::uint64_t counter_ = 0;
    std::uint64_t salt_ = 0;
    // Whether unnamed copies can be named in place, by the device and the mount of the folders tried.
    std::map<std::pair<dev_t, std::uint64_t>, bool> unnamed_;
    // Whether two names exchange in place, by the device and the mount of the folders tried (a
    // rename's flags are the file system's to take or refuse, once for all its folders).
    std::map<std::pair<dev_t, std::uint64_t>, bool> exchanges_;
    std::optional<bool> exchanges_in(const Fd& dir) const;
    void learned_exchange(const Fd& dir, bool works);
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
    // check's error comes back unchanged and the copy is dropped; a failed rename answers the
    // system's text. An edit in the few system calls between the check and the rename is lost:
    // callers that can tell the entry they checked use the overload below.
    tolvane::Status put_in_place(const std::function<tolvane::Status()>& last_check = {});
    // The same, but the step that replaces proves the entry is the one checked: it takes the entry
    // out of its place (an exchange with the copy, or a move aside and then the copy's rename into
    // the empty place) and runs `taken_out` where the entry then stands. An entry that fails it goes
    // back under its name (the spelling its folder listed it by, where that folds case; the caller's
    // where that one is taken), the copy is dropped, and the failure is answered unchanged; one that
    // passes is removed. Where nothing stands at the entry's name the copy is renamed there without
    // replacing what a user may have made meanwhile; when something did, `last_check` is run again
    // and its failure answered (else "File exists"). An entry that cannot be given back (the name
    // no longer holds the copy as it was written: the user saved there meanwhile) answers
    // "Couldn't put <name> back: <system text>" and stays listed in the journal, whose end puts it
    // back once nothing else stands at its name. Where the entry would be moved aside while its
    // folder lists it under another spelling only, `last_check` is run again: its failure is
    // answered unchanged, the entry left where it stands. Other failures answer the system's text.
    tolvane::Status put_in_place(const std::function<tolvane::Status()>& last_check, const EntryCheck& taken_out);
    // The same, where the step that replaces finds nothing at the entry's name: `nothing_there` is
    // asked first whether that is what the caller checked (a new entry), and its failure is
    // answered unchanged, the copy dropped (the entry it checked went since: writing the copy
    // there would undo a removal, or fill the place of a folder moved away).
    tolvane::Status put_in_place(const std::function<tolvane::Status()>& last_check, const EntryCheck& taken_out,
                                 const std::function<tolvane::Status()>& nothing_there);

    // The copy's status (not following a link) before it is put in place, which its entry keeps
    // there: for a writer that writes down which entries it made. None for a link made only when
    // it is put in place, or a copy that cannot be looked at.
    std::optional<struct stat> copy_status() const;

private:
    friend SysResult<StagedEntry> stage_file(WriteStage&, const Fd&, const std::string&, std::string_view, unsigned);
    friend SysResult<StagedEntry> stage_link(WriteStage&, const Fd&, const std::string&, std::string_view);
    enum class Way { spare, unnamed, beside };
    StagedEntry(WriteStage& stage, Fd dir, std::string name, Way way);
    void discard();
    friend SysResult<void> flush_staged(const std::vector<const StagedEntry*>& entries);
    friend SysResult<void> reserve_replacements(const std::vector<const StagedEntry*>& entries);

    const Fd& copy_folder() const;
    // Gives a copy made beside its entry only now (a link, an unnamed file) its name there.
    tolvane::Status name_copy();
    void forget_placed();
    tolvane::Status replace_checked(const std::function<tolvane::Status()>& last_check, const EntryCheck& taken_out,
                                    const std::function<tolvane::Status()>& nothing_there);
    tolvane::Status judge_exchanged(const EntryCheck& taken_out, const struct stat& copy);
    tolvane::Status place_where_nothing_stands(const std::function<tolvane::Status()>& last_check,
                                               const std::function<tolvane::Status()>& nothing_there);
    tolvane::Status replace_by_moving_aside(const std::function<tolvane::Status()>& last_check,
                                            const EntryCheck& taken_out, const struct stat& copy,
                                            const std::function<tolvane::Status()>& nothing_there);
    // The entry at `holder` in `folder` back under its name, without replacing anything; false when
    // it could not go (it stays listed).
    bool put_back(const Fd& folder, const std::string& holder);
    // The entry at `holder` in `folder`, which failed its check and could not go back (something
    // stands at its name), written down as an edit to put back once its name is free, whatever
    // became of the copy (a removal's record).
    void keep_for_putting_back(const Fd& folder, const std::string& holder);

    WriteStage* stage_ = nullptr;
    Fd dir_;            // the entry's folder (a copy of the caller's descriptor)
    std::string name_;  // the entry's name in it
    Way way_ = Way::beside;
    std::string copy_;  // the copy's name: in the spare folder, or beside the entry
    std::string link_target_;  // a link to be made beside the entry only when it is put in place
    std::string listed_;       // the listed name an unnamed copy or such a link takes there
    Fd file_;           // the copy, open for writing (files)
    bool placed_ = false;
    // Written down by `flush_staged`: the copy's name an exchange leaves the entry at, and the name
    // the entry is moved aside to where nothing exchanges.
    mutable std::string exchange_listed_;
    mutable std::string aside_;
    // The spelling the folder listed the entry by when it was moved aside (empty: `name_`), under
    // which it goes back: on a folder that folds case, `name_` reaches an entry of another spelling
    // (the user's rename, or a file saved over it under its own name, since the last check).
    std::string taken_spelling_;
};

// What `take_away` did.
struct TakenAway {
    enum class Outcome { removed, missing, folder, changed, failed };
    Outcome outcome = Outcome::failed;
    int error = 0;          // the system's error behind `failed`
    tolvane::Status check;  // the check's failure behind `changed`
};

// Removes the entry `name` of `dir` (a file or a link; a folder is left, `folder`) only while
// `taken_out` holds for it: the entry is moved aside to a name of the stage's (written down first,
// `reserve_removals`), looked at there, and removed (`removed`), or put back under its name (the
// spelling its folder listed it by, where that folds case; the caller's where that one is taken)
// when it fails the check (`changed`, with the check's failure; an entry that cannot go back, a new one
// standing at its name, stays listed in the journal). Where its folder lists it under another
// spelling only (renamed in letter case only on a folder that folds case), `last_check` (when
// given) is asked again, and an entry it fails is not moved: `changed`, with that failure. Nothing
// at the name: `missing`. A failed move or removal: `failed`, the entry where it was.
TakenAway take_away(WriteStage& stage, const Fd& dir, const std::string& name, const EntryCheck& taken_out,
                    const std::function<tolvane::Status()>& last_check = {});

// Whether `dir` lists the entry `name` reaches only under another spelling (one the folder takes
// for the same name): on a folder that folds case, renamed in letter case only (README.md to
// Readme.md) since the caller looked. A write or a removal by `name` would undo that rename, so a
// caller's `last_check` that judges by content fails where this holds, unless the other spelling
// is the caller's own to replace. Reads the listing only where `name` with its case swapped
// reaches an entry.
bool listed_under_another_spelling(const Fd& dir, const std::string& name);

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

// Writes down in the stages' journals, with one write and one flush per stage, where putting each
// copy of `entries` in place with a check (`put_in_place` with `taken_out`) may take its entry, so
// that a group's records cost one flush; a copy not written down so is written down (unflushed)
// when it is put in place.
SysResult<void> reserve_replacements(const std::vector<const StagedEntry*>& entries);

// One file's whole write: `stage_file`, its flush, `put_in_place`. The failure's text is the failed
// step's own.
tolvane::Status write_file_whole(WriteStage& stage, const Fd& dir, const std::string& name, std::string_view bytes,
                                 unsigned mode);

// Called with the folder and the name once a copy (or a link) has its name beside its entry, right
// before the rename puts it in place; the default does nothing. Tests stop a writer here, as a kill
// between the two steps would.
extern tolvane::Hook<void(const Fd& dir, const std::string& name)> named_beside;
// Called with the entry's folder and name once its last check passed, right before the step that
// replaces or removes it (on every road: an exchange, a move aside, a rename where nothing stood,
// a removal's move aside); the default does nothing. Tests edit the entry here, as an editor
// saving at that instant would.
extern tolvane::Hook<void(const Fd& dir, const std::string& name)> past_last_check;
// Called with where an entry taken out of its place stands (the copy's name after an exchange, the
// name it was moved aside to), before it is looked at there; the default does nothing. Tests stop
// a writer here, as a kill at that moment would.
extern tolvane::Hook<void(const Fd& dir, const std::string& name)> taken_out_of_place;

// The permission bits of a file that replaces a regular file of mode `replaced` (its st_mode): that
// file's own read and write bits (a private file stays private), with the executable bit git's
// tree asks for: `executable` sets the owner's x and the group's and others' where their r is set,
// and otherwise every x is cleared. Set-user-ID, set-group-ID and sticky bits are not kept: they
// never carry over to other content.
unsigned replacing_mode(unsigned replaced, bool executable);

}  // namespace platform
