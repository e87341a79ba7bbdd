// Whether a name taken from outside (an account id, a tool id from a downloaded manifest) may be
// joined to a folder as one plain folder name, so that it can never reach outside that folder.
//
// Thread-safety: pure.
#pragma once

#include <string_view>

namespace tolvane {

// Read as a relative path, the name has exactly one component and it is an ordinary name. Parts
// are split at '/', empty parts and "." parts are dropped except a "." at the very start, and a
// leading '/' is a root component: "user_01" and "user_01/" pass; "", ".", "..", "/user_01",
// "./user_01" and "a/b" fail.
bool is_plain_folder_name(std::string_view name);

}  // namespace tolvane
