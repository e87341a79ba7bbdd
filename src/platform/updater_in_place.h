// The update install where the program folder's file system cannot exchange two folders in one
// step (exFAT or vfat through FUSE): the program folder stays, and each file and link of the
// unpacked build is renamed over its place in it, one file rename at a time (atomic there too),
// bin/tolvane last; then what the build does not have is removed. Nothing is moved before a record
// of the build's entries is on disk beside the unpacked folder, so a kill at any moment leaves a
// program folder whose bin/tolvane runs (the old one until the last rename, then the new one) and a
// record from which the next start finishes the install. Used by updater_install.cpp only.
//
// Thread-safety: the caller holds the program folder (its lock) and the unpacked folder.
#pragma once

#include <filesystem>
#include <string>

#include "ground/result.h"

namespace platform::updater::in_place {

// The record of the install that unpacked into `unpacked` (".<name>.<uuid>.new"):
// ".<name>.<uuid>.list" beside it.
std::filesystem::path record_for(const std::filesystem::path& unpacked);

// How far a replacement got when it failed.
struct Stopped {
    bool changed = false;  // the program folder already holds part of the new build
    std::string why;       // "<the entry>: <the system's text>", or the record's failure
};

// Writes the record, then moves the build into the program folder and removes the record and the
// unpacked folder. On failure, before anything was moved the record is removed and the caller
// abandons the unpacked folder; after, both stay for the next start.
tolvane::Result<void, Stopped> replace(const std::filesystem::path& program_dir, const std::filesystem::path& unpacked);

// Goes on with a replacement a kill or a failure interrupted, from its record: what is left of the
// unpacked build is moved in (bin/tolvane last), what the build does not have removed, then the
// record and the unpacked folder. Running it again after another interruption ends the same way.
// Error: "<the entry>: <the system's text>", or "the record <path> could not be read: <why>".
tolvane::Status finish(const std::filesystem::path& program_dir, const std::filesystem::path& unpacked);

}  // namespace platform::updater::in_place
