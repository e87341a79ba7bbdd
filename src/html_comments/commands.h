// The UI commands of html comments.
#pragma once

namespace tolvane {
class Commands;
}

namespace html_comments {

void register_commands(tolvane::Commands& commands);

}  // namespace html_comments
