// The update bookkeeping: the merge and patch rules, and the two commands as the UI calls them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands/commands.h"
#include "json/json.h"
#include "machine/fixture.h"
#include "machine/install_state.h"
#include "support/command_call.h"

namespace {
namespace install_state_test {

using nlohmann::json;
using machine_testing::MachineTest;

TEST(InstallMerge, FollowsTheMergePatchRules) {
    struct Case {
        json target, patch, expected;
    };
    // Null removes a key, objects merge at every depth, and arrays and plain values are replaced
    // whole: `{"x":1,"y":2}` with `{"y":null,"z":3}` gives `{"x":1,"z":3}`. A patch that is not an
    // object replaces the whole target. Where a nested object replaces the number 5, its nulls are
    // dropped, unlike in the last case, where the outermost target is an array.
    const Case cases[] = {
        {json::parse(R"({"a":1,"b":2})"), json::parse(R"({"a":null})"), json::parse(R"({"b":2})")},
        {json::parse(R"({"a":1})"), json::parse(R"({"b":[1]})"), json::parse(R"({"a":1,"b":[1]})")},
        {json::parse(R"({"a":{"x":1,"y":2}})"), json::parse(R"({"a":{"y":null,"z":3}})"),
         json::parse(R"({"a":{"x":1,"z":3}})")},
        {json::parse(R"({"a":5})"), json::parse(R"({"a":{"b":null,"c":1}})"), json::parse(R"({"a":{"c":1}})")},
        {json::parse(R"({"a":[1,2]})"), json::parse(R"({"a":[3]})"), json::parse(R"({"a":[3]})")},
        {json::parse(R"({"a":1})"), json::parse(R"({})"), json::parse(R"({"a":1})")},
        {json::parse(R"({"a":1})"), json(nullptr), json(nullptr)},
        {json::parse(R"({"a":1})"), json(7), json(7)},
        // A target that is not an object becomes a copy of the patch, nulls and all.
        {json::parse(R"([1])"), json::parse(R"({"a":null,"b":1})"), json::parse(R"({"a":null,"b":1})")},
    };
    for (const Case& c : cases) {
        // The merge changes its target in place, so it works on a copy and the case stays whole
        // for the failure message.
        json target = c.target;
        ::json::merge_patch(target, c.patch);
        EXPECT_EQ(target, c.expected) << c.target << " + " << c.patch;
    }
}

// The two times differ so that a mix-up shows, and `lastRuntimeCheckAt` stays unset so that a
// patch can add it.
machine::UpdateState staged_block() {
    machine::UpdateState block;
    block.staged = machine::StagedUpdate{"0.70.0", "0.69.0", "stable"};
    block.last_check_at = 10;
    block.last_usage_check_at = 20;
    return block;
}

TEST(InstallPatch, AppliesOneKeyAtATime) {
    struct Case {
        const char* patch;
        const char* expected;  // the patched block as JSON
    };
    // An absent key keeps its value and null clears it. `staged` merges field by field, so
    // `{"channel":"beta"}` keeps version 0.70.0 and from 0.69.0. Inside `staged`, a null `from` or
    // `channel` stays visible as null, while a cleared top-level key is left out. Unknown keys are
    // dropped, and the largest unsigned 64-bit number must come through whole.
    const Case cases[] = {
        {R"({})", R"({"staged":{"version":"0.70.0","from":"0.69.0","channel":"stable"},"lastCheckAt":10,"lastUsageCheckAt":20})"},
        {R"({"lastCheckAt":11})", R"({"staged":{"version":"0.70.0","from":"0.69.0","channel":"stable"},"lastCheckAt":11,"lastUsageCheckAt":20})"},
        {R"({"lastUsageCheckAt":null,"staged":null})", R"({"lastCheckAt":10})"},
        {R"({"staged":{"channel":"beta"}})", R"({"staged":{"version":"0.70.0","from":"0.69.0","channel":"beta"},"lastCheckAt":10,"lastUsageCheckAt":20})"},
        {R"({"staged":{"version":"0.71.0","from":null,"channel":null}})", R"({"staged":{"version":"0.71.0","from":null,"channel":null},"lastCheckAt":10,"lastUsageCheckAt":20})"},
        {R"({"unknown":1,"lastRuntimeCheckAt":18446744073709551615})", R"({"staged":{"version":"0.70.0","from":"0.69.0","channel":"stable"},"lastCheckAt":10,"lastRuntimeCheckAt":18446744073709551615,"lastUsageCheckAt":20})"},
    };
    for (const Case& c : cases) {
        auto patched = machine::patched(staged_block(), json::parse(c.patch));
        ASSERT_TRUE(patched) << c.patch << ": " << patched.error();
        // Both sides are plain `json`, whose objects are sorted by key, so the order of the
        // members does not count.
        EXPECT_EQ(json(machine::update_to_json(*patched)), json::parse(c.expected)) << c.patch;
    }
}

TEST(InstallPatch, RefusesWhatTheReaderRefuses) {
    // Times must be whole numbers from zero up, given as numbers and not as text or booleans, and
    // `staged` must be an object with texts in it. The patch itself must be an object as well: the
    // bare merge lets null or 3 replace the target, but here they are errors.
    for (const char* patch : {R"({"lastCheckAt":-1})", R"({"lastCheckAt":1.5})", R"({"lastCheckAt":"5"})",
                              R"({"lastCheckAt":true})", R"({"staged":{"version":7}})", R"({"staged":{"from":1}})",
                              R"({"staged":"0.70.0"})", "null", "3", R"("text")", "[]"}) {
        auto patched = machine::patched(staged_block(), json::parse(patch));
        ASSERT_FALSE(patched) << patch;
        EXPECT_EQ(patched.error().rfind("install patch refused: ", 0), 0u) << patched.error();
    }
    // A staged object without a version is refused on a block that has none to keep.
    auto bare = machine::patched(machine::UpdateState{}, json::parse(R"({"staged":{"channel":"beta"}})"));
    // The same patch passes on `staged_block()`, where the merge keeps version 0.70.0. What is
    // checked is therefore the merged block, not the patch alone.
    ASSERT_FALSE(bare);
    EXPECT_NE(bare.error().find("version"), std::string::npos) << bare.error();
    // A staged object with a version only gets null from and channel.
    auto version_only = machine::patched(machine::UpdateState{}, json::parse(R"({"staged":{"version":"1.0.0"}})"));
    ASSERT_TRUE(version_only);
    // The parentheses around the expected value keep the macro from splitting it at the commas
    // between the braces.
    EXPECT_EQ(version_only->staged, (machine::StagedUpdate{"1.0.0", std::nullopt, std::nullopt}));
}

class InstallCommands : public MachineTest {
protected:
    // The commands are registered on the fixture's own table, so each test calls them by name and
    // with JSON arguments.
    InstallCommands() { machine::register_commands(commands); }
    testing_support::CommandAnswer call(const std::string& name, json args = json::object()) {
        return testing_support::call_command(commands, name, std::move(args));
    }
    tolvane::Commands commands;
};

TEST_F(InstallCommands, APatchIsStoredAnsweredAndSentOnce) {
    auto answer = call("update_install_state", {{"patch", {{"staged", {{"version", "0.70.0"}}}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    // The patch gave only a version; the answer, the event and the file must all spell out the
    // missing `from` and `channel` as null.
    const json block = json::parse(R"({"staged":{"version":"0.70.0","from":null,"channel":null}})");
    EXPECT_EQ(answer.value, block);
    const auto sent = events->named("install-changed");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, block);
    EXPECT_NE(install_text().find("\"from\": null"), std::string::npos);

    auto read = call("get_install_state");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value, block);
    // Still the one event of the update: reading sends nothing.
    EXPECT_EQ(changes(), 1u);
}

TEST_F(InstallCommands, AnEmptyPatchRewritesAndSendsTheStoredBlock) {
    put_install(R"({"version":0,"update":{"lastCheckAt":4}})");
    auto answer = call("update_install_state", {{"patch", json::object()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, (json{{"lastCheckAt", 4}}));
    // Even a patch that changes nothing writes the file again, which raises the stored version
    // from 0 to 1, and sends the event.
    EXPECT_NE(install_text().find("\"version\": 1"), std::string::npos);
    EXPECT_EQ(changes(), 1u);
}

TEST_F(InstallCommands, ARefusedPatchStillRewritesAndSendsOnceThenFails) {
    put_install(R"({"update":{"lastCheckAt":4},"dropped":true})");
    for (const json& patch : {json{{"lastCheckAt", -1}}, json(nullptr), json(3)}) {
        // Events add up over the three patches, so each round counts from where the last one
        // ended.
        const std::size_t before = changes();
        auto answer = call("update_install_state", {{"patch", patch}});
        ASSERT_FALSE(answer.ok) << patch;
        EXPECT_EQ(answer.value.get<std::string>().rfind("install patch refused: ", 0), 0u) << answer.value;
        const auto sent = events->named("install-changed");
        ASSERT_EQ(sent.size(), before + 1) << patch;
        // The event carries the block as stored, with 4 and not the refused value.
        EXPECT_EQ(sent.back().payload, (json{{"lastCheckAt", 4}}));
        // The unknown `dropped` key is gone from the file, which proves that it was rewritten
        // although the patch failed.
        EXPECT_EQ(install_text().find("dropped"), std::string::npos);
        EXPECT_EQ(call("get_install_state").value, (json{{"lastCheckAt", 4}}));
    }
}

TEST_F(InstallCommands, ANewerFileIsReadAsEmptyAndNeverWritten) {
    // Version 2 is above the 1 this build writes. The `lastCheckAt` in it must not show in the
    // answer, which tells a file read as empty from one read as usual.
    const std::string newer = R"({"version":2,"update":{"lastCheckAt":4}})";
    put_install(newer);
    auto read = call("get_install_state");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value, json::object());
    auto answer = call("update_install_state", {{"patch", {{"lastCheckAt", 5}}}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, install_json().string() + " is from a newer build; this build does not write it");
    // Writing would lose whatever the newer build keeps there, so the bytes stay the same, and
    // with nothing stored no event is sent.
    EXPECT_EQ(install_text(), newer);
    EXPECT_EQ(changes(), 0u);
}

TEST_F(InstallCommands, ThePatchArgumentIsRequired) {
    auto answer = call("update_install_state");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "command update_install_state missing required key patch");
    // A missing argument fails with no event sent, unlike a null patch, which is refused only
    // after the stored block has been rewritten and sent.
    EXPECT_EQ(changes(), 0u);
}

}  // namespace install_state_test
}  // namespace
