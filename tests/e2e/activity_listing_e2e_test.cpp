// Activity entries listed through the built app: a folder holding 25 hand-written entries at its top,
// opened with set_working_directory, paged by `tolvane call --window main list_activity_entries` with
// the window's conversation; a call without `limit` gets its text and changes no file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace activity_listing_e2e_test {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::TempHome;

// Writes 25 activity files whose names, ids and times all follow from one number, then pages
// through them with the app's command line. The number appears as eight hex digits at the end of
// both the id and the file name, so 25 gives 00000019 and a larger number sorts later. The folder
// is opened first, which gives the window the conversation that the listing calls have to name. A
// snapshot taken before the first listing is compared with the folder at the end, so it covers the
// failing call as well.
std::string activity_listing_tail(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", n);
    return buf;
}
std::string activity_listing_id(int n) { return "0190a1b2-c3d4-7e5f-8a9b-0000" + activity_listing_tail(n); }

// Entry `n`, saved at 09:<n>:00 on 2024-05-02, for the folder "/", with one answered request.
void activity_listing_put(const fs::path& work, int n) {
    // The file name takes the time with hyphens and the front matter takes it with colons. The
    // number is used as the minute, so it has to stay within 0 to 59.
    char clock[16];
    std::snprintf(clock, sizeof clock, "09-%02d-00", n);
    char saved_at[16];
    std::snprintf(saved_at, sizeof saved_at, "09:%02d:00", n);
    const std::string text = "---\ntype: activity\nkind: save\nschema: 2\nid: " + activity_listing_id(n) +
                             "\nworkspace: demo\nfolder: /\nsession: S\nsession_id: s1\nauthor_id: u1\n"
                             "author_name: \"Zo\xC3\xAB\"\nsaved_at: 2024-05-02T" +
                             saved_at +
                             "Z\nactivities: []\nrequests_by: ai\nrequests_model: m1\n"
                             "app: \"tolvane-desktop 1.0.0\"\n---\n\n# Save " +
                             std::to_string(n) +
                             " \n\n## Requests\n\n- Fix it \xC2\xB7 a\n- \n\n## Files\n\n"
                             "#### x.md \xC2\xB7 changed \xC2\xB7 +1 \xE2\x88\x92"
                             "1\n";
    // For 25 the name is 2024-05-02T09-25-00Z-00000019.md, the path expected in the first row
    // below.
    testing_support::write_file(work / ".tolvane/activity" /
                                    ("2024-05-02T" + std::string(clock) + "Z-" + activity_listing_tail(n) + ".md"),
                                text);
}

TEST(ActivityListingE2E, ListsTenOfTwentyFiveEntriesForTheWindowsConversation) {
    TempHome home;
    // The account is recorded in the temporary home before the app starts on it.
    testing_support::record_current_account(home, "acct1");
    testing_support::TempDir folders;
    const fs::path work = fs::canonical(folders.path()) / "project";
    fs::create_directories(work);
    for (int n = 1; n <= 25; ++n) activity_listing_put(work, n);
    AppProcess app(home);

    const CliResult opened = app.run_cli(
        {"call", "--window", "main", "set_working_directory", nlohmann::json{{"path", work.string()}}.dump()});
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
    const CliResult init = app.run_cli({"call", "--window", "main", "get_window_init"});
    ASSERT_EQ(init.code, 0) << init.err;
    // Parsing without exceptions turns bad output into a discarded value, which the next check
    // reports together with the output.
    const nlohmann::json window = nlohmann::json::parse(init.out, nullptr, false);
    ASSERT_TRUE(window.is_object()) << init.out;
    // Stops here if the id is no string, since the conversion below would throw.
    ASSERT_TRUE(window["active_conversation_id"].is_string()) << init.out;
    const std::string conversation = window["active_conversation_id"];

    // Taken after the folder was opened, so files the app may write on opening do not count as
    // changes made by listing.
    const auto before = testing_support::tree_snapshot(work);
    const CliResult listed = app.run_cli({"call", "--window", "main", "list_activity_entries",
                                          nlohmann::json{{"conversationId", conversation}, {"limit", 10}}.dump()});
    ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("\"outcome\":\"listed\""), std::string::npos) << listed.out;
    // Keeps the keys in the order received, so comparing a dumped row below also fixes the order
    // of its fields.
    const nlohmann::ordered_json page = nlohmann::ordered_json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(page.is_object()) << listed.out;
    ASSERT_EQ(page["entries"].size(), 10u) << listed.out;
    std::vector<std::string> ids;
    for (const auto& row : page["entries"]) ids.push_back(row["id"]);
    std::vector<std::string> newest;
    // Runs from 25 down to 16, the ten newest, newest first.
    for (int n = 25; n > 15; --n) newest.push_back(activity_listing_id(n));
    EXPECT_EQ(ids, newest);
    EXPECT_EQ(page["more"], true);
    // Compares the whole row as text: a new, missing or reordered field fails here.
    EXPECT_EQ(page["entries"][0].dump(),
              "{\"id\":\"" + activity_listing_id(25) +
                  "\",\"path\":\".tolvane/activity/2024-05-02T09-25-00Z-00000019.md\",\"folder\":\"/\","
                  "\"saved_by\":\"Zo\xC3\xAB\",\"saved_at\":\"2024-05-02T09:25:00Z\",\"heading\":\"Save 25\","
                  "\"why\":[\"Fix it\"],\"requests_pending\":false}");

    // The last page, following `before`, holds the five oldest.
    const CliResult last = app.run_cli(
        {"call", "--window", "main", "list_activity_entries",
         nlohmann::json{{"conversationId", conversation}, {"limit", 10}, {"before", activity_listing_id(6)}}.dump()});
    ASSERT_EQ(last.code, 0) << last.out << last.err;
    const nlohmann::json tail = nlohmann::json::parse(last.out, nullptr, false);
    ASSERT_TRUE(tail.is_object()) << last.out;
    // `before` leaves out the named entry itself: before 6 come 5 to 1. Five is below the limit of
    // 10, so `more` is false.
    EXPECT_EQ(tail["entries"].size(), 5u) << last.out;
    EXPECT_EQ(tail["more"], false);

    // Without `limit`: its text, no file changed.
    const CliResult missing = app.run_cli({"call", "--window", "main", "list_activity_entries",
                                           nlohmann::json{{"conversationId", conversation}}.dump()});
    EXPECT_NE(missing.code, 0);
    // Searches both streams together, so the test does not depend on which one carries the error.
    EXPECT_NE((missing.out + missing.err).find("command list_activity_entries missing required key limit"),
              std::string::npos)
        << missing.out << missing.err;
    EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(work)), std::vector<std::string>{});
}

}  // namespace activity_listing_e2e_test
}  // namespace
