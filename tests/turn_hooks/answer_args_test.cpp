// The `answer` command's one argument and the answer line it becomes: both forms of the record,
// the values that are refused, and the exact line the sidecar receives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/json.h"
#include "turn_hooks/answer.h"

namespace {
namespace answer_args_test {

using nlohmann::json;
using turn_hooks::Answer;
using turn_hooks::answer_command;
using turn_hooks::read_answer;

// Both inputs hold the same six values, so one set of checks serves both forms. The loop prints
// the input on failure, which shows which form broke.
TEST(AnswerArgument, ObjectAndArrayFormsReadTheSameRecord) {
    // The extra key somethingElse checks that an unknown key is ignored rather than refused.
    const json object = {{"conversationId", "c"}, {"requestId", "ask-1"}, {"decision", "answered"},
                         {"answers", {{"Pick one", "A"}}}, {"alwaysAllow", true}, {"provider", "codex"},
                         {"somethingElse", 3}};
    // The array form has no keys, so position alone decides the field: conversation, request,
    // decision, answers, alwaysAllow, provider.
    const json array = {"c", "ask-1", "answered", {{"Pick one", "A"}}, true, "codex"};
    for (const json& given : {object, array}) {
        auto read = read_answer(given);
        ASSERT_TRUE(read) << given << ": " << read.error();
        EXPECT_EQ(read->conversation_id, "c");
        EXPECT_EQ(read->request_id, "ask-1");
        EXPECT_EQ(read->decision, "answered");
        EXPECT_EQ(read->answers, std::optional<json>(json{{"Pick one", "A"}}));
        EXPECT_TRUE(read->always_allow);
        EXPECT_EQ(read->provider, std::optional<std::string>("codex"));
    }
}

TEST(AnswerArgument, AbsentAndNullOptionalsMeanNoneAndFalse) {
    // Only the first three fields are required. An array may stop after the decision, and a null
    // in the answers or provider position counts the same as leaving it out.
    const json forms[] = {
        {{"conversationId", "c"}, {"requestId", "r"}, {"decision", "deny"}},
        {{"conversationId", "c"}, {"requestId", "r"}, {"decision", "deny"}, {"answers", nullptr}, {"provider", nullptr}},
        {"c", "r", "deny"},
        {"c", "r", "deny", nullptr, false, nullptr},
    };
    // The expected line has its keys in alphabetical order, because nlohmann's default object is a
    // sorted map. It carries no alwaysAllow, though the record has that field.
    for (const json& given : forms) {
        auto read = read_answer(given);
        ASSERT_TRUE(read) << given << ": " << read.error();
        EXPECT_FALSE(read->answers) << given;
        EXPECT_FALSE(read->always_allow) << given;
        EXPECT_FALSE(read->provider) << given;
        // The line still names both, as null, and names the conversation the ask belongs to.
        EXPECT_EQ(::json::compact(answer_command(*read)),
                  R"({"answers":null,"cmd":"answer","conversationId":"c","decision":"deny","provider":null,"requestId":"r"})");
    }
}

TEST(AnswerArgument, RefusedValuesNameWhatWasWrong) {
    const json base = {{"conversationId", "c"}, {"requestId", "r"}, {"decision", "allow"}};
    // Sets or replaces one key in a copy of base, so each case differs from a valid record in one
    // place and no case affects the next.
    auto with = [&](const char* key, json value) {
        json changed = base;
        changed[key] = std::move(value);
        return changed;
    };
    auto without = [&](const char* key) {
        json changed = base;
        changed.erase(key);
        return changed;
    };
    // Null is refused for alwaysAllow although answers and provider accept it: the five-element
    // array fails on its last null, not on its length. Lengths 2 and 7 fall outside the accepted 3
    // to 6, yet both messages name 6.
    const std::pair<json, std::string> cases[] = {
        {with("alwaysAllow", nullptr), "invalid type: null, expected a boolean"},
        {with("alwaysAllow", "yes"), "invalid type: string \"yes\", expected a boolean"},
        {without("requestId"), "missing field `requestId`"},
        {without("conversationId"), "missing field `conversationId`"},
        {with("decision", 1), "invalid type: integer `1`, expected a string"},
        {with("provider", json::array()), "invalid type: sequence, expected a string"},
        {json{"c", "r"}, "invalid length 2, expected struct Answer with 6 elements"},
        {json{"c", "r", "allow", nullptr, false, nullptr, 7}, "invalid length 7, expected struct Answer with 6 elements"},
        {json{"c", "r", "allow", nullptr, nullptr}, "invalid type: null, expected a boolean"},
        {json("allow"), "invalid type: string \"allow\", expected struct Answer"},
    };
    // The whole message is compared, so a change of wording or quoting fails here too.
    for (const auto& [given, message] : cases) {
        auto read = read_answer(given);
        ASSERT_FALSE(read) << given;
        EXPECT_EQ(read.error(), message) << given;
    }
}

}  // namespace answer_args_test
}  // namespace
