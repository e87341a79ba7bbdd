// The quick-start report: when the UI's quick start opened an existing folder or created a new
// workspace, product analytics hears which way it went, and a person property keeps, once per
// person, when the first workspace was opened. Nothing is logged or stored here.
//
// Thread-safety: every function may be called from any thread; `report_open` only hands an event
// to the analytics client, which never waits on the network.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {
class Commands;
}

namespace quickstart {

// How a workspace came about in the quick start: an existing folder "opened", or a workspace
// "created" with or without the guide and the template.
struct QuickstartOpen {
    enum class Kind { Opened, Created };
    Kind kind = Kind::Opened;
    bool with_guide = false;     // "created" only
    bool with_template = false;  // "created" only

    bool operator==(const QuickstartOpen&) const = default;
};

// Reads the UI's record. An object is tagged by `kind` ("opened", or "created" with the booleans
// `withGuide` and `withTemplate`, both required), the tag anywhere, other keys ignored; an array
// holds the kind and then those fields in that order. A missing or unknown kind (kinds are lower
// case), a missing field, a value of the wrong type or a wrong array length is refused.
tolvane::Result<QuickstartOpen> open_from_json(const nlohmann::json& value);
// The same from JSON text through the strict reader, which also refuses a key given twice.
tolvane::Result<QuickstartOpen> parse_open(std::string_view text);

// Submits "quickstart_workspace_opened" or "quickstart_workspace_created" (with `with_guide` and
// `with_template`), whose `$set_once` holds first_workspace_opened_desktop_at: the current time,
// RFC 3339 in UTC with milliseconds ("2025-01-02T03:04:05.678Z").
void report_open(const QuickstartOpen& open);

// The clock `report_open` reads (tests set a fixed one).
extern tolvane::Hook<std::chrono::system_clock::time_point()> now;

// Registers `report_quickstart_open` (synchronous; argument `open`; answers null).
void register_commands(tolvane::Commands& commands);

}  // namespace quickstart
