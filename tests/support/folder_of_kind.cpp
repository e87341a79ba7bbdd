// A user's folder on a kind of file system, for one case of a test.
#include "support/folder_of_kind.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "support/odd_folder.h"
#include "support/passthrough_folder.h"

namespace testing_support {

namespace fs = std::filesystem;

// Every way out that sets `why` leaves `folder_` empty, so a caller can go by either. The folder
// itself is never created here, only its path worked out.
FolderOfKind::FolderOfKind(FolderKind kind, std::string& why) {
    switch (kind) {
        case FolderKind::temporary: folder_ = parent_.path() / "folder"; break;
        case FolderKind::memory: {
            if (!fs::is_directory("/dev/shm")) {
                why = "no /dev/shm";
                return;
            }
            static std::atomic<unsigned> made{0};
            // The process id and a counter shared by all objects keep the names apart: the first
            // one made by process 4211 ends in "4211-0", its next in "4211-1".
            memory_ = fs::path("/dev/shm") /
                      ("tolvane-folder-of-kind-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
            folder_ = memory_ / "folder";
            break;
        }
        case FolderKind::no_exchange:
        case FolderKind::links_only: {
            if (why = passthrough_unavailable(); !why.empty()) return;
            PassthroughFolder::Options options{.no_exchange = true};
            // Both kinds refuse the exchange; only `links_only` refuses the rename without
            // replacing too.
            options.no_noreplace = kind == FolderKind::links_only;
            fuse_ = PassthroughFolder::mount(parent_.path(), options, why);
            if (fuse_) folder_ = fuse_->root() / "folder";
            break;
        }
        case FolderKind::exfat:
        case FolderKind::stacked:
            exfat_ = CaseFoldingFolder::mount(parent_.path(), why);
            if (!exfat_) return;
            folder_ = exfat_->root() / "folder";
            if (kind == FolderKind::exfat) break;
            if (why = passthrough_unavailable(); !why.empty()) {
                // The path already points into the exFAT mount and must not outlive the failure.
                folder_.clear();
                return;
            }
            fuse_ = PassthroughFolder::mount(exfat_->root(), {}, why);
            folder_ = fuse_ ? fuse_->root() / "folder" : fs::path();
            break;
    }
}

FolderOfKind::~FolderOfKind() {
    // Members would go in reverse order of declaration, the exFAT mount first, while a stacked
    // passthrough still lies over it; hence the explicit order.
    fuse_.reset();
    exfat_.reset();
    std::error_code ec;
    if (!memory_.empty()) fs::remove_all(memory_, ec);
}

}  // namespace testing_support
