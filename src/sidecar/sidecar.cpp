// The sidecar's defaults until the sidecar process is built.
#include "sidecar/sidecar.h"

#include "logging/logging.h"
#include "sidecar/preferences_notice.h"

namespace sidecar {

tolvane::Hook<tolvane::Result<SidecarHandle>()> spawn_sidecar{[]() -> tolvane::Result<SidecarHandle> {
    return tolvane::fail("Failed to start Node.js sidecar: the sidecar process is not built yet");
}};

tolvane::Hook<tolvane::Status(Sidecar&)> tell_preferences{tell_current_preferences};

tolvane::Hook<void()> stop_in_background{[] {
    logging::debug("tolvane_desktop_lib::sidecar", "sidecar: not built yet; there is no sidecar to stop");
}};

}  // namespace sidecar
