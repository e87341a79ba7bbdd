// The per-session ref names.
#include "sessions/refs.h"

namespace sessions {

// Flattens the branch once for both names: "a/b" gives "refs/tolvane/checkpoints--a--b", then
// "refs/tolvane/last-save--a--b".
std::array<std::string, 2> session_ref_names(std::string_view branch) {
    std::string flat;
    // Each "/" grows the text by one character, so four slashes fit before the string must
    // reallocate.
    flat.reserve(branch.size() + 4);
    for (const char c : branch) {
        if (c == '/')
            flat += "--";
        else
            flat += c;
    }
    return {"refs/tolvane/checkpoints--" + flat, "refs/tolvane/last-save--" + flat};
}

}  // namespace sessions
