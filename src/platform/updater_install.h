// The installed program folder that the updater's install (`platform::updater::install`, in
// updater.h) replaces, the test seams of its swap, and the start-up clean-up of what an install
// killed part-way left beside it.
//
// The folder is the setting TOLVANE_INSTALL_DIR when set and not empty (tests); else the folder
// whose `bin/tolvane` is this process's program file, as /proc/self/exe named it when
// `remember_install_dir` ran at start-up (a program outside a `bin` folder has none, and installing
// then fails with "there is no installed program folder to update").
//
// The install unpacks into a hidden sibling ".<name>.<uuid>.new", which it holds locked (flock)
// until it ends, and swaps it with the program folder in one step, so the folder's name always
// holds a whole build, the old or the new: after the swap the sibling holds the replaced build,
// which is then removed. A file system that cannot swap (no RENAME_EXCHANGE: exFAT or vfat through
// FUSE) keeps the folder: a record of the build's entries (".<name>.<uuid>.list") is written, each
// file and link is renamed over its place, bin/tolvane last, and what the build lacks is removed,
// so bin/tolvane is never missing; an install that stops part-way is finished from the record by
// the next install or start.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "lib/hook.h"
#include "lib/unpack_limits.h"

namespace platform::updater {

// Reads /proc/self/exe once; later calls change nothing.
void remember_install_dir();
std::optional<std::filesystem::path> install_dir();

// Swaps the places of two folders in one step (renameat2 with RENAME_EXCHANGE); answers the
// failure (EINVAL or ENOSYS where the file system cannot), or an empty code.
std::error_code exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// The swap of the unpacked build with the program folder, once the build is complete and on disk.
// Default: `exchange_folders`. Tests stop the process here, or answer a failure.
extern tolvane::Hook<std::error_code(const std::filesystem::path& unpacked, const std::filesystem::path& program_dir)>
    install_swap;

// Each rename of the in-place replacement where folders cannot be swapped (a file or link of the
// new build over its place in the program folder); answers the failure, or an empty code.
// Default: std::filesystem::rename. Tests inject failures here (the process runs as root in CI, so
// permissions cannot make one) and stop the process after a real rename.
extern tolvane::Hook<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
    install_rename;

// The most the build's archive may unpack; past it the install fails "the update archive could
// not be unpacked: too many entries (over <N>)" or "...: too large unpacked (over <N> bytes)" and
// nothing is changed. Default: the tool installer's limits (500,000 entries, 32 GiB). Tests set
// small ones.
extern tolvane::Hook<tolvane::archives::UnpackLimits()> install_unpack_limits;

// How long the unpacked build's program may take to answer `--version`, which the install asks it
// before anything is swapped; past it the program (its process group) is killed and the install
// fails "...: it did not answer --version within <N> s". Default: 20 s. Tests set a short one.
extern tolvane::Hook<std::chrono::milliseconds()> install_version_limit;

// Finishes an in-place replacement a kill interrupted ("[updater] finished the install that was
// interrupted in <dir>, from <unpacked>"; a failure is a warning: "[updater] could not finish the
// install that was interrupted in <dir>: <why>", and the record stays for the next try), then
// removes the hidden siblings ".<name>.<uuid>.new" and ".<name>.<uuid>.old" of the program folder
// that an interrupted install left (folders only, never through a link), except one another
// process's install still holds locked, and records whose unpacked folder is gone. Each removal is
// logged ("[updater] removed <path>, left by an interrupted install"); a failure is a warning
// ("[updater] could not remove <path>, left by an interrupted install: <why>"). Nothing when there
// is no program folder. Called once at start; `install` finishes an interrupted replacement first
// too.
void clear_install_leftovers();

}  // namespace platform::updater
