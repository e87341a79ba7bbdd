#include "filesystem/register.h"

namespace filesystem::detail {

void register_file_commands(tolvane::Commands&) {}

}  // namespace filesystem::detail
