// Workspace windows.
#include "lib/windows.h"

namespace tolvane {}  // namespace tolvane
