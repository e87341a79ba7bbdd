// What a model wrote into the activity files of a folder, read through the built app: an entry
// and an activity written by this build's writers from a model's answer whose change summary and
// description begin with a heading, whose title is a link and whose request carries an image and
// HTML. `read_opened_activity`, `list_activity_feed` and `read_activity_entry` show the model's
// words as it wrote them, the one file the Save changed and no other, and the raw files hold no
// live link.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_capture/activity/activity_file.h"
#include "activity_capture/activity/read.h"
#include "activity_capture/entry.h"
#include "activity_capture/requests/section.h"
#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace activity_text_e2e_test {

namespace fs = std::filesystem;
namespace activity = activity_capture::activity;
namespace entry = activity_capture::entry;
namespace requests = activity_capture::requests;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

// Builds one Save entry and its activity in memory, writes them with the library's own writers,
// then starts the app and reads them back through its commands. The data flows one way: the
// model's answer is put into the rendered entry, the activity is rebuilt from that entry's text,
// and both files exist before the app opens the folder. The parsed answers must equal the
// constants here, while the stored Markdown must hold them escaped. This summary has the form of a
// changed-file heading, so read as structure it would add a file that was not saved.
const std::string SUMMARY = "#### docs/never-saved.env \u00b7 added \u00b7 +1 \u22120";
// Equal to a section heading of the entry format, so unescaped it could be read as the start of
// the file list.
const std::string DESCRIPTION = "## Files";
const std::string TITLE = "[Open](javascript:alert(1))";
const std::string REQUEST = "Add the logo ![](https://x.invalid/p.png?k=AKIA) <img src=x>";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the test goes on with whatever was parsed, possibly a discarded value.
json call(const AppProcess& app, const std::string& command, const json& args) {
    const auto result = app.run_cli({"call", "--window", "main", command, args.dump()});
    EXPECT_EQ(result.code, 0) << command << ": " << result.out << result.err;
    json answer = json::parse(result.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << command << ": " << result.out;
    return answer;
}

TEST(ActivityTextE2E, ModelTextReadsBackAsWrittenAndForgesNothing) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    testing_support::TempDir folders;
    const fs::path work = fs::canonical(folders.path()) / "project";
    fs::create_directories(work / "docs");

    // One Save of docs/a.md, rewritten with the model's answer, and the activity it started.
    entry::SaveMeta meta;
    meta.save_id = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
    meta.workspace = "project";
    meta.session = "Docs";
    meta.session_id = "s-1";
    meta.author = {"u1", "U"};
    // 2026-03-04 at 05:00 UTC, a fixed time that keeps the file names the same on each run.
    meta.saved_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5);
    meta.commit = "abc123";
    meta.app_version = "1.0.0";
    entry::Entry saved;
    // The entry belongs to the subfolder, while the file paths below still start at the opened
    // folder: "docs/a.md", not "a.md".
    saved.folder = "docs";
    saved.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    // One line added and none removed, in agreement with the one-line hunk.
    saved.files = {{"docs/a.md", entry::Change::added(), 1, 0, std::string("@@ -0,0 +1 @@\n+An intro.")}};

    // Takes workspace, session, author and app version from the Save's own data, so that the two
    // files agree about where they came from.
    activity::Activity started;
    started.id = "0190a1b2-c3d4-7e5f-8a9b-aaaaaaaaaaaa";
    started.workspace = meta.workspace;
    started.folder = "docs";
    started.session = meta.session;
    started.session_id = meta.session_id;
    started.author = meta.author;
    started.app = meta.app_version;
    started.title = TITLE;
    started.generated_title = TITLE;
    // Title, description and key files are marked as the model's, as the texts under test are
    // meant to be.
    started.title_by = activity::DescriptionBy::ai();
    started.description = DESCRIPTION;
    started.description_by = activity::DescriptionBy::ai();
    started.key_files_by = activity::DescriptionBy::ai();
    // The activity counts in whole seconds, hence the cast. With a single Save, its start and its
    // last save are the same moment.
    started.started_at = std::chrono::time_point_cast<std::chrono::seconds>(meta.saved_at);
    started.last_saved_at = started.started_at;

    requests::Rewrite answer;
    // Ties the entry to the activity by id, so the id must be set before this line.
    answer.activity_ids = {started.id};
    answer.groups = {{TITLE, {{0, REQUEST, {"docs/a.md"}}}}};
    answer.changes = {{"docs/a.md", SUMMARY}};
    answer.outcome = requests::Answered{"m"};
    // The entry is first rendered without the model's words, then the answer is worked into that
    // text. The result can be empty, so it is checked before use.
    const auto entry_text = requests::rewrite(requests::render(saved, meta, {}), answer);
    ASSERT_TRUE(entry_text);
    testing_support::write_file(work / saved.relative_path(meta), *entry_text);
    // The activity takes its Save from the parsed text and not from the structs above, so the
    // request and the file list have already been through one round of writing and reading.
    started.rebuild({*activity::read::parse_entry(*entry_text, saved.file_name(meta))});
    // Relative to the opened folder, the form in which the commands below take it.
    const std::string activity_path = "docs/.tolvane/activity/" + started.file_name();
    testing_support::write_file(work / activity_path, started.render());

    AppProcess app(home);
    const auto opened =
        app.run_cli({"call", "--window", "main", "set_working_directory", json{{"path", work.string()}}.dump()});
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err;

    const json shown = call(app, "read_opened_activity", {{"path", activity_path}});
    EXPECT_EQ(shown["title"], TITLE) << shown.dump();
    EXPECT_EQ(shown["description"], DESCRIPTION) << shown.dump();
    // Exactly one file: had the summary been read as a heading, docs/never-saved.env would be the
    // second.
    ASSERT_EQ(shown["files"].size(), 1u) << shown.dump();
    EXPECT_EQ(shown["files"][0]["path"], "docs/a.md");
    ASSERT_EQ(shown["saves"].size(), 1u) << shown.dump();
    // The image and the HTML come back character for character, without the escapes of the stored
    // file.
    EXPECT_EQ(shown["saves"][0]["requests"], json::array({REQUEST})) << shown.dump();

    const json feed = call(app, "list_activity_feed", {{"limit", 10}, {"filter", json::object()}});
    const std::string listed = feed.dump();
    // Searches for the title in its JSON form, quotes included, so it must be a complete string
    // value and not part of a longer one.
    EXPECT_NE(listed.find(json(TITLE).dump()), std::string::npos) << listed;
    EXPECT_NE(listed.find(json(DESCRIPTION).dump()), std::string::npos) << listed;
    EXPECT_EQ(listed.find("never-saved"), std::string::npos) << listed;

    const json init = call(app, "get_window_init", json::object());
    ASSERT_TRUE(init["active_conversation_id"].is_string()) << init.dump();
    const std::string conversation = init["active_conversation_id"];
    // Given the activity's path, the command answers with a parsed activity; given the entry's
    // path further down, it answers with the file's text.
    const json row = call(app, "read_activity_entry", {{"conversationId", conversation}, {"path", activity_path}});
    EXPECT_EQ(row["activity"]["title"], TITLE) << row.dump();
    EXPECT_EQ(row["activity"]["description"], DESCRIPTION) << row.dump();
    EXPECT_EQ(row["activity"]["files"], json::array({"docs/a.md"})) << row.dump();
    ASSERT_EQ(row["activity"]["saves"].size(), 1u) << row.dump();
    EXPECT_EQ(row["activity"]["saves"][0]["gloss"], REQUEST) << row.dump();

    const json page = call(app, "read_activity_entry",
                           {{"conversationId", conversation}, {"path", saved.relative_path(meta)}, {"offset", 0}});
    // Without a "text" field this is an empty string, and the first two searches below fail
    // instead of throwing.
    const std::string raw = page.value("text", "");
    // Looks for a line break, a backslash and then the hashes: the escaped form, which Markdown
    // shows as text. The searches after it want the escaped image brackets and neither of the two
    // unescaped forms.
    EXPECT_NE(raw.find("\n\\#### docs/never-saved.env"), std::string::npos) << page.dump();
    EXPECT_NE(raw.find("!\\[\\](https://x.invalid"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("\n#### docs/never-saved.env"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("![]("), std::string::npos) << raw;
    app.terminate();
}

}  // namespace activity_text_e2e_test
}  // namespace
