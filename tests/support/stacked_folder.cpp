// The tests' passthrough mounted over an exFAT image, for a test.
#include "support/stacked_folder.h"

#include <sys/mount.h>

#include <chrono>
#include <thread>

#include "support/mount_table.h"
#include "support/odd_folder.h"
#include "support/passthrough_folder.h"

namespace testing_support {

std::string stacked_unavailable() {
    std::string why = case_folding_unavailable();
    return why.empty() ? passthrough_unavailable() : why;
}

std::unique_ptr<StackedFolder> StackedFolder::mount(const std::filesystem::path& parent, std::string& why,
                                                    unsigned megabytes) {
    why = stacked_unavailable();
    if (!why.empty()) return nullptr;
    std::unique_ptr<StackedFolder> folder(new StackedFolder());
    folder->exfat_ = CaseFoldingFolder::mount(parent, why, megabytes);
    if (!folder->exfat_) return nullptr;
    folder->view_ = PassthroughFolder::mount_over(folder->exfat_->root(), parent, {}, why);
    if (!folder->view_) return nullptr;
    return folder;
}

StackedFolder::~StackedFolder() {
    view_.reset();
    // The passthrough's program ends a moment after its view is gone, and holds the exFAT root open
    // until then: unmounted at once, the exFAT would only go lazily.
    if (exfat_) {
        const std::filesystem::path& below = exfat_->root();
        for (int i = 0; i < 100 && is_mount_point(below); ++i) {
            if (::umount2(below.c_str(), 0) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    exfat_.reset();
}

const std::filesystem::path& StackedFolder::root() const { return view_->root(); }
const std::filesystem::path& StackedFolder::below() const { return exfat_->root(); }

}  // namespace testing_support
