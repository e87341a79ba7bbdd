// Listing activity entries over real folders of entry files, and its command through the
// dispatcher.
#include "activity_capture/listing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "activity_capture/commands.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace listing_test {

namespace fs = std::filesystem;
using namespace activity_capture;
using testing_support::write_file;

// Describes one entry file to write. Tests override single fields with designated initializers,
// which must follow the declaration order here.
struct Saved {
    int n = 0;                     // makes the id and the time
    std::string folder = "src";    // the entry's `folder`
    std::string day = "2024-05-02";
    std::string clock = "09:14:03";
    std::string author = "Zoë";
    std::string author_id = "u1";
    std::vector<std::string> files{"src/a.txt"};
    // Switches the text to an entry whose requests are not recorded yet: `requests_by: none` and
    // no bullets.
    bool waiting = false;
    std::string kind = "save";
};

// Eight hex digits padded with zeros, so text order follows number order: 25 gives `00000019`.
std::string tail_of(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", n);
    return buf;
}
std::string id_of(int n) { return "0190a1b2-c3d4-7e5f-8a9b-0000" + tail_of(n); }

// Colons in the clock become dashes for the file name: the defaults with n = 1 give
// `2024-05-02T09-14-03Z-00000001.md`, while `saved_at` in the text keeps its colons.
std::string name_of(const Saved& s) {
    std::string clock = s.clock;
    std::replace(clock.begin(), clock.end(), ':', '-');
    return s.day + "T" + clock + "Z-" + tail_of(s.n) + ".md";
}

// Builds the whole file: front matter, heading, requests and files. The space after the heading's
// number and the empty second bullet are there on purpose: the listing must trim the one and leave
// the other out of `why`.
std::string text_of(const Saved& s) {
    std::string out = "---\ntype: activity\nkind: " + s.kind + "\nschema: 2\nid: " + id_of(s.n) +
                      "\nworkspace: demo\nfolder: " + s.folder + "\nsession: S\nsession_id: s1\nauthor_id: " +
                      s.author_id + "\nauthor_name: \"" + s.author + "\"\nsaved_at: " + s.day + "T" + s.clock + "Z\n";
    out += s.waiting ? "activities: []\nrequests_by: none\n" : "activities: []\nrequests_by: ai\nrequests_model: m1\n";
    out += "app: \"tolvane-desktop 1.0.0\"\n---\n\n# Save " + std::to_string(s.n) + " \n\n";
    out += s.waiting ? "## Requests\n\nNo requests recorded.\n\n" : "## Requests\n\n- Fix it \xC2\xB7 a\n- \n\n";
    out += "## Files\n\n";
    // The literal is split before `1` because a hex escape takes every hex digit that follows;
    // joined, `\x92` and `1` would be read as one escape too large for a char.
    for (const auto& f : s.files) out += "#### " + f + " \xC2\xB7 changed \xC2\xB7 +1 \xE2\x88\x92" "1\n";
    return out;
}

class ActivityListing : public ::testing::Test {
protected:
    // The canonical path has its symbolic links resolved, so absolute paths built from `work`
    // compare equal to resolved ones.
    void SetUp() override { work = fs::canonical(dir.path()); }

    // `folder` decides where the file lies, while `s.folder` only goes into its text; the two can
    // differ, and nothing here keeps them in step.
    void put(const Saved& s, const fs::path& folder) { write_file(work / folder / ".tolvane/activity" / name_of(s), text_of(s)); }
    void put_root(const Saved& s) { write_file(work / ".tolvane/activity" / name_of(s), text_of(s)); }

    listing::Listing list(listing::Args args) {
        // EXPECT is used because ASSERT returns without a value and would not compile in this
        // function. After an error the caller gets a default Listing and carries on.
        auto got = listing::list(work, args);
        EXPECT_TRUE(got) << (got ? "" : got.error().described());
        return got ? got.value() : listing::Listing{};
    }
    static std::vector<std::string> ids(const listing::Listing& l) {
        std::vector<std::string> out;
        for (const auto& row : l.entries) out.push_back(row.id);
        return out;
    }

    testing_support::TempDir dir;
    fs::path work;
};

