// The switch that turns state saving off once a newer build's record has been met.
#include "project_records/state_version.h"

#include <atomic>
#include <string>

#include "accounts/accounts.h"
#include "logging/logging.h"

namespace project_records {
namespace {

std::atomic<bool> state_file_newer_than_supported{false};

}  // namespace

void mark_state_unsupported(const std::filesystem::path& path, std::uint64_t version) {
    logging::warn("tolvane_desktop_lib::persistence",
                  accounts::log_path(path) + ": schema version " + std::to_string(version) +
                      " is newer than supported " + std::to_string(WORKSPACE_FILE_VERSION) +
                      "; saves disabled this session to preserve the file.");
    state_file_newer_than_supported.store(true);
}

bool state_saving_off() { return state_file_newer_than_supported.load(); }

}  // namespace project_records
