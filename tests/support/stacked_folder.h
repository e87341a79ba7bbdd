// A folder of one FUSE file system stacked on another, as a pooling or passthrough FUSE over a
// USB stick, or sshfs, is mounted: the tests' passthrough (support/passthrough_folder.h, no
// options) over the root of an exFAT image through exfat-fuse (support/odd_folder.h
// `CaseFoldingFolder`). The view has no block device of its own (an anonymous device number, as
// every FUSE mount but "fuseblk" has) and keeps what the exFAT below keeps: names looked up without
// regard to case, every file reading as mode 0777 whatever chmod asked, times to the second, change
// times that follow the modification time; no unnamed files, no exchange renames, and no hard
// links.
//
// Making one needs what both need (root, /dev/fuse, losetup, mkfs.exfat, mount.exfat-fuse and the
// built passthrough); `mount` answers why it could not.
//
// Thread-safety: one object per test; `mount` and the destructor start and wait for programs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class CaseFoldingFolder;
class PassthroughFolder;

class StackedFolder {
public:
    // A fresh exFAT file system of `megabytes` (an image under `parent`) with the passthrough's
    // view of it mounted on a new folder under `parent`. Null with `why` set when this machine
    // cannot make one.
    static std::unique_ptr<StackedFolder> mount(const std::filesystem::path& parent, std::string& why,
                                                unsigned megabytes = 256);
    // Takes the view away, then the exFAT file system below it.
    ~StackedFolder();
    StackedFolder(const StackedFolder&) = delete;
    StackedFolder& operator=(const StackedFolder&) = delete;

    // The view's root: the folder a test puts the user's folder in.
    const std::filesystem::path& root() const;
    // The exFAT file system's root below it.
    const std::filesystem::path& below() const;

private:
    StackedFolder() = default;
    std::unique_ptr<CaseFoldingFolder> exfat_;
    std::unique_ptr<PassthroughFolder> view_;
};

// Why this machine cannot make a `StackedFolder`, or empty when it can.
std::string stacked_unavailable();

}  // namespace testing_support
