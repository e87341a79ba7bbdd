// The failure texts an operation may answer with, as the components' headers give them: a refusal
// that says what the user can do, never a library's or git's own words. Each known text says
// whether it promises that nothing was written into the user's folder.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "model/sequence.h"

namespace model_trials {

struct KnownText {
    std::string name;             // a short name for the summary, e.g. "no copy of"
    bool folder_untouched = false;  // the text says nothing was written into the folder
};

// The text without the command's origin tags ("[rs:sessions::save_session] ").
std::string without_origin(const std::string& text);

// What `text` (tags taken off) is among the failures `kind` may answer with; nothing when it is
// none of them. With `git_limited`, a git child the time limit ended ("git … timed out") is one.
std::optional<KnownText> known_failure(OpKind kind, const std::string& text, bool git_limited);

}  // namespace model_trials
