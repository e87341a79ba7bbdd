// The UI commands of page comments.
#pragma once

namespace tolvane {
class Commands;
}

namespace page_comments {

void register_commands(tolvane::Commands& commands);

}  // namespace page_comments
