// The names git gives a session beyond its branch: the two per-session refs that older builds
// wrote beside the branch (the branch with "/" written as "--"). Nothing writes them any more;
// removing a session (a discard, a Save that closes it, retiring it when a workspace is left)
// deletes them so none outlives its session.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace sessions {

// {"refs/tolvane/checkpoints--<b>", "refs/tolvane/last-save--<b>"}, where <b> is `branch` (without
// "refs/heads/") with every "/" written as "--".
std::array<std::string, 2> session_ref_names(std::string_view branch);

}  // namespace sessions
