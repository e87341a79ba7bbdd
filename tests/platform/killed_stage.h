// The folders a journal of a killed writer is written for in a test: a work tree and the stage's
// spare folder beside it, both empty, and the journal's path beside the spare folder: in a fresh
// temporary folder, or in `under` (another kind of folder, a FUSE mount's) when given.
#pragma once

#include <filesystem>
#include <string>

#include "platform/stage_journal.h"
#include "support/temp_home.h"

namespace testing_support {

struct KilledStage {
    explicit KilledStage(const std::string& spare_name = "save-staging", const std::filesystem::path& under = {})
        : root((under.empty() ? dir.path() : under) / "root"),
          spare((under.empty() ? dir.path() : under) / spare_name),
          journal(platform::journal_of(spare)) {
        // A mount's folder is used again by the next case: it starts empty.
        if (!under.empty()) {
            std::filesystem::remove_all(root);
            std::filesystem::remove_all(spare);
            std::filesystem::remove(journal);
        }
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(spare);
    }
    TempDir dir;
    const std::filesystem::path root;
    const std::filesystem::path spare;
    const std::filesystem::path journal;
};

}  // namespace testing_support
