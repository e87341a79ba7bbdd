// The journal of a write stage (`write_beside.h`): every name a stage makes in a folder it writes
// into is written down before it is made, so that what a killed writer left under such a name is
// removed before anything reads the folder again, and is never taken for one of the user's files.
//
// A stage names a copy beside its entry where it cannot write it away from the folder: a copy that
// waits there through its group's writes and flush (a folder without unnamed files: exFAT, vfat,
// most FUSE and network mounts), an unnamed copy for the instant between its link and its rename, a
// link between its making and its rename, and the one probe of whether unnamed files can be named.
// The journal is a file of the application's own, beside the stage's spare folder ("<spare>.journal"
// in the private repository), of lines:
//   "root\t<folder>\n": the work tree the stage writes into (spelled as the system names the open
//     folder), written as the journal is opened for its first record of a stage that knows it, so
//     that a sweep not told it (the start-up's) can judge by it (`journal_work_tree`).
//   "name\t<seconds>\t<nanoseconds>\t<folder>\t<name>\n": a name about to be made in the folder
//     (an absolute path, its bytes % escaped), with the time it was listed. Written and flushed
//     before the name is made; several names go in one write and one flush, so a group of copies
//     costs one flush, not one each.
//   "made\t<name>\t<device>\t<inode>\t<size>\t<mtime seconds>\t<mtime nanoseconds>\n": what the
//     name is once made and filled. Not flushed: a name without it is judged by the stricter rule.
//   "aside\t<seconds>\t<nanoseconds>\t<holder folder>\t<holder>\t<entry folder>\t<entry>\t<copy>\n":
//     the entry (a user's file or link, any name) is about to be taken out of its place to the
//     holder, a name of the stage's own in its spare folder or beside the entry, where it is
//     compared with what the writer checked before it is removed or put back. <copy> is the
//     identity of the copy that takes the entry's place ("<device>\t<inode>\t<size>\t<mtime
//     seconds>\t<mtime nanoseconds>"), or "-" for a removal. Written before the step that takes the
//     entry out, flushed when the writer asks (a group's records in one flush).
// A line cut short (a power cut during a write that was never flushed) is passed over, and so is a
// line naming anything but a stage's name (".tolvane-" and 16 lower-case hexadecimal digits): a
// journal something else wrote or edited never leads a sweep to a user's file. A sweep given the
// work tree its stage writes into judges only names in folders at or beneath it, each folder
// entered from that root without following a link (a folder the user replaced by a link since, or
// a line naming a folder elsewhere, is not judged: a folder replaced by a link holds nothing of
// the work tree's, and a folder outside it is left to a sweep for its own work tree, the journal
// kept for it).
//
// A name the user moved with its folder (renamed, or moved elsewhere in the work tree, while the
// app was down) is judged where it now stands: where a sweep given the work tree finds a listed
// name's folder beneath it holding no such name (or gone), it looks for that exact name (a stage's
// names are unique) in the work tree, entered from its root without following a link and passing
// over .git, in one walk for all such names (none while every name stands where listed; as deep as the
// descriptors reach, its cost in memory that of the deepest path, not of every level's), and judges
// it in each place found (a user's copy of the folder holds it too) by the rules below as if its
// line named that folder; an aside entry beside its holder goes with each, and another aside
// entry's folder follows the rename a found name of that folder shows (not one whose names went to
// different folders). So the user's file goes back under its own name in the folder where it now lives, as
// its folder's rename would have taken it. A name not found is judged as listed (gone), and the
// sweep's own lines keep naming the folder as listed.
//
// A sweep removes a listed name the folder still holds only while it is still the stage's:
//  - identified: of the same type with the same device, inode and size; or of the same size and
//    modification time (to the nanosecond) and no older than its listing, under another device or
//    inode (a FUSE file system numbers a name afresh once it forgot it, a new mount has a new
//    device);
//  - never identified (its writer was killed between making and recording it): a regular file or a
//    link (a link beside its entry can be looked at only once it is made) whose change and
//    modification times are no older than the listing, less two seconds (FAT and exFAT keep times
//    to the second or two).
// Anything else standing at a listed name is not the stage's: it stays, and so does nothing of the
// journal for it. A name that cannot be looked at or removed keeps the whole journal, to be swept
// again; a journal whose every name is settled is removed.
//
// A holder of an "aside" record is judged by that record alone, and only where its entry's folder
// lies beneath the work tree swept for (and the holder there too, or in the stage's spare folder,
// "<journal> less .journal"): whatever a killed writer took out of its place goes back, never away.
//  - nothing at the holder: settled (the entry never left, or went back, or was removed whole);
//  - the copy itself at the holder (identified: its device, inode, size and time): the entry never
//    left its place; the copy is removed;
//  - anything else at the holder is the entry: put back under its name when nothing stands there
//    (asked of the file system itself, as a FUSE folder's cache may still show a spelling looked up
//    in the last second, and of the folder's listing where an earlier line of the holder gave the
//    entry another spelling of its name, as a FUSE folder stacked on another answers from the lower
//    mount's cache, reached then through that spelling, `rename_to_spelling`; without replacing
//    what a user made there meanwhile, where the file system can tell) or the
//    copy stands there (identified as above, or by its size and time under another device or inode)
//    and no program holds that copy open for writing (`held_open_for_writing`: its next lines
//    would go into no folder): traded with the copy in one step where the file system exchanges
//    names, and the copy then removed, but anything else found at the holder after that step (a
//    file the user saved at the name since the sweep looked) traded back, the entry aside again;
//    where it does not, the copy looked at once more and the entry renamed over it (a folder,
//    which cannot be, into the name the copy's removal empties, without replacing); else it stays
//    where it is, standing, and so does the journal. For a replacement, nothing at
//    the name puts the entry back only while the copy still stands at a name of the stage's (its
//    spare folder's, or beside the entry; identified as above, or at the name its "made" line
//    gives it by its size and a time within two seconds of its own, as a FUSE folder over exFAT
//    hands it back once it forgot the file, but never so at another name, which may hold the entry
//    or another copy as long and as new): a copy at none took the entry's place, and the place is
//    empty because someone removed it since (an agent while the app was down), which stands (never
//    so for a folder at the holder: one the user made where the write put a new file, taken by
//    its exchange, as a write takes away no folder; it goes back once its name is free). A
//    sweep that finds something else at the name writes that down ("taken\t<holder folder>\t
//    <holder>\n"): a later sweep that finds the name empty leaves the entry standing too, as the
//    emptiness is that thing's removal (the agent's edit made while the app was down, then a
//    Save's merge that deleted it). An entry its writer found changed and could not put back
//    (something stood at its name) is written down as an edit ("held\t<holder folder>\t
//    <holder>\n"): it goes back once the name is free, whatever stood there meanwhile. An entry left
//    aside so (but a held edit) whose exact bytes a commit holds at its path, where the sweeper can
//    tell (`KeptInACommit`), is removed instead: it would stand under a hidden name for good; never
//    one a program holds open for writing (`held_open_for_writing`), whose next lines would go into
//    a file no folder lists.
//
// Thread-safety: a journal belongs to one stage, used from one thread at a time. The stage holds an
// exclusive lock (flock) on the journal file from its first listing to its end: a sweep leaves a
// locked journal alone (its writer is alive, in this process or another) and answers its names as
// standing; a killed writer's lock goes with its process. Every call blocks on the file system.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/hook.h"
#include "platform/dirfd.h"

