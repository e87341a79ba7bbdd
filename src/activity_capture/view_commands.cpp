// The activity view commands.
#include "activity_capture/commands.h"
#include "lib/commands.h"

namespace activity_capture {

void register_view_commands(tolvane::Commands&) {}

}  // namespace activity_capture
