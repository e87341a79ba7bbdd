// What an install holds while it replaces a folder: the open folder with an exclusive lock on it
// (flock), kept until the object goes, so a clean-up of what killed installs left (in this process
// or another) leaves alone what a live install works in; and the one-step exchange of two names.
//
// Thread-safety: a HeldFolder belongs to one thread at a time; the functions keep no state.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

#include "ground/result.h"

namespace platform {

class HeldFolder {
public:
    HeldFolder() = default;
    explicit HeldFolder(int fd) : fd_(fd) {}
    HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Opens the folder `path` (never through a link) and locks it without waiting. The error is the
// system's errno: EWOULDBLOCK when another holder has it (another descriptor, in this process too).
tolvane::Result<HeldFolder, int> hold_folder(const std::filesystem::path& path);

// Makes the folder `path` and holds it, checking that the folder held is the one made (a clean-up
// that removed it in between fails the call rather than leaving the holder a folder nobody sees).
// The error is the system's errno.
tolvane::Result<HeldFolder, int> make_held_folder(const std::filesystem::path& path, unsigned mode = 0777);

// Swaps what the two names stand for in one step (renameat2 with RENAME_EXCHANGE): both must exist.
// Answers the failure, or an empty code.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a failure of `exchange_paths` means the file system cannot exchange at all (EINVAL,
// ENOSYS, EOPNOTSUPP: exFAT, vfat and others through FUSE), so the caller falls back to renames.
bool cannot_exchange(const std::error_code& failure);

}  // namespace platform
