// The rule for a window taking a folder in place.
#include "workspace_restore/accept.h"

namespace workspace_restore {

tolvane::Status accept_working_dir(const std::optional<std::string>& known, const std::string& requested, bool exists,
                                   bool is_directory) {
    if (is_directory) return {};
    if (exists) return tolvane::fail(std::string("That isn't a folder"));
    if (known && *known == requested) return {};
    return tolvane::fail(std::string("That workspace has moved or been deleted"));
}

}  // namespace workspace_restore
