#include "html_preview/commands.h"

#include "lib/commands.h"

namespace html_preview {

void register_commands(tolvane::Commands&) {}

}  // namespace html_preview
