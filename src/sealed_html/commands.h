// The UI commands of sealed html.
#pragma once

namespace tolvane {
class Commands;
}

namespace sealed_html {

void register_commands(tolvane::Commands& commands);

}  // namespace sealed_html
