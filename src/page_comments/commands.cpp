#include "page_comments/commands.h"

#include "lib/commands.h"

namespace page_comments {

void register_commands(tolvane::Commands&) {}

}  // namespace page_comments
