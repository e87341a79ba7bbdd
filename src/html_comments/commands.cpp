#include "html_comments/commands.h"

#include "lib/commands.h"

namespace html_comments {

void register_commands(tolvane::Commands&) {}

}  // namespace html_comments
