// The UI commands of templates.
#pragma once

namespace tolvane {
class Commands;
}

namespace templates {

void register_commands(tolvane::Commands& commands);

}  // namespace templates
