// The UI commands of html preview.
#pragma once

namespace tolvane {
class Commands;
}

namespace html_preview {

void register_commands(tolvane::Commands& commands);

}  // namespace html_preview
