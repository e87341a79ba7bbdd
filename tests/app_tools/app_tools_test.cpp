// The app-tool relay: the `tool_result` line and the command's arguments.
#include "app_tools/app_tools.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "lib/commands.h"
#include "support/command_call.h"

namespace {

TEST(AppToolsResult, LineCarriesTheCallersWindowAndTheResultUnchanged) {
    EXPECT_EQ(json::compact(app_tools::result_command("r-1", "main", {{"ok", true}})),
              R"({"cmd":"tool_result","requestId":"r-1","result":{"ok":true},"window":"main"})");
    EXPECT_EQ(json::compact(app_tools::result_command("r-2", "w1", nullptr)),
              R"({"cmd":"tool_result","requestId":"r-2","result":null,"window":"w1"})");
}

TEST(AppToolsCommand, MissingOrWrongArgumentsFailBeforeAnythingIsSent) {
    tolvane::Commands commands;
    app_tools::register_commands(commands);
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"requestId", "r-1"}}, "command answer_tool_call missing required key result"},
        {{{"result", {{"ok", true}}}}, "command answer_tool_call missing required key requestId"},
    };
    for (const auto& c : cases) {
        const auto answer = testing_support::call_command(commands, "answer_tool_call", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
    const auto wrong = testing_support::call_command(commands, "answer_tool_call", {{"requestId", 5}, {"result", 1}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value.get<std::string>().rfind("invalid args `requestId` for command `answer_tool_call`", 0), 0u);
}

}  // namespace