namespace platform {

// What a sweep did.
struct JournalSweep {
    std::size_t removed = 0;                      // names of a stage the folders held, now removed
    std::size_t put_back = 0;                     // entries taken aside, now under their names again
    std::vector<std::filesystem::path> theirs;    // listed names holding something that is not the stage's: left
    std::vector<std::filesystem::path> standing;  // listed names still there: a live writer's, or not settled
    std::vector<std::filesystem::path> elsewhere; // listed in folders outside the work tree swept for: not
                                                  // judged, the journal kept for a sweep of their own
    std::string error;                            // the journal could not be read (it stays): why
};

// The journal of the stage whose spare folder is `spare`.
std::filesystem::path journal_of(const std::filesystem::path& spare);

class StageJournal {
public:
    // Nothing is made or written until the first listing. `root`: the work tree the stage writes
    // into, to which the journal's own end confines its sweep (empty: not confined).
    explicit StageJournal(std::filesystem::path file, std::filesystem::path root = {});
    // Judges every name the journal lists, as a sweep does, then removes the file (kept when a name
    // could not be settled).
    ~StageJournal();
    StageJournal(const StageJournal&) = delete;
    StageJournal& operator=(const StageJournal&) = delete;

    // Lists each name in its folder (an open descriptor), with one write and one flush; the first
    // listing makes the journal and flushes its folder too. Nothing may be made under a name before
    // this returned without an error.
    SysResult<void> list(const std::vector<std::pair<int, std::string>>& names);
    // Records what a listed name is now that it is made and filled (`st`, not following a link).
    // Best effort: a record that cannot be written only leaves the name to the stricter rule.
    void made(const std::string& name, const struct stat& st);
    // Lists that the entry `entry` of the folder `entry_dir` is about to be taken out of its place
    // to `holder` in `holder_dir` (a name of a stage's form), and the copy that takes its place
    // (its status, not following a link; none for a removal). With `flush` the record is on the
    // disk when this returns; without, it outlives a killed process but not a power cut.
    struct Aside {
        int holder_dir = -1;
        std::string holder;
        int entry_dir = -1;
        std::string entry;
        std::optional<struct stat> copy;
        // Instead of a new record: the entry at `holder`, listed before, found changed by its
        // writer (an edit) and not put back; it goes back once its name is free ("held").
        bool held_edit = false;
    };
    SysResult<void> aside(const std::vector<Aside>& records, bool flush);
    // Notes that a listed name is gone by the stage's own hand (renamed into place, or removed), so
    // the journal's end need not look at it again, and so is an entry taken aside to it (put back,
    // or removed). Kept in memory only.
    void settled(const std::string& name);
    // Judges every name the journal lists, as a sweep does, and removes the file (kept when a name
    // could not be settled); the journal is closed then. A journal this one never opened is swept
    // as `sweep_stage_journal` does (one an earlier sweep kept). What the sweep did.
    JournalSweep finish();

