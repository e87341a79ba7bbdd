// The usage reporter's default until usage reporting is built.
#include "message_meter/message_meter.h"

#include "logging/logging.h"

namespace message_meter {

tolvane::Hook<void()> start{[] {
    logging::debug("tolvane_desktop_lib::message_meter", "message meter: not built yet; no reporter started");
}};

}  // namespace message_meter
