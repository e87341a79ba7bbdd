// The sidecar slot's hooks and their real bodies; the start hook's is with the readers it starts
// (sidecar_events/spawn.cpp).
#include "sidecar/sidecar.h"

#include "sidecar/preferences_notice.h"
#include "sidecar/process.h"
#include "tasks/tasks.h"

namespace sidecar {

tolvane::Hook<tolvane::Status(Sidecar&)> tell_preferences{tell_current_preferences};

tolvane::Hook<void()> stop_in_background{[] { tasks::spawn([] { stop(); }, "sidecar stop"); }};

}  // namespace sidecar