    // For tests: ends as a killed writer ends, the lock released and the file as it is.
    void leave_as_killed();

private:
    // Opens and locks the file at the first record, creating it, and makes its name last.
    SysResult<void> open_for_records();
    // Appends whole lines; a write that failed may have left part of one, so the next begins with a
    // line break of its own.
    SysResult<void> append(std::string lines);

    std::filesystem::path file_;
    std::filesystem::path root_;
    Fd fd_;
    bool torn_ = false;
    std::set<std::string> settled_;
};


// Whether a commit holds exactly what an entry taken aside holds at its holder: asked with the
// holder's folder (open) and name (a file or a link, not to be followed) and the entry's path
// beneath the work tree swept for. Asked only where the sweep would otherwise leave the entry
// aside for good (something else took its name, or the name emptied by a removal that stands):
// true removes the holder, as nothing of it is lost then, and settles its record.
using KeptInACommit =
    std::function<bool(int holder_folder, const std::string& holder, const std::filesystem::path& entry)>;

// The work tree the journal `file` names (its last "root" line), or empty: the journal is missing,
// cannot be read, or names none (one written before journals named it). Read without the lock: a
// live writer's journal names its work tree as well.
std::filesystem::path journal_work_tree(const std::filesystem::path& file);

// Sweeps the journal `file` by the rules above: nothing to do when it is missing. `root`: the work
// tree its stage writes into, beneath which alone names are judged; empty where it is not known
// (then only the names' form confines the sweep). `kept` (with a root): see `KeptInACommit`.
JournalSweep sweep_stage_journal(const std::filesystem::path& file, const std::filesystem::path& root = {},
                                 const KeptInACommit& kept = {});

// Called by a sweep with the entry's folder (open) and name once it judged the copy of a
// replacement to stand there, right before the step that puts the entry back over it. Tests put
// another file at the name here, as a user could; the default does nothing.
extern tolvane::Hook<void(int entry_dir, const std::string& entry)> sweep_judged_copy;

}  // namespace platform
