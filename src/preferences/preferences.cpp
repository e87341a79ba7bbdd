// The preferences' default until they are built.
#include "preferences/preferences.h"

#include "logging/logging.h"

namespace preferences {

tolvane::Hook<void()> on_account_changed{[] {
    logging::debug("tolvane_desktop_lib::preferences",
                   "preferences: not built yet; the account's preferences are not loaded");
}};

}  // namespace preferences
