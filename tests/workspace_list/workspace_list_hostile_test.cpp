// A damaged or edited list file against the clean-up: an entry whose path is relative names no
// folder the app can open (opening refuses it), but its status was read from wherever the app
// runs, so "." counted as present and stayed in the list and the Open Recent menu for ever.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "workspace_list/list_fixture.h"
#include "workspace_list/store.h"
#include "workspace_list/workspace_list.h"

namespace {
namespace workspace_list_hostile_test {

using list_fixture::Entries;

class WorkspaceListHostile : public list_fixture::ListTest {};

TEST_F(WorkspaceListHostile, TheCleanUpDropsRelativePathsAsItDropsMissingOnes) {
    const std::string kept = folder("kept").string();
    write_entries({{"dot", ".", 5}, {"kept", kept, 4}, {"up", "..", 3}, {"bare", "tests", 2}, {"empty", "", 1}});

    auto cleaned = workspace_list::clean_up();
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_EQ(*cleaned, (Entries{{"kept", kept, 4}}));
    EXPECT_EQ(list_bytes(),
              "[\n  {\n    \"name\": \"kept\",\n    \"path\": \"" + kept + "\",\n    \"last_opened_at\": 4\n  }\n]");
}

}  // namespace workspace_list_hostile_test
}  // namespace
