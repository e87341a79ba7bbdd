#include "filesystem/register.h"

namespace filesystem::detail {

void register_search_commands(tolvane::Commands&) {}

}  // namespace filesystem::detail
