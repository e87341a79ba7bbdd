// A folder that passes every operation on to a source folder through FUSE (the tests' own
// `tolvane_passthrough`, tests/tools/passthrough.cpp), with the ways of other file systems on
// demand: slow writes, no exchange renames, names looked up without regard to case. Mounted for one
// test (or one run of trials) and taken away with it.
//
// In every kind: inode numbers, modes, owners and times are the source's; O_TMPFILE answers
// EOPNOTSUPP (no FUSE file system of this libfuse can make an unnamed file); the kernel caches
// nothing past one operation, so what a test writes into `source()` directly shows in `root()` at
// once; an unlinked file that is still open stays readable through its descriptor and leaves no
// hidden name behind. With `fold_case`, `README.md` opens `Readme.md`, the listing keeps
// `Readme.md`, every spelling reads the same st_ino (unlike `CaseFoldingFolder`'s), and a rename to
// another spelling of a name (rename(2), not mv(1), which calls two names of one inode the same
// file and refuses) takes that spelling, also over another file.
//
// Should the test process end without taking the mount away (killed), the program finds its pipe
// to the test closed and unmounts itself (lazily), then ends. The program runs outside the test's
// process tree (it is nobody's child, even when the test process is a child subreaper).
//
// Making one needs root, /dev/fuse and the built program; `mount` answers why it could not.
// A mount takes 10 to 25 ms (on a busy machine), an unmount about as long.
//
// Thread-safety: one object per test; `mount` and the destructor start and wait for programs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class PassthroughFolder {
public:
    struct Options {
        // Each write (each part of up to 1 MiB the kernel hands over) and each fsync of a file or
        // a folder waits this long before it is passed on, reads not: a slow USB stick or network
        // disk. Parallel writers wait side by side.
        unsigned write_delay_ms = 0;
        // renameat2(RENAME_EXCHANGE) answers EINVAL, as on exFAT, vfat and many FUSE mounts.
        bool no_exchange = false;
        // renameat2(RENAME_NOREPLACE) answers EINVAL, as on some FUSE and network file systems.
        bool no_noreplace = false;
        // O_TMPFILE answers EOPNOTSUPP: so it does in every kind; this only says it.
        bool no_tmpfile = false;
        // Names looked up without regard to case (Unicode simple case folding), kept as written.
        bool fold_case = false;
        // Not empty: each read of a file waits while a file of this name stands at the source's
        // top, and makes "<name>.waiting" there as it starts waiting, so a test can change a file
        // between a reader's measuring it and its read.
        std::string read_gate = {};
    };

    // A new empty source folder and a mount point beside it under `parent` (which must exist),
    // mounted with `options`. Null with `why` set when it could not be made.
    static std::unique_ptr<PassthroughFolder> mount(const std::filesystem::path& parent, const Options& options,
                                                    std::string& why);
    // The same over an existing `source` folder (another test mount's, say), which stays as it is
    // when the view is taken away.
    static std::unique_ptr<PassthroughFolder> mount_over(const std::filesystem::path& source,
                                                         const std::filesystem::path& parent, const Options& options,
                                                         std::string& why);
    // Unmounts (lazily when something still holds the mount) and removes the mount point, and the
    // source folder with everything in it when `mount` made it.
    ~PassthroughFolder();
    PassthroughFolder(const PassthroughFolder&) = delete;
    PassthroughFolder& operator=(const PassthroughFolder&) = delete;

    // The mounted view.
    const std::filesystem::path& root() const { return root_; }
    // The folder behind it, on the temporary folder's own file system.
    const std::filesystem::path& source() const { return source_; }

private:
    PassthroughFolder() = default;
    std::filesystem::path source_;
    std::filesystem::path root_;
    bool made_source_ = false;
    int until_closed_ = -1;  // the test's end of the program's pipe
};

// Why this machine cannot make a `PassthroughFolder`, or empty when it can (root, /dev/fuse and
// the built program are there). Tests that need one skip with this text.
std::string passthrough_unavailable();

}  // namespace testing_support
