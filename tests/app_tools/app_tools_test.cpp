// The app-tool relay: the `tool_result` line, the command's arguments, and the warning about a call
// that reaches no window.
#include "app_tools/app_tools.h"

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "json/json.h"
#include "support/command_call.h"
#include "support/forged_value.h"
#include "support/log_capture.h"

namespace {

// Covers the relay in both directions: results going back as a `tool_result` line, and calls
// coming in that find no window. The first test compares the built JSON as compact text, which
// also pins the order of its keys. The command tests register answer_tool_call on a registry of
// their own and look at refused arguments, while the last test feeds lines straight to on_call and
// reads the log.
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
    // Each case leaves out one of the two required keys, so the error must name the absent one.
    const std::vector<Case> cases = {
        {{{"requestId", "r-1"}}, "command answer_tool_call missing required key result"},
        {{{"result", {{"ok", true}}}}, "command answer_tool_call missing required key requestId"},
    };
    for (const auto& c : cases) {
        const auto answer = testing_support::call_command(commands, "answer_tool_call", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
    // Both keys are present here, so the number given as requestId is what gets refused.
    const auto wrong = testing_support::call_command(commands, "answer_tool_call", {{"requestId", 5}, {"result", 1}});
    EXPECT_FALSE(wrong.ok);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the rest of the message is left open.
    EXPECT_EQ(wrong.value.get<std::string>().rfind("invalid args `requestId` for command `answer_tool_call`", 0), 0u);
}

// The tool's name and the window's label are the sidecar's words: the warning shows them as safe
// values, so neither can start a line of its own.
TEST(AppToolsCall, AnUndeliveredCallShowsTheSidecarsNamesAsSafeValues) {
    using testing_support::FORGED;
    const struct {
        const char* name;
        nlohmann::json line;
        // The window label is the part of id before "__": "w9__x" is reported as window w9.
        std::string message;
    } cases[] = {
        {"a tool name, no window", {{"toolName", FORGED}},
         "[app-tools] undelivered tool=" + logging::outside_value(FORGED) + ": the call names no window"},
        {"a tool name, a window that is gone", {{"toolName", FORGED}, {"id", "w9__x"}},
         "[app-tools] undelivered tool=" + logging::outside_value(FORGED) + ": window w9 is gone"},
        {"a window label", {{"toolName", "open_file"}, {"id", FORGED + "__x"}},
         "[app-tools] undelivered tool=open_file: window " + logging::outside_value(FORGED) + " is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture logs;
        app_tools::on_call(c.line, json::compact(c.line));
        // Comparing the whole list demands exactly one message, and stopping on failure keeps the
        // [0] below in range.
        ASSERT_EQ(logs.messages(), std::vector<std::string>{c.message});
        EXPECT_TRUE(testing_support::shows_forged_safely(logs.messages()[0]));
    }
}

}  // namespace
