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
//   "name\t<seconds>\t<nanoseconds>\t<folder>\t<name>\n": a name about to be made in the folder
//     (an absolute path, its bytes % escaped), with the time it was listed. Written and flushed
//     before the name is made; several names go in one write and one flush, so a group of copies
//     costs one flush, not one each.
//   "made\t<name>\t<device>\t<inode>\t<size>\t<mtime seconds>\t<mtime nanoseconds>\n": what the
//     name is once made and filled. Not flushed: a name without it is judged by the stricter rule.
// A line cut short (a power cut during a write that was never flushed) is passed over, and so is a
// line naming anything but a stage's name (".tolvane-" and 16 lower-case hexadecimal digits): a
// journal something else wrote or edited never leads a sweep to a user's file. A sweep given the
// work tree its stage writes into judges only names in folders at or beneath it, each folder
// entered from that root without following a link (a folder the user replaced by a link since, or
// a line naming a folder elsewhere, is not judged: a folder replaced by a link holds nothing of
// the work tree's, and a folder outside it is left to a sweep for its own work tree, the journal
// kept for it).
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
// Thread-safety: a journal belongs to one stage, used from one thread at a time. The stage holds an
// exclusive lock (flock) on the journal file from its first listing to its end: a sweep leaves a
// locked journal alone (its writer is alive, in this process or another) and answers its names as
// standing; a killed writer's lock goes with its process. Every call blocks on the file system.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <set>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/dirfd.h"

namespace platform {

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
    // Notes that a listed name is gone by the stage's own hand (renamed into place, or removed), so
    // the journal's end need not look at it again. Kept in memory only.
    void settled(const std::string& name);

    // For tests: ends as a killed writer ends, the lock released and the file as it is.
    void leave_as_killed();

private:
    // Appends whole lines; a write that failed may have left part of one, so the next begins with a
    // line break of its own.
    SysResult<void> append(std::string lines);

    std::filesystem::path file_;
    std::filesystem::path root_;
    Fd fd_;
    bool torn_ = false;
    std::set<std::string> settled_;
};

// What a sweep did.
struct JournalSweep {
    std::size_t removed = 0;                      // names of a stage the folders held, now removed
    std::vector<std::filesystem::path> theirs;    // listed names holding something that is not the stage's: left
    std::vector<std::filesystem::path> standing;  // listed names still there: a live writer's, or not settled
    std::vector<std::filesystem::path> elsewhere; // listed in folders outside the work tree swept for: not
                                                  // judged, the journal kept for a sweep of their own
    std::string error;                            // the journal could not be read (it stays): why
};

// Sweeps the journal `file` by the rules above: nothing to do when it is missing. `root`: the work
// tree its stage writes into, beneath which alone names are judged; empty where it is not known
// (then only the names' form confines the sweep).
JournalSweep sweep_stage_journal(const std::filesystem::path& file, const std::filesystem::path& root = {});

}  // namespace platform
