// The dialogs' default until they are built, and the once-only launch record.
#include "dialog/dialog.h"

#include "logging/logging.h"

namespace dialog {

tolvane::Hook<std::optional<FileIdentity>()> executable_identity{[]() -> std::optional<FileIdentity> {
    logging::debug("tolvane_desktop_lib::dialog", "dialog: not built yet; the executable's identity is not read");
    return std::nullopt;
}};

bool LaunchExecutable::remember(FileIdentity identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (identity_) return false;
    identity_ = identity;
    return true;
}

std::optional<FileIdentity> LaunchExecutable::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

LaunchExecutable LAUNCH_EXECUTABLE;

}  // namespace dialog
