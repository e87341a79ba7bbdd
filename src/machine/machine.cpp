// Default: there is no machine state yet, so nothing can be kept in it.
#include "machine/machine.h"

namespace machine {

tolvane::Result<Install> update(const std::function<void(Install&)>&) {
    return tolvane::fail("the machine state is not built yet");
}

}  // namespace machine