TEST_F(ActivityListing, PagesTwentyFiveEntriesNewestFirstFollowingBefore) {
    // The minute grows with n, so entry 25 is the newest and entry 1 the oldest.
    for (int n = 1; n <= 25; ++n) {
        Saved s;
        s.n = n;
        char clock[16];
        std::snprintf(clock, sizeof clock, "09:%02d:00", n);
        s.clock = clock;
        put(s, "src");
    }
    listing::Args args;
    args.limit = 10;
    std::vector<std::size_t> sizes;
    std::vector<bool> mores;
    std::vector<std::string> all;
    // Each round passes the last id of its page as `before`, and the next page starts just after
    // that entry. With 25 entries and a limit of 10 the pages hold 10, 10 and 5, and `more` turns
    // false on the last.
    for (int page = 0; page < 3; ++page) {
        const auto got = list(args);
        ASSERT_EQ(got.outcome, listing::Listing::Outcome::listed);
        EXPECT_FALSE(got.folder);
        EXPECT_FALSE(got.removed);
        EXPECT_TRUE(got.unread.empty());
        sizes.push_back(got.entries.size());
        mores.push_back(got.more);
        for (const auto& id : ids(got)) all.push_back(id);
        // Calling back() on an empty vector is undefined, so an empty page has to stop the test
        // here.
        ASSERT_FALSE(got.entries.empty());
        args.before = got.entries.back().id;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
    EXPECT_EQ(mores, (std::vector<bool>{true, true, false}));
    ASSERT_EQ(all.size(), 25u);
    EXPECT_EQ(all.front(), id_of(25));
    EXPECT_EQ(all.back(), id_of(1));

    // The JSON of one row, keys in order.
    listing::Args one;
    one.limit = 1;
    const auto first = list(one);
    EXPECT_EQ(listing::to_json(first).dump(),
              "{\"outcome\":\"listed\",\"folder\":null,\"removed\":false,\"entries\":[{\"id\":\"" + id_of(25) +
                  "\",\"path\":\"src/.tolvane/activity/2024-05-02T09-25-00Z-00000019.md\",\"folder\":\"src\","
                  "\"saved_by\":\"Zoë\",\"saved_at\":\"2024-05-02T09:25:00Z\",\"heading\":\"Save 25\",\"why\":"
                  "[\"Fix it\"],\"requests_pending\":false}],\"more\":true,\"unread\":[]}");

    listing::Args zero;
    // A limit of zero is valid: it gives no rows, but `more` still reports that entries exist.
    zero.limit = 0;
    const auto none = list(zero);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_TRUE(none.more);

    listing::Args unknown;
    unknown.limit = 10;
    // No entry has number 99. An id that matches nothing gets its own outcome instead of an empty
    // page or a restart from the newest entry.
    unknown.before = id_of(99);
    const auto lost = list(unknown);
    EXPECT_EQ(listing::to_json(lost).dump(), "{\"outcome\":\"unknown_entry\",\"id\":\"" + id_of(99) + "\"}");
}

TEST_F(ActivityListing, FiltersByAuthorFileAndDay) {
    Saved zoe{.n = 1, .files = {"src/x.txt"}};
    // The author id here is `zoë`, yet the search for ` ZOË ` must not find it: names are matched
    // without regard to case or outer spaces, ids only exactly. The file `srcs/x` likewise must
    // not match a search for `src`.
    Saved other{.n = 2, .author = "Bob", .author_id = "zoë", .files = {"srcs/x"}};
    // The file is `src` itself, so a search for `src` has to match the path as well as what lies
    // below it.
    Saved idonly{.n = 3, .author = "Al", .author_id = "zoë-x", .files = {"src"}};
    // This entry and the next are one second apart across midnight, which shows that `to` takes in
    // its whole day and nothing after it.
    Saved late{.n = 4, .day = "2024-05-02", .clock = "23:59:59"};
    Saved next{.n = 5, .day = "2024-05-03", .clock = "00:00:00"};
    Saved early{.n = 6, .day = "2024-04-30", .clock = "12:00:00"};
    Saved waiting{.n = 7, .day = "2024-05-01", .clock = "01:00:00", .waiting = true};
    // No case below expects number 8, because entries of a kind other than `save` are not listed.
    Saved not_save{.n = 8, .kind = "note"};
    for (const auto& s : {zoe, other, idonly, late, next, early, waiting, not_save}) put(s, "src");
    // The bytes are not valid UTF-8, so this file must yield no row in any case.
    write_file(work / "src/.tolvane/activity/2024-05-09T00-00-00Z-0000000a.md", std::string("\xff\xfe"));

    struct Case {
        const char* name;
        listing::Args args;
        std::vector<int> ns;
    };
    const auto with = [](auto fill) {
        listing::Args a;
        // Fifty is more than the entries written, so a missing row is due to the filter and not to
        // paging.
        a.limit = 50;
        fill(a);
        return a;
    };
    const std::vector<Case> cases = {
        {"author upper case", with([](auto& a) { a.author = " ZOË "; }), {5, 4, 1, 6, 7}},
        {"author id exactly", with([](auto& a) { a.author = "zoë-x"; }), {3}},
        {"file src", with([](auto& a) { a.file = "src"; }), {5, 4, 1, 6, 3, 7}},
        {"file absolute", with([&](auto& a) { a.file = (work / "srcs/x").string(); }), {2}},
        {"two days", with([](auto& a) {
             a.from = "2024-05-01";
             a.to = "2024-05-02";
         }),
         {4, 1, 2, 3, 7}},
        {"from alone", with([](auto& a) { a.from = "2024-05-02"; }), {5, 4, 1, 2, 3}},
        {"to alone", with([](auto& a) { a.to = "2024-05-01"; }), {6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = list(c.args);
        std::vector<std::string> want;
        for (int n : c.ns) want.push_back(id_of(n));
        auto have = ids(got);
        // Both sides are sorted, so this test checks which entries match and not their order; the
        // numbers in `ns` may stand in any order.
        std::sort(have.begin(), have.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(have, want);
    }

    // Equal bounds select that one day, which holds only entry 7. Its line `No requests recorded.`
    // is not a bullet, so `why` stays empty.
    const auto pending = list(with([](auto& a) { a.to = "2024-05-01"; a.from = "2024-05-01"; }));
    ASSERT_EQ(pending.entries.size(), 1u);
    EXPECT_TRUE(pending.entries[0].requests_pending);
    EXPECT_TRUE(pending.entries[0].why.empty());

    // After trimming, `.` names the working folder itself and not a file in it, so the answer is
    // `no_file`. A path that climbs out of the folder gets `outside` instead.
    EXPECT_EQ(listing::to_json(list(with([](auto& a) { a.file = " . "; }))).dump(),
              "{\"outcome\":\"no_file\",\"file\":\".\"}");
    EXPECT_EQ(listing::to_json(list(with([](auto& a) { a.file = "../x"; }))).dump(),
              "{\"outcome\":\"outside\",\"path\":\"../x\"}");
}

TEST_F(ActivityListing, FoldersRemovedNeverSavedAndLinkedOutside) {
    fs::create_directories(work / "src/app");
    put(Saved{.n = 1}, "src");
    // This file lies in the working folder's own activity folder but names `src`, so it must show
    // up when either of the two is listed.
    put_root(Saved{.n = 2, .folder = "src"});
    put_root(Saved{.n = 3, .folder = "/"});
    // No folder `gone` is made on disk; this entry is the only trace of it.
    put_root(Saved{.n = 4, .folder = "gone", .author = "Ann"});
    write_file(work / "top.txt", "x");

    listing::Args args;
    args.limit = 10;
    // The file does not exist, and the path still leads to the top-level folder `src`. Its rows
    // come from both places, and as their times are equal the higher number goes first.
    args.folder = "src/app/main.txt";
    auto got = list(args);
    EXPECT_EQ(got.folder, std::optional<std::string>("src"));
    EXPECT_EQ(ids(got), (std::vector<std::string>{id_of(2), id_of(1)}));

    // The root, a file directly in it and its own activity folder all resolve to `/`. That listing
    // shows every entry stored there, whichever folder it names, but not entry 1, which is stored
    // under `src`.
    for (const char* top : {"/", "top.txt", ".tolvane/activity"}) {
        SCOPED_TRACE(top);
        args.folder = top;
        got = list(args);
        EXPECT_EQ(got.folder, std::optional<std::string>("/"));
        EXPECT_EQ(ids(got), (std::vector<std::string>{id_of(4), id_of(3), id_of(2)}));
    }

    args.folder = "gone";
    got = list(args);
    EXPECT_TRUE(got.removed);
    EXPECT_EQ(got.folder, std::optional<std::string>("gone"));
    EXPECT_EQ(ids(got), std::vector<std::string>{id_of(4)});

    // The author filter leaves no rows, yet the folder still counts as removed and not as unknown:
    // that is settled before the filter applies.
    args.author = "Zed";
    got = list(args);
    EXPECT_EQ(got.outcome, listing::Listing::Outcome::listed);
    EXPECT_TRUE(got.removed);
    EXPECT_TRUE(got.entries.empty());
    args.author.reset();

    // With neither a folder on disk nor an entry naming it, the outcome is `not_found`.
    args.folder = "never";
    EXPECT_EQ(listing::to_json(list(args)).dump(), "{\"outcome\":\"not_found\",\"folder\":\"never\"}");
    args.folder = "../elsewhere";
    EXPECT_EQ(listing::to_json(list(args)).dump(), "{\"outcome\":\"outside\",\"path\":\"../elsewhere\"}");

    // A top-level folder whose `.tolvane` leads outside the working folder.
    testing_support::TempDir outside;
    // The outside folder stands in for a `.tolvane` folder, so the entry goes straight into its
    // `activity`.
    write_file(outside.path() / "activity" / name_of(Saved{.n = 9}), text_of(Saved{.n = 9}));
    fs::create_directories(work / "evil");
    fs::create_directory_symlink(outside.path(), work / "evil/.tolvane");
    // Without a folder argument the link does not fail the whole listing: its path is reported in
    // `unread` and entry 9 stays out. Asking for `evil` by name makes the same link the outcome of
    // the call.
    args.folder.reset();
    got = list(args);
    EXPECT_EQ(got.unread, std::vector<std::string>{"evil/.tolvane/activity"});
    for (const auto& id : ids(got)) EXPECT_NE(id, id_of(9));
    args.folder = "evil";
    EXPECT_EQ(listing::to_json(list(args)).dump(), "{\"outcome\":\"outside\",\"path\":\"evil/.tolvane/activity\"}");
}

// Sets up what the command needs to run through the dispatcher: managed app state, a window whose
// workspace and working folder are the temporary one, and a conversation in that window.
class ActivityListingCommand : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        tolvane::WindowState window;
        window.workspace_folder = dir.path();
        window.working_folder = dir.path();
        auto conversation = tolvane::Conversation::create();
        // The id is copied before the conversation is moved into the window, since the moved-from
        // object can no longer be relied on.
        conversation_id = conversation.id;
        window.conversations.add(std::move(conversation));
        app->windows.lock()->insert_or_assign("main", std::move(window));
        activity_capture::register_listing_commands(commands);
    }
    // The managed state is not a member of the fixture, so it has to be cleared or it would
    // outlast the test.
    void TearDown() override { tolvane::managed::clear(); }

    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
    std::string conversation_id;
};

TEST_F(ActivityListingCommand, BadArgumentsGetTheirTextAndChangeNoFile) {
    write_file(dir.path() / ".tolvane/activity" / name_of(Saved{.n = 1}), text_of(Saved{.n = 1}));
    struct Case {
        const char* name;
        nlohmann::json args;
        std::string error;
    };
    // The texts are compared whole. `2024-05-011` is a complete date with one digit too many,
    // while `2024-02-30` is well formed but names no real day, so each fails with its own message.
    const std::vector<Case> cases = {
        {"no limit", {{"conversationId", conversation_id}}, "command list_activity_entries missing required key limit"},
        {"short date",
         {{"conversationId", conversation_id}, {"limit", 10}, {"from", "2024-5-1"}},
         "invalid args `from` for command `list_activity_entries`: input contains invalid characters"},
        {"trailing",
         {{"conversationId", conversation_id}, {"limit", 10}, {"to", "2024-05-011"}},
         "invalid args `to` for command `list_activity_entries`: trailing input"},
        {"no such day",
         {{"conversationId", conversation_id}, {"limit", 10}, {"to", "2024-02-30"}},
         "invalid args `to` for command `list_activity_entries`: no possible date and time matching input"},
    };
    // Taken before the calls, so that a file added or removed by a refused call shows up as a
    // difference.
    const auto before = testing_support::relative_entries(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = testing_support::call_command(commands, "list_activity_entries", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
    EXPECT_EQ(testing_support::relative_entries(dir.path()), before);

    // The arguments that follow are valid, so with every window gone the call can only fail at
    // finding the window.
    app->windows.lock()->clear();
    const auto closed = testing_support::call_command(commands, "list_activity_entries",
                                                      {{"conversationId", conversation_id}, {"limit", 10}});
    EXPECT_EQ(closed.value, "Window state not found");
}

TEST_F(ActivityListingCommand, ListsThroughTheDispatcher) {
    // Stored at the root, so its path in the answer has no folder in front. `from` equals the
    // entry's own day, which counts as inside the range.
    write_file(dir.path() / ".tolvane/activity" / name_of(Saved{.n = 1, .folder = "/"}), text_of(Saved{.n = 1, .folder = "/"}));
    const auto answer = testing_support::call_command(commands, "list_activity_entries",
                                                      {{"conversationId", conversation_id}, {"limit", 10}, {"from", "2024-05-02"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["outcome"], "listed");
    // Indexing a const JSON array past its end is undefined, so the size must hold before the row
    // is read.
    ASSERT_EQ(answer.value["entries"].size(), 1u);
    EXPECT_EQ(answer.value["entries"][0]["path"], ".tolvane/activity/2024-05-02T09-14-03Z-00000001.md");
}

}  // namespace listing_test
}  // namespace
