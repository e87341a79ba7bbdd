#include "sealed_html/commands.h"

#include "lib/commands.h"

namespace sealed_html {

void register_commands(tolvane::Commands&) {}

}  // namespace sealed_html
