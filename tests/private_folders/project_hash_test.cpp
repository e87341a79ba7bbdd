// The workspace key: fixed values, since every folder name in the account data depends on them.
#include <gtest/gtest.h>

#include <string>

#include "private_folders/project_hash.h"

namespace {

TEST(ProjectHash, KnownKeys) {
    struct Case {
        std::string text;
        std::string key;
    };
    const Case cases[] = {
        {"", "cbf29ce4"},
        {"abc", "e71fa219"},
        {"a", "af63dc4c"},
        {"/tmp/w", "6cc129dd"},
    };
    for (const Case& c : cases) EXPECT_EQ(private_folders::project_hash_str(c.text), c.key) << c.text;
}

TEST(ProjectHash, EveryByteCounts) {
    using private_folders::project_hash_str;
    EXPECT_NE(project_hash_str("/tmp/w"), project_hash_str("/tmp/w/"));
    EXPECT_NE(project_hash_str("/tmp/W"), project_hash_str("/tmp/w"));
    EXPECT_EQ(project_hash_str(std::string("/tmp/\xff", 6)).size(), 8u);
}

}  // namespace
