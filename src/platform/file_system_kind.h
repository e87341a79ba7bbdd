// What a folder's file system keeps of a file's metadata, as far as a snapshot of the folder must
// know. FAT (vfat, msdos) and exFAT have no place for permission bits in their format, nor NTFS as
// the kernel's old driver reads it, nor the block-device file systems run through FUSE (exfat-fuse,
// ntfs-3g, as a USB stick is mounted, "fuseblk"): their files all read as the mount's options say
// (through exfat-fuse, 0777 whatever chmod asked). FAT keeps a file's modification time to two
// seconds and exFAT through FUSE to the second, so a file changed just after it was looked at can
// read as it did. A FUSE file system with no block device of its own (sshfs, a passthrough or
// pooling FUSE, perhaps over such a disk) keeps whatever its program answers: it is taken to keep
// times no finer than FAT, and to keep modes only when its files show it (see `file_system_kind`).
// The answer comes from the mount's type and from reading the folder, never from a probe file or a
// changed mode: a probe would be a file of ours made in the user's folder at every look, which the
// folder's watchers report and a kill leaves behind, and which a read-only folder cannot take.
//
// Thread-safety: stateless; safe on any thread. Blocks on the file system: two system calls, and
// on a FUSE folder without a block device the listing of the folder and of up to 16 folders
// directly in it, and the status of up to 256 of their entries.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace platform {

struct FileSystemKind {
    bool keeps_permission_bits = true;
    // How far behind its true change a file's modification time may read; zero where times are
    // kept finer than a second.
    std::chrono::seconds time_step{0};
    // Whether the kernel itself sets a file's change time at each change of it, so that no one can
    // give it back an earlier one. FAT and exFAT keep none (exFAT through FUSE reads it as the
    // modification time, which utimensat sets), nor does the old NTFS driver keep it as it
    // changes, and a FUSE file system's is whatever its program answers (sshfs answers the
    // modification time).
    bool keeps_change_times = true;
};

// The kind of the file system holding `folder`. Every file system other than those above keeps
// permission bits and fine times, and so does a folder that cannot be looked at (its files are
// then taken as they read, as before). On a FUSE folder without a block device, the regular files
// of `folder` and of the folders directly in it (links not followed; at most 64 of them) tell
// whether modes are kept: every one reading the same bits, the owner's execute bit among them, is
// what a file system that keeps none answers (0777 through exfat-fuse, 0755 under a mask), and so
// is taken as one; so is a folder none of whose files could be read. The first guess costs a new
// file its executable bit until a look that finds files of other modes; the other would record
// every file as executable for good.
FileSystemKind file_system_kind(const std::filesystem::path& folder);
// The same, but none when the folder could not be looked at (it would not open, with no
// descriptor left say, or the kernel would not tell): for a caller that may only lean on what the
// file system keeps once it knows which it is.
std::optional<FileSystemKind> known_file_system_kind(const std::filesystem::path& folder);

}  // namespace platform
