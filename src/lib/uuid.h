// Random (version 4) UUIDs in their hyphenated lower-case form of 36 characters.
// Safe on any thread.
#pragma once

#include <string>

namespace tolvane {

std::string uuid_v4();

}  // namespace tolvane
