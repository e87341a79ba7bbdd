// Sign-in's default until the sign-in component is built.
#include "auth/auth.h"

#include "logging/logging.h"

namespace auth {

tolvane::Hook<void()> prepare{[] {
    logging::debug("tolvane_desktop_lib::auth", "sign-in: not built yet; no earlier session is moved");
}};

}  // namespace auth
