// The description rewrite of an open activity that the file-overlap rules folded work into or out
// of. Such an activity's description no longer covers its Saves, and the model's answer for it was
// set aside by the assignment, so it is asked about once more, with a prompt, a schema and a reader
// of its own, before the entry and its activity files are written. The rewrite changes only the
// joined activity's title, description and key files, and never one a person wrote; the writer of
// the activity files sets their provenance keys.
//
// Thread-safety: the `description` functions are pure. `repair_folded` blocks on the call function
// (one call at a time, each awaited) and belongs on the requests step's pool task; it logs under
// the requests step's target and never fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "activity_capture/assign.h"
#include "activity_capture/call.h"

namespace activity_capture::requests::context {
struct Context;
}  // namespace activity_capture::requests::context

namespace activity_capture::requests::prompt {
struct RequestsInput;
}  // namespace activity_capture::requests::prompt

namespace activity_capture::requests::description {

// A rewrite reply as read: nothing trimmed, limited or de-duplicated yet.
struct DescriptionAnswer {
    std::optional<std::string> title;        // the answer's `title` when it is a string
    std::optional<std::string> description;  // the answer's `description` when it is a string
    // The string elements of `files`, unescaped as the prompt's paths are read back; empty when
    // `files` is missing or not an array.
    std::vector<std::string> files;
    bool operator==(const DescriptionAnswer&) const = default;
};

// The rewrite prompt for `activity`: the fixed instructions (the key-files-only ask when its title
// and description are both a person's), the context block of `context` listing `titles` as the
// session's other activities (left out when there is nothing to show), and the activity's block
// under the key "A1", its pending requests and files extended by `requests` (this Save's requests
// that joined it, in order).
std::string build_description_prompt(const assign::OpenActivity& activity, const context::Context& context,
                                     const std::vector<std::string>& titles,
                                     const std::vector<assign::Request>& requests);

// The answer schema: an object with the string `title` and `description` and the string array
// `files`, all required, nothing else allowed; the same value every time.
nlohmann::json description_schema();

// Reads a reply's answer. A value that is not an object, or a key of another type, reads as absent
// (for `files`, as empty). Never fails.
DescriptionAnswer parse_description(const nlohmann::json& answer);

}  // namespace activity_capture::requests::description

namespace activity_capture::requests_step {

// Rewrites, one after the other in `assignment.joined` order, every joined open activity marked
// `reassigned` whose title, description and key files are not all frozen: one call each through
// `call`, to `target` with its entry id replaced by "<entry id>:<activity id>" (so the reply is
// never taken for the entry's own), with the rewrite prompt over `input`'s context and the
// description schema. An answer with a title, a description or a file replaces the joined
// activity's description (none when the answer has none), its title (only when it gives one) and
// its key files (as read, also when empty), each unless the open activity's flag freezes it, and
// logs at info "[activity-capture] rewrote activity <id> after a fold of entry <entry id>". A failed
// call logs at warn "[activity-capture] the description rewrite for activity <id> failed: <error>;
// its description stays", an answer with nothing usable "[activity-capture] the description
// rewrite for activity <id> answered neither a title, a description nor a pick; all stay"; both
// leave the joined activity as it was. Nothing here stops the entry.
void repair_folded(const call::Target& target, const std::vector<assign::OpenActivity>& open,
                   assign::Assignment& assignment, const requests::prompt::RequestsInput& input,
                   const call::CallFn& call);

// The titles the rewrite of `activity_id` shows as the session's other activities in the folder:
// those of the joined activities that are new or have another id, in order, then those of the open
// activities with another id that no joined activity names.
std::vector<std::string> other_titles(const std::string& activity_id, const std::vector<assign::OpenActivity>& open,
                                      const assign::Assignment& assignment);

}  // namespace activity_capture::requests_step
