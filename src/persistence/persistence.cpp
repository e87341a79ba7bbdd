// Window persistence's default until it is built.
#include "persistence/persistence.h"

#include "logging/logging.h"

namespace persistence {

tolvane::Hook<void()> save_windows{[] {
    logging::debug("tolvane_desktop_lib::persistence", "persistence: not built yet; the window list is not saved");
}};

}  // namespace persistence
