// The user's folder of a run of trials on a case-insensitive folder: a `CaseFoldingFolder`
// (an exFAT image on a loop device through FUSE: names looked up without regard to case, no
// unnamed files, no exchange renames), or with `stacked` a `StackedFolder` (the tests' passthrough
// over such an image: the same, seen through a FUSE mount with no block device of its own), that
// stays mounted for the driver's whole run, and a keeper that takes it away should the driver end
// without doing so itself.
//
// The keeper is a shell of its own session, outside the driver's process tree, reading a pipe whose
// other end only the driver holds (close-on-exec, so no app or git inherits it). When the driver
// takes the mount away it writes "done" and the keeper ends; when the pipe closes without it (the
// driver killed, or ended by its runner's timeout), the keeper unmounts whatever is mounted below
// the mount's folder (lazily when something still holds it), detaches every loop device whose
// image lies there and removes the folder.
//
// The FUSE daemon and the keeper are started while the driver is no child subreaper, so neither
// becomes a child the trials wait for as one the killed app left running.
//
// Thread-safety: one thread; made and destroyed while no app runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class CaseFoldingFolder;
class StackedFolder;

class CaselessMount {
public:
    // A fresh exFAT file system of `megabytes` mounted in a new folder `parent` (which must not
    // exist yet), with `stacked` the passthrough's view of it beside. Null with `why` set when this
    // machine cannot make one.
    static std::unique_ptr<CaselessMount> make(const std::filesystem::path& parent, unsigned megabytes,
                                               std::string& why, bool stacked = false);
    // Unmounts, frees the loop device and removes `parent`; tells the keeper it is done only when
    // nothing below `parent` is mounted any more (else the keeper does it lazily).
    ~CaselessMount();
    CaselessMount(const CaselessMount&) = delete;
    CaselessMount& operator=(const CaselessMount&) = delete;

    // The mounted file system's root (with `stacked`, the view's).
    const std::filesystem::path& root() const;

private:
    CaselessMount() = default;
    std::filesystem::path parent_;
    std::unique_ptr<CaseFoldingFolder> folder_;
    std::unique_ptr<StackedFolder> stacked_;
    int keeper_ = -1;  // the driver's end of the keeper's pipe
};

}  // namespace testing_support
