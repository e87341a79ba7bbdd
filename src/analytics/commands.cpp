// The six request commands only hand their command to the client and return, whatever the network
// does; `analytics_init` runs as a task and answers once the start has finished.
#include "analytics/commands.h"

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "analytics/recording_sync.h"
#include "commands/commands.h"

namespace analytics {

namespace {

using tolvane::CommandResult;
using tolvane::Invocation;

// Submitting cannot fail, so the answer is null whether the client handles the command now, queues
// it until the start, or discards it because analytics is off for the run.
CommandResult submitted(Command command) {
    submit(std::move(command));
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

// Each handler that submits reads its arguments before it builds the command, so nothing reaches
// the client until the last argument has been read.
void register_commands(tolvane::Commands& commands) {
    commands.add("analytics_init", [](Invocation& call) -> CommandResult {
        const auto key = call.required<std::string>("key");
        const auto host = call.required<std::string>("host");
        const auto version = call.required<std::string>("version");
        // The null answer comes back the same way when an empty key or the version "0.0.0-dev"
        // turns analytics off, so the UI cannot tell from it whether the client runs.
        start(key, host, version);
        return nlohmann::ordered_json(nullptr);
    });
    commands.add("analytics_capture", [](Invocation& call) -> CommandResult {
        auto event = call.required<std::string>("event");
        auto properties = call.required<nlohmann::json>("properties");
        // A `properties` value that is not an object passes through here unchanged; the client
        // counts it as {}.
        return submitted(command::Capture{std::move(event), std::move(properties)});
    });
    commands.add("analytics_identify", [](Invocation& call) -> CommandResult {
        auto distinct_id = call.required<std::string>("distinctId");
        auto set = call.required<nlohmann::json>("set");
        auto set_once = call.required<nlohmann::json>("setOnce");
        return submitted(command::Identify{std::move(distinct_id), std::move(set), std::move(set_once)});
    });
    commands.add("analytics_alias", [](Invocation& call) -> CommandResult {
        return submitted(command::Alias{call.required<std::string>("alias")});
    });
    commands.add("analytics_group", [](Invocation& call) -> CommandResult {
        auto group_type = call.required<std::string>("groupType");
        auto group_key = call.required<std::string>("groupKey");
        return submitted(command::Group{std::move(group_type), std::move(group_key)});
    });
    commands.add("analytics_set_person_props", [](Invocation& call) -> CommandResult {
        return submitted(command::SetPersonProps{call.required<nlohmann::json>("props")});
    });
    commands.add("analytics_reset",
                 [](Invocation&) -> CommandResult { return submitted(command::Reset{}); });
    commands.add("analytics_recording_state", [](Invocation&) -> CommandResult {
        // Takes the delivery lock inside `last_delivered` but not the analytics lock, and does not
        // re-evaluate the target: a gate that has just expired shows here only after the next
        // delivery. None becomes null.
        return nlohmann::ordered_json(recording_target_json(recording_sync::last_delivered()));
    });
}

}  // namespace analytics
