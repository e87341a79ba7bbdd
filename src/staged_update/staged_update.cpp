// Staged updates' defaults until app updates are built.
#include "staged_update/staged_update.h"

#include "logging/logging.h"

namespace staged_update {
namespace {
constexpr std::string_view TARGET = "tolvane_desktop_lib::staged_update";
}

tolvane::Hook<void()> clear_leftovers{[] {
    logging::debug(TARGET, "[update] not built yet; no staged build to clear");
}};

tolvane::Hook<void()> apply_on_exit{[] {
    logging::debug(TARGET, "[update] not built yet; no staged build to install at quit");
}};

}  // namespace staged_update
