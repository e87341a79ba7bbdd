/*
 * Holds commands in arrival order up to a fixed capacity and gives them back regrouped, so that
 * identity and flags are in place before the waiting events are replayed.
 */
#include "analytics/pending.h"

#include <string>

#include "logging/logging.h"

namespace analytics {
namespace {

constexpr std::string_view PENDING_TARGET = "tolvane_desktop_lib::analytics";

// Group, alias and reset are not counted here, so they keep their place among the captures.
bool sets_identity(const Command& command) {
    return std::holds_alternative<command::Identify>(command) ||
           std::holds_alternative<command::SetFeatureFlags>(command);
}

}  // namespace

void PendingQueue::push(Command command) {
    if (commands.size() >= CAPACITY) {
        // `drain` does not reset `dropped`, so the warning appears once in the life of a queue.
        if (dropped == 0)
            logging::warn(PENDING_TARGET, "[analytics] " + std::to_string(CAPACITY) +
                                              " commands queued before init; dropping the oldest (" +
                                              std::string(variant_name(commands.front())) +
                                              ") \xE2\x80\x94 further drops are not logged");
        commands.pop_front();
        dropped += 1;
    }
    commands.push_back(std::move(command));
}

std::vector<Command> PendingQueue::drain() {
    std::vector<Command> ordered;
    ordered.reserve(commands.size());
    for (auto& command : commands)
        if (sets_identity(command)) ordered.push_back(std::move(command));
    // Testing moved-from commands is sound: a moved-from variant keeps its alternative, so those
    // taken by the first pass are still recognised and skipped.
    for (auto& command : commands)
        if (!sets_identity(command)) ordered.push_back(std::move(command));
    commands.clear();
    return ordered;
}

}  // namespace analytics
