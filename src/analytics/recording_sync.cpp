// Default: no replay gate opens, so there is never a target and nothing is emitted.
#include "analytics/recording_sync.h"

#include "logging/logging.h"

namespace analytics {
namespace {
constexpr std::string_view RECORDING_SYNC_TARGET = "tolvane_desktop_lib::analytics";
}

std::optional<RecordingTarget> recording::recording_state(const Inputs&) { return std::nullopt; }

void recording_sync::enable_emits() {
    logging::debug(RECORDING_SYNC_TARGET, "[analytics] session recording is not built: nothing will be emitted");
}

void recording_sync::sync() {
    logging::debug(RECORDING_SYNC_TARGET, "[analytics] session recording is not built: nothing to sync");
}

void recording_sync::sync_at(std::chrono::system_clock::time_point) {
    logging::debug(RECORDING_SYNC_TARGET, "[analytics] session recording is not built: no re-check scheduled");
}

void recording_sync::deliver(const std::optional<RecordingTarget>&) {
    logging::debug(RECORDING_SYNC_TARGET, "[analytics] session recording is not built: nothing delivered");
}

bool recording_sync::retry_pending() { return false; }

}  // namespace analytics
