// The command reference compiled into the program holds one entry per command of the table, in
// the table's order and with its kind, so `tolvane call --help NAME` never misses or invents one.
// (That each entry's arguments are current is checked by the `command_reference_current` test,
// which regenerates the document from the code.)
#include "lib/command_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "support/build_paths.h"
#include "support/files.h"

namespace {

TEST(CommandReference, HoldsEveryCommandOfTheTableInOrderWithItsKind) {
    const std::string_view text = tolvane::command_reference();
    std::size_t headings = 0;
    for (std::size_t at = text.find("\n## "); at != std::string_view::npos; at = text.find("\n## ", at + 1))
        ++headings;
    EXPECT_EQ(headings, tolvane::command_table().size());

    std::size_t last = 0;
    for (const auto& command : tolvane::command_table()) {
        const std::string name(command.name);
        const auto entry = tolvane::command_reference_entry(name);
        ASSERT_TRUE(entry) << name << " has no entry";
        EXPECT_EQ(entry->rfind("## " + name + "\n\n", 0), 0u) << *entry;
        const std::string kind = command.kind == tolvane::CommandKind::sync ? "synchronous" : "asynchronous";
        EXPECT_NE(entry->find("\n\n" + kind + ";"), std::string::npos) << *entry;
        const std::size_t at = text.find("\n## " + name + "\n");
        EXPECT_GT(at, last) << name << " is out of the table's order";
        last = at;
    }
}

TEST(CommandReference, AnEntryEndsAtTheNextCommandAndUnknownNamesHaveNone) {
    const auto entry = tolvane::command_reference_entry("write_file_contents");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("- `path`: string, required"), std::string::npos) << *entry;
    EXPECT_NE(entry->find("- `contents`: string, required"), std::string::npos) << *entry;
    EXPECT_EQ(entry->find("\n## "), std::string::npos) << *entry;
    EXPECT_NE(entry->back(), '\n');
    for (const char* name : {"", "write_file", "rite_file_contents", "no_such_command", "#"})
        EXPECT_FALSE(tolvane::command_reference_entry(name)) << name;
}

// The keys `tolvane call` checks a call's arguments against: those listed under "Arguments:", in
// their order, including a value read as it came (`required_value`).
TEST(CommandReference, ArgumentKeysAreTheListedOnesAndUnknownNamesHaveNone) {
    using Keys = std::vector<std::string>;
    EXPECT_EQ(tolvane::command_argument_keys("write_file_contents"), (Keys{"path", "contents"}));
    EXPECT_EQ(tolvane::command_argument_keys("set_app_storage"), (Keys{"key", "value"}));
    EXPECT_EQ(tolvane::command_argument_keys("answer_tool_call"), (Keys{"requestId", "result"}));
    EXPECT_EQ(tolvane::command_argument_keys("full_disk_access_granted"), Keys{});
    EXPECT_FALSE(tolvane::command_argument_keys("no_such_command"));
    EXPECT_FALSE(tolvane::command_argument_keys(""));
}

// `tolvane call` refuses a key the reference does not list, so every recorded call (each
// command's example in docs/commands.md, made through that client) must use only listed keys: a
// key the reader of the handlers missed would turn a working call into a usage error.
TEST(CommandReference, EveryKeyOfEveryRecordedCallIsAmongItsCommandsKeys) {
    const auto answers = nlohmann::json::parse(
        testing_support::read_file(testing_support::source_dir() / "docs" / "command-answers.json"));
    ASSERT_TRUE(answers.is_object());
    std::size_t checked = 0;
    for (const auto& [name, recorded] : answers.items()) {
        const auto args = recorded.find("args");
        if (args == recorded.end() || !args->is_object()) continue;  // a raw body
        const auto keys = tolvane::command_argument_keys(name);
        ASSERT_TRUE(keys) << name << " is recorded but has no reference entry";
        for (const auto& [key, value] : args->items())
            EXPECT_NE(std::find(keys->begin(), keys->end(), key), keys->end())
                << name << " was recorded with the key " << key << ", which its entry does not list";
        ++checked;
    }
    EXPECT_GT(checked, 200u);
}

}  // namespace
