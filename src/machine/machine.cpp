// Default: there is no machine state yet, so nothing can be kept in it.
#include "machine/machine.h"

#include "logging/logging.h"

namespace machine {

tolvane::Result<Install> update(const std::function<void(Install&)>&) {
    return tolvane::fail("the machine state is not built yet");
}

tolvane::Hook<void()> prepare{[] {
    logging::debug("tolvane_desktop_lib::machine", "machine: not built yet; no machine folders are prepared");
}};

}  // namespace machine
