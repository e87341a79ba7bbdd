// The sidecar slot's hooks and their real bodies.
#include "sidecar/sidecar.h"

#include "sidecar/preferences_notice.h"
#include "sidecar/process.h"
#include "tasks/tasks.h"

namespace sidecar {

tolvane::Hook<tolvane::Result<SidecarHandle>()> spawn_sidecar{start_sidecar_process};

tolvane::Hook<tolvane::Status(Sidecar&)> tell_preferences{tell_current_preferences};

tolvane::Hook<void()> stop_in_background{[] { tasks::spawn([] { stop(); }, "sidecar stop"); }};

}  // namespace sidecar
