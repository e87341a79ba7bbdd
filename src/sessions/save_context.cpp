// The Save's context for Save recording, and the report of a fork point unread at birth.
#include "sessions/save_context.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "analytics/analytics.h"
#include "auth/claims.h"
#include "fs_telemetry/fs_telemetry.h"
#include "lib/session.h"
#include "logging/logging.h"

namespace sessions {
namespace {

std::string agent_label_of_conversation(const tolvane::Conversation& conversation) {
    return activity_capture::agent_label(conversation.setup.provider, conversation.setup.model);
}

// A linear scan by id. It serves both passes of the context builder, so an id that comes up twice,
// in the open list or among the records, is added once.
bool context_lists_conversation(const std::vector<activity_capture::SavedConversation>& listed, const std::string& id) {
    return std::any_of(listed.begin(), listed.end(), [&](const auto& saved) { return saved.id == id; });
}

}  // namespace

activity_capture::SaveContext activity_capture_save_context(const tolvane::Session& session,
                                                            const auth::TokenFacts& facts,
                                                            std::string_view app_version) {
    const tolvane::Conversations& held = session.conversations;
    activity_capture::SaveContext context;
    context.session_id = session.id;
    context.session = session.name;
    // With open ids a, b, a, where a and b share one label, `agents` gets that label once and
    // `conversations` gets a, then b.
    for (const std::string& id : held.open) {
        const tolvane::Conversation* conversation = held.find(id);
        if (!conversation) continue;
        std::string label = agent_label_of_conversation(*conversation);
        // The label is compared and copied here before the next step moves it into the
        // conversation entry; swapping the two could leave an emptied label in `agents`.
        if (std::find(context.agents.begin(), context.agents.end(), label) == context.agents.end())
            context.agents.push_back(label);
        if (!context_lists_conversation(context.conversations, id)) context.conversations.push_back({id, std::move(label)});
    }
    // Conversations without an open tab add no agent label: `agents` speaks for the open tabs
    // alone.
    for (const tolvane::Conversation& conversation : held.conversations) {
        // The second test catches records that repeat an id this pass has already added; the first
        // such record supplies the label.
        if (held.is_open(conversation.id) || context_lists_conversation(context.conversations, conversation.id)) continue;
        context.conversations.push_back({conversation.id, agent_label_of_conversation(conversation)});
    }
    context.author_id = facts.user_id.value_or("");
    context.author_name = facts.name().value_or("");
    context.app_version = std::string(app_version);
    return context;
}

void report_birth_anchor_failure(std::string_view branch, std::string_view reason) {
    logging::warn("tolvane_desktop_lib::sessions", "Couldn't record session '" + logging::outside_value(branch) +
                                                       "'s fork point at birth: " + logging::outside_value(reason));
    // The event carries the error's class alone; the branch and the full reason go into the log
    // line.
    nlohmann::json properties = {{"errno_class", std::string(fs_telemetry::classify_errno(reason))}};
    analytics::submit(analytics::command::Capture{"session_birth_anchor_failed", std::move(properties)});
}

}  // namespace sessions
