// Reading one activity entry in pages, or an activity whole, from real folders.
#include "activity_capture/read_entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/time_text.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace read_entry_test {

namespace fs = std::filesystem;
using namespace activity_capture;
using testing_support::write_file;

constexpr const char* ID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// Starts with saved_at, written with hyphens for colons, and ends in the last eight characters of
// ID; a name whose tail does not fit the id is not read as an entry.
constexpr const char* NAME = "2024-05-02T09-14-03Z-2e3f4a5b.md";

std::string entry_with_body(const std::string& body) {
    return std::string("---\ntype: activity\nkind: save\nschema: 2\nid: ") + ID +
           "\nworkspace: demo\nfolder: src\nsession: S\nsession_id: s1\nauthor_id: u1\nauthor_name: Ann\n"
           "saved_at: 2024-05-02T09:14:03Z\napp: \"tolvane-desktop 1.0\"\n---\n\n# Save\n\n" + body;
}

// A page holds at most 49,152 bytes. If text is left over, the page ends after the last line feed
// within that limit; with no line feed it ends at the limit, moved back if that would split a
// character. There is no next offset once a page reaches the end of the text.
TEST(ActivityReadEntry, PageCutsAtTheLastLineFeedOrACharacterBoundary) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t offset;
        std::size_t page;
        // Counted from the start of the text, not of the page, so it can be passed back as the
        // next offset.
        std::optional<std::uint64_t> next;
    };
    std::string multibyte(60000, 'x');
    // "é" straddles byte 49,152: the limit moves back to 49,151.
    multibyte[49151] = '\xC3';
    multibyte[49152] = '\xA9';
    std::string at40k(60000, 'x');
    // The line feed belongs to the page it closes: index 40,000 makes a page of 40,001 bytes, and
    // the next page starts with the line after it.
    at40k[40000] = '\n';
    const std::vector<Case> cases = {
        {"fits", std::string(49152, 'x'), 0, 49152, std::nullopt},
        {"one byte over", std::string(49153, 'x'), 0, 49152, 49152},
        {"no line feed", std::string(60000, 'x'), 0, 49152, 49152},
        {"rest of no line feed", std::string(60000, 'x'), 49152, 60000 - 49152, std::nullopt},
        {"character straddles", multibyte, 0, 49151, 49151},
        {"line feed at 40,000", at40k, 0, 40001, 40001},
        {"at the end", std::string(10, 'x'), 10, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = listing::page(c.text, c.offset);
        EXPECT_EQ(got.text.size(), c.page);
        EXPECT_EQ(got.next_offset, c.next);
    }
}

class ActivityReadEntryFiles : public ::testing::Test {
protected:
    // Links in the temporary folder's own path are resolved here, so that listing::read is given a
    // root without links.
    void SetUp() override { work = fs::canonical(dir.path()); }
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed read is
    // recorded with its description and the test goes on with an empty Reading.
    listing::Reading read(const std::string& path, std::uint64_t offset = 0) {
        auto got = listing::read(work, path, offset);
        EXPECT_TRUE(got) << (got ? "" : got.error().described());
        return got ? got.value() : listing::Reading{};
    }
    testing_support::TempDir dir;
    fs::path work;
};

