// The folders a journal of a killed writer is written for in a test: a work tree and the stage's
// spare folder beside it, both empty, and the journal's path beside the spare folder.
#pragma once

#include <filesystem>
#include <string>

#include "platform/stage_journal.h"
#include "support/temp_home.h"

namespace testing_support {

struct KilledStage {
    explicit KilledStage(const std::string& spare_name = "save-staging")
        : root(dir.path() / "root"), spare(dir.path() / spare_name), journal(platform::journal_of(spare)) {
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(spare);
    }
    TempDir dir;
    const std::filesystem::path root;
    const std::filesystem::path spare;
    const std::filesystem::path journal;
};

}  // namespace testing_support
