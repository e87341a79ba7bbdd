// The agent label of the records a Save hands to Save recording.
#include "activity_capture/save_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {
namespace save_context_test {

// A missing provider reads as claude and a missing model as default, each independently: {nullopt,
// "opus"} gives "claude (opus)" and {"codex", nullopt} gives "codex (default)". A provider given
// alone does not pull in a model name.
TEST(AgentLabel, FollowsTheTable) {
    struct Row {
        std::optional<std::string> provider;
        std::optional<std::string> model;
        std::string label;
    };
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt, "claude (default)"},
        {"codex", std::nullopt, "codex (default)"},
        {std::nullopt, "opus", "claude (opus)"},
        {"openai", "gpt-5", "openai (gpt-5)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(activity_capture::agent_label(row.provider, row.model), row.label);
    }
}

}  // namespace save_context_test
}  // namespace
