#include "filesystem/register.h"

namespace filesystem::detail {

void register_scan_commands(tolvane::Commands&) {}

}  // namespace filesystem::detail
