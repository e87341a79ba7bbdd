// What a folder's file system keeps of a file's metadata, as far as a snapshot of the folder must
// know. FAT (vfat, msdos) and exFAT have no place for permission bits in their format, nor NTFS as
// the kernel's old driver reads it, nor the block-device file systems run through FUSE (exfat-fuse,
// ntfs-3g, as a USB stick is mounted, "fuseblk"): their files all read as the mount's options say
// (through exfat-fuse, 0777 whatever chmod asked). FAT keeps a file's modification time to two
// seconds and exFAT through FUSE to the second, so a file changed just after it was looked at can
// read as it did. The answer comes from the mount's type, not from a probe file: a probe would be a
// file of ours made in the user's folder at every look, which the folder's watchers report and a
// kill leaves behind, and which a read-only folder cannot take.
//
// Thread-safety: stateless; safe on any thread. Blocks on the file system (two system calls).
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
// then taken as they read, as before).
FileSystemKind file_system_kind(const std::filesystem::path& folder);
// The same, but none when the folder could not be looked at (it would not open, with no
// descriptor left say, or the kernel would not tell): for a caller that may only lean on what the
// file system keeps once it knows which it is.
std::optional<FileSystemKind> known_file_system_kind(const std::filesystem::path& folder);

}  // namespace platform
