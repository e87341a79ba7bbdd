// The registration of every component's commands: the one place that names them all, so the
// dispatcher's table and mechanism (commands/commands.h) need no component.
//
// Thread-safety: called once, before the loop runs (start-up and the test harnesses).
#pragma once

namespace tolvane {

class Commands;

// Every component's registrations, in one list.
void register_all(Commands& commands);

}  // namespace tolvane
