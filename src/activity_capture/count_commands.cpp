// The activity count commands.
#include "activity_capture/commands.h"
#include "lib/commands.h"

namespace activity_capture {

void register_count_commands(tolvane::Commands&) {}

}  // namespace activity_capture
