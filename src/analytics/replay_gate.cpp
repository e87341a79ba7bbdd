// Default: no gate opens until the replay gate is built.
#include "analytics/replay_gate.h"

#include "logging/logging.h"

namespace analytics {
namespace {
constexpr std::string_view REPLAY_GATE_TARGET = "tolvane_desktop_lib::analytics";
}

ReplayGates ReplayGates::load() {
    logging::debug(REPLAY_GATE_TARGET, "[analytics] replay gates are not built: every gate stays closed");
    return ReplayGates{};
}

ReplayGate ReplayGates::sign_in(const std::string&, std::chrono::system_clock::time_point) {
    logging::debug(REPLAY_GATE_TARGET, "[analytics] replay gates are not built: sign-in not recorded");
    return ReplayGate{};
}

void ReplayGates::count_message(const std::string&) {
    logging::debug(REPLAY_GATE_TARGET, "[analytics] replay gates are not built: own message not counted");
}

ReplayGate ReplayGates::gate(const std::string&) const { return ReplayGate{}; }

}  // namespace analytics
