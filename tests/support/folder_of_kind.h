// A user's folder on one of the kinds of file system whose ways decide how a file is replaced or
// removed in it, mounted for one case of a test and taken away with it: the temporary folder's own
// (its disk exchanges two names); memory (/dev/shm, where a copy can be made unnamed); the tests'
// passthrough that exchanges no names, and one that takes no rename that won't replace either, only
// a hard link (support/passthrough_folder.h); an exFAT disk, which takes neither and folds case
// (support/odd_folder.h); and the passthrough over exFAT, as a pooling FUSE over a USB stick.
//
// Thread-safety: one object per test; making one and its destructor start and wait for programs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_home.h"

namespace testing_support {

class CaseFoldingFolder;
class PassthroughFolder;

enum class FolderKind { temporary, memory, no_exchange, links_only, exfat, stacked };

class FolderOfKind {
public:
    // Empty `why`: made; else why this machine cannot make one (and `folder()` is empty).
    FolderOfKind(FolderKind kind, std::string& why);
    // The passthrough before the disk beneath it; the memory folder removed.
    ~FolderOfKind();
    FolderOfKind(const FolderOfKind&) = delete;
    FolderOfKind& operator=(const FolderOfKind&) = delete;

    // A folder that does not stand yet, on the mounted file system: the place for the user's folder.
    const std::filesystem::path& folder() const { return folder_; }

private:
    TempDir parent_;
    std::filesystem::path memory_;
    std::unique_ptr<PassthroughFolder> fuse_;
    std::unique_ptr<CaseFoldingFolder> exfat_;
    std::filesystem::path folder_;
};

}  // namespace testing_support