TEST_F(ActivityReadEntryFiles, PagesASixtyThousandByteEntryToItsEnd) {
    // Lines of 99 letters and a line feed.
    std::string body;
    while (body.size() < 60000) {
        body.append(99, 'y');
        body += '\n';
    }
    std::string text = entry_with_body(body);
    // The front matter and at least 60,000 bytes of lines exceed the wanted size; the cut makes
    // the length exactly 60,000, which the bad_offset answer below reports.
    text.resize(60000);
    const std::string path = std::string("src/.tolvane/activity/") + NAME;
    write_file(work / path, text);
    fs::create_directories(work / "src");

    auto first = read(path);
    ASSERT_EQ(first.outcome, listing::Reading::Outcome::found);
    ASSERT_TRUE(first.next_offset);
    EXPECT_EQ(first.text.back(), '\n');
    EXPECT_LE(first.text.size(), listing::PAGE_BYTES);
    // Body lines are 100 bytes long, so a line feed is found within the last 100 bytes before the
    // limit.
    EXPECT_GT(first.text.size(), listing::PAGE_BYTES - 100);
    ASSERT_TRUE(first.entry);
    EXPECT_EQ(first.entry->id, ID);
    EXPECT_EQ(first.entry->path, path);
    EXPECT_EQ(first.entry->heading, "Save");

    auto second = read(path, *first.next_offset);
    ASSERT_EQ(second.outcome, listing::Reading::Outcome::found);
    EXPECT_FALSE(second.next_offset);
    // Joining the pages must give the file back byte for byte, with nothing lost or repeated at
    // the cut.
    EXPECT_EQ(first.text + second.text, text);
    // The second page carries the same entry details as the first.
    EXPECT_EQ(second.entry, first.entry);

    // The length itself is a valid offset and gives an empty last page; one more is refused, and
    // the answer names the length.
    auto end = read(path, text.size());
    EXPECT_EQ(end.outcome, listing::Reading::Outcome::found);
    EXPECT_EQ(end.text, "");
    EXPECT_EQ(listing::to_json(read(path, text.size() + 1)).dump(), "{\"outcome\":\"bad_offset\",\"length\":60000}");
    // The same path, absolute under the working folder.
    EXPECT_EQ(read((work / path).string()).outcome, listing::Reading::Outcome::found);
}

TEST_F(ActivityReadEntryFiles, AnOffsetInsideACharacterIsRefused) {
    const std::string text = entry_with_body("é\n");
    write_file(work / ".tolvane/activity" / NAME, text);
    const std::string path = std::string(".tolvane/activity/") + NAME;
    // é takes two bytes in UTF-8, so one past its start is its second byte.
    const auto at = text.find("é") + 1;
    EXPECT_EQ(listing::to_json(read(path, at)).dump(),
              "{\"outcome\":\"bad_offset\",\"length\":" + std::to_string(text.size()) + "}");
    const auto whole = read(path);
    EXPECT_EQ(listing::to_json(whole)["next_offset"], nullptr);
    EXPECT_EQ(whole.text, text);
}

