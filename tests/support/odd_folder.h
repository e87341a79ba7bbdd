// Folders on other kinds of file system than the temporary folder's, mounted for one test (or one
// trial run) and taken away with it.
//
// `CaseFoldingFolder` is an exFAT image on a loop device mounted through FUSE (exfat-fuse), as a
// USB stick or an SD card is: names are kept as written but looked up without regard to case
// (`README.md` opens `Readme.md`), unnamed files cannot be made (O_TMPFILE answers EOPNOTSUPP), no
// rename exchanges two entries, every file reads as mode 0777 whatever chmod asked, and FUSE gives
// each spelling of a name an inode number of its own (so two names of one file need not share an
// inode number). Making one needs root, /dev/fuse, losetup, mkfs.exfat and mount.exfat-fuse
// (scripts/install-deps.sh installs the packages); `mount` answers why it could not.
//
// The FUSE daemon is started while the process is no child subreaper (support/not_reaping.h), so
// it is nobody's child. `PassthroughFolder` (support/passthrough_folder.h) is a case-insensitive
// folder too, whose spellings of a name share one inode number.
//
// Thread-safety: one object per test; the calls run outside programs and block.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class CaseFoldingFolder {
public:
    // A fresh empty file system of `megabytes` (a sparse image under `parent`), mounted on a new
    // folder under `parent`. Null with `why` set when this machine cannot make one.
    static std::unique_ptr<CaseFoldingFolder> mount(const std::filesystem::path& parent, std::string& why,
                                                    unsigned megabytes = 256);
    // Unmounts (lazily when something still holds it open), frees the loop device and removes the
    // image.
    ~CaseFoldingFolder();
    CaseFoldingFolder(const CaseFoldingFolder&) = delete;
    CaseFoldingFolder& operator=(const CaseFoldingFolder&) = delete;

    // The mounted file system's root.
    const std::filesystem::path& root() const { return root_; }

private:
    CaseFoldingFolder() = default;
    std::filesystem::path image_;
    std::filesystem::path root_;
    std::string loop_device_;
};

// Why this machine cannot make a `CaseFoldingFolder`, or empty when it can (root, /dev/fuse and the
// programs are there). Tests that need one skip with this text; nothing else is checked.
std::string case_folding_unavailable();

}  // namespace testing_support
