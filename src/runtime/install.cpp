// The installer's entry: resolving a tool in the runtime manifest and taking its road.
#include "runtime/install.h"

namespace runtime {

tolvane::Status install_reporting_lines(const std::string& tool, std::function<void(const std::string&)>) {
    return tolvane::fail(tool + " cannot be installed here");
}

bool can_install_here(const std::string&) { return false; }

}  // namespace runtime