TEST_F(ActivityReadEntryFiles, AnActivityComesWholeWithItsSavesPaths) {
    activity::Activity a;
    a.id = "0190a1b2-0000-7000-8000-00000000aaaa";
    a.workspace = "demo";
    a.folder = "src";
    a.session = "S";
    a.session_id = "s1";
    a.author = {"u1", "Ann"};
    a.title = "Docs index";
    a.description = "Index of the docs.";
    a.started_at = *tolvane::parse_rfc3339("2024-05-01T08:00:00Z");
    a.last_saved_at = *tolvane::parse_rfc3339("2024-05-02T09:14:03Z");
    // The first Save has an entry file in the same folder and the second has none, so the answer
    // gives a path for one and null for the other. The time comes from the activity's own list:
    // 09:14:00 here, although the entry says 09:14:03.
    a.saves = {{ID, std::string("Fix it"), *tolvane::parse_rfc3339("2024-05-02T09:14:00Z")},
               {"0190a1b2-c3d4-7e5f-8a9b-0c1d99999999", std::nullopt, *tolvane::parse_rfc3339("2024-05-02T10:00:00Z")}};
    a.files = {"src/a.txt"};
    const fs::path folder = work / "src/.tolvane/activity";
    fs::create_directories(work / "src");
    write_file(folder / a.file_name(), a.render());
    write_file(folder / NAME, entry_with_body(""));
    const std::string path = "src/.tolvane/activity/" + a.file_name();

    const auto got = read(path);
    EXPECT_EQ(listing::to_json(got).dump(),
              "{\"outcome\":\"found_activity\",\"activity\":{\"id\":\"0190a1b2-0000-7000-8000-00000000aaaa\","
              "\"path\":\"src/.tolvane/activity/activity-2024-05-01T08-00-00Z-0000aaaa.md\",\"folder\":\"src\","
              "\"title\":\"Docs index\",\"description\":\"Index of the docs.\",\"saved_by\":\"Ann\",\"session\":\"S\","
              "\"started_at\":\"2024-05-01T08:00:00Z\",\"last_saved_at\":\"2024-05-02T09:14:03Z\",\"key_files\":[],"
              "\"saves\":[{\"id\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\",\"saved_at\":\"2024-05-02T09:14:00Z\","
              "\"gloss\":\"Fix it\",\"path\":\"src/.tolvane/activity/2024-05-02T09-14-03Z-2e3f4a5b.md\"},"
              "{\"id\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d99999999\",\"saved_at\":\"2024-05-02T10:00:00Z\",\"gloss\":null,"
              "\"path\":null}],\"files\":[\"src/a.txt\"]}}");
    // An activity is not paged, so offset 5 is refused. The next file shows that its text is
    // judged first: the name fits but the content is no activity, and the same offset gives
    // not_found.
    EXPECT_EQ(read(path, 5).outcome, listing::Reading::Outcome::activity_offset);
    write_file(folder / "activity-2024-05-01T08-00-00Z-0000bbbb.md", "not an activity");
    EXPECT_EQ(read("src/.tolvane/activity/activity-2024-05-01T08-00-00Z-0000bbbb.md", 5).outcome,
              listing::Reading::Outcome::not_found);
}

TEST_F(ActivityReadEntryFiles, PathsOutsideMissingAndLinkedFollowTheTable) {
    testing_support::TempDir outside;
    write_file(outside.path() / "activity" / NAME, entry_with_body(""));
    fs::create_directories(work / "evil");
    fs::create_directory_symlink(outside.path(), work / "evil/.tolvane");
    fs::create_directory_symlink(outside.path(), work / "linked");
    write_file(work / "src/main.txt", "x");
    write_file(work / ".tolvane/other/x.md", entry_with_body(""));
    write_file(work / "docs/.tolvane/activity/bad-2e3f4a5b.md", std::string("\xff"));
    write_file(work / "docs/.tolvane/activity/real.md", entry_with_body(""));
    fs::create_symlink(work / "docs/.tolvane/activity/real.md", work / ("docs/.tolvane/activity/" + std::string(NAME)));
    fs::create_directories(work / "empty");

    using O = listing::Reading::Outcome;
    struct Case {
        std::string path;
        O outcome;
    };
    // Outside covers a path that is not in an activity folder of the working folder, or that
    // reaches one through a linked folder or "..", even where no such file exists, as under
    // linked. not_found covers a proper place without a readable entry: a missing folder or file,
    // bytes that are not UTF-8, or a linked file.
    const std::vector<Case> cases = {
        {"src/main.txt", O::outside},
        {".tolvane/other/x.md", O::outside},
        {"evil/.tolvane/activity/" + std::string(NAME), O::outside},
        {"linked/.tolvane/activity/" + std::string(NAME), O::outside},
        {"../x/.tolvane/activity/" + std::string(NAME), O::outside},
        {"empty/.tolvane/activity/" + std::string(NAME), O::not_found},
        {"docs/.tolvane/activity/bad-2e3f4a5b.md", O::not_found},
        // An entry name that is a link to a real entry: not followed.
        {"docs/.tolvane/activity/" + std::string(NAME), O::not_found},
        {"gone/.tolvane/activity/" + std::string(NAME), O::not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(read(c.path).outcome, c.outcome);
    }
    EXPECT_EQ(listing::to_json(read("src/main.txt")).dump(), "{\"outcome\":\"outside\"}");
}

}  // namespace read_entry_test
}  // namespace
