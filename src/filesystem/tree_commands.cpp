#include "filesystem/register.h"

namespace filesystem::detail {

void register_tree_commands(tolvane::Commands&) {}

}  // namespace filesystem::detail
