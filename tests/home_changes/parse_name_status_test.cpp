// The reader of git's `diff --name-status -M -z` output, on raw output strings: record kinds and
// their order, renames with their two paths, the junk filter, empty pieces and cut input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "home_changes/home_changes.h"

namespace {
namespace parse_name_status_test {

using namespace std::string_literals;

// The table needs the s suffix on each literal that holds a NUL: built from a plain literal, the
// string would end at the first one, and "M\0a.txt\0" would arrive as just "M". A path that starts
// with an octal digit would be read as part of the \0 escape before it.
struct NameStatusCase {
    std::string name;
    std::string output;    // git's bytes, NULs included
    // Compact JSON compared as text, so the order of the keys counts too: path, change_type, then
    // previous_path for renames only.
    std::string expected;  // the records as the UI gets them
};

TEST(HomeChangesParseNameStatus, RecordsFollowTheTable) {
    // Two rows need tracing. In the doubled NULs row, the empty piece between "A" and "b" is
    // skipped and not taken for a path, so the record is still b, added. In the last row, "C075"
    // takes one path, "c", so the next piece, "é", is read as a status of its own with the path
    // "e". The cut rows each begin with a whole record, which must survive when the unfinished one
    // after it is dropped.
    const std::vector<NameStatusCase> cases = {
        {"empty output", "", "[]"},
        {"one modification has no previous path", "M\0a.txt\0"s, R"([{"path":"a.txt","change_type":"modified"}])"},
        {"A, D and T in order", "A\0new.txt\0D\0gone.txt\0T\0link\0"s,
         R"([{"path":"new.txt","change_type":"added"},{"path":"gone.txt","change_type":"deleted"},)"
         R"({"path":"link","change_type":"modified"}])"},
        {"a rename with similarity digits, spaces and non-ASCII letters",
         "R087\0old name é.txt\0new näme 文.txt\0"s,
         R"([{"path":"new näme 文.txt","change_type":"renamed","previous_path":"old name é.txt"}])"},
        {"a rename between one-path records takes exactly two paths", "M\0a\0R100\0b\0c\0A\0d\0"s,
         R"([{"path":"a","change_type":"modified"},{"path":"c","change_type":"renamed","previous_path":"b"},)"
         R"({"path":"d","change_type":"added"}])"},
        {"junk added, changed or deleted at any depth, or inside a junk folder, is dropped",
         "A\0.DS_Store\0M\0sub/deep/.DS_Store\0D\0Thumbs.db\0M\0.Spotlight-V100/store.db\0A\0docs/._notes.md\0"
         "M\0keep.txt\0D\0DESKTOP.INI\0"s,
         R"([{"path":"keep.txt","change_type":"modified"}])"},
        {"renames between junk and ordinary names stay, junk to junk goes",
         "R100\0notes.txt\0.DS_Store\0R100\0._draft.md\0draft.md\0R100\0.DS_Store\0sub/Thumbs.db\0"s,
         R"([{"path":".DS_Store","change_type":"renamed","previous_path":"notes.txt"},)"
         R"({"path":"draft.md","change_type":"renamed","previous_path":"._draft.md"}])"},
        {"doubled and trailing NULs make no records", "\0\0M\0a\0\0\0A\0\0b\0\0"s,
         R"([{"path":"a","change_type":"modified"},{"path":"b","change_type":"added"}])"},
        {"cut right after a status", "M\0a\0A"s, R"([{"path":"a","change_type":"modified"}])"},
        {"cut after a status and its NUL", "M\0a\0D\0"s, R"([{"path":"a","change_type":"modified"}])"},
        {"cut after a rename's status", "M\0a\0R090\0"s, R"([{"path":"a","change_type":"modified"}])"},
        {"cut after a rename's first path", "M\0a\0R090\0old\0"s, R"([{"path":"a","change_type":"modified"}])"},
        {"every other status is a modification with one path", "U\0u\0X\0x\0C075\0c\0é\0e\0"s,
         R"([{"path":"u","change_type":"modified"},{"path":"x","change_type":"modified"},)"
         R"({"path":"c","change_type":"modified"},{"path":"e","change_type":"modified"}])"},
    };
    for (const NameStatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto files = home_changes::parse_name_status(c.output);
        // One comparison covers the number of records, their order and the absence of
        // previous_path.
        EXPECT_EQ(checkpoint::json_of(files).dump(), c.expected);
    }
}

}  // namespace parse_name_status_test
}  // namespace
