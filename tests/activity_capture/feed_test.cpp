// The activity feed over real activity folders: order, paging by cursor, one copy per id, labels
// and filters, the listing cache (seen through its parse counter), links and bad files, and the
// command's argument and error texts.
#include "activity_capture/feed.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "activity_capture/commands.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {
namespace feed_test {

namespace fs = std::filesystem;
using activity_capture::feed::Cursor;
using activity_capture::feed::Filter;
using activity_capture::feed::ListingCache;
using nlohmann::json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A hand-written activity as the format stores it.
struct Act {
    std::string id;            // a UUID; its last 8 hex digits name the file
    std::string last_saved;    // "2025-03-01T10:00:00Z"
    std::string folder = "";   // the `folder` value
    // The feed filters on this id; the display name is the same in each text made here.
    std::string author = "u1";
    // When this is empty the text has no "Key files" section at all.
    std::vector<std::string> key_files = {};
    std::vector<std::string> files = {"a.md"};
    // This goes into the file name as well as the front matter, so two activities with the same id
    // and start share a name even when their last saves differ.
    std::string started = "2025-03-01T09:00:00Z";
};

// Writes the stored form by hand and not through the app's own writer, so these tests check the
// reader against a fixed format. The title ends in the last two digits of the id, which makes
// activities easy to tell apart: id 1 gives "Title of 01".
std::string activity_text(const Act& a) {
    std::string text = "---\ntype: activity\nschema: 2\nkind: activity\nid: " + a.id +
                       "\nworkspace: ws\nfolder: \"" + a.folder +
                       "\"\nsession: Morning\nsession_id: s-1\nauthor_id: " + a.author +
                       "\nauthor_name: \"Zoë\"\nagents: [claude]\nstarted_at: " + a.started +
                       "\nlast_saved_at: " + a.last_saved +
                       "\nsaves: 1\nfiles_changed: 1\ndescription_by: none\ntitle_by: ai\nkey_files_by: none\n"
                       "app: \"tolvane-desktop 1.2.3\"\n---\n\n# Title of " +
                       a.id.substr(a.id.size() - 2) + "\n\nWhat it did.\n\n";
    if (!a.key_files.empty()) {
        text += "## Key files\n\n";
        for (const auto& k : a.key_files) text += "- " + k + "\n";
        text += "\n";
    }
    // One save has a closing remark and the other has none, so both line forms are read. Their
    // times carry no seconds or zone.
    text += "## Saves\n\n- 2025-03-01 09:00 · e-1 · first pass\n- 2025-03-01 09:30 · e-2\n\n## Files\n\n";
    for (const auto& f : a.files) text += "- " + f + "\n";
    return text;
}

std::string file_name(const Act& a) {
    std::string stamp = a.started;
    // Colons become hyphens, so id 1 with the default start gives
    // `activity-2025-03-01T09-00-00Z-00000001.md`.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return "activity-" + stamp + "-" + a.id.substr(a.id.size() - 8) + ".md";
}

// Zero padding to eight digits makes text order follow number order, on which the tie-breaking
// test relies.
std::string uuid(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0190aaaa-0000-7000-8000-0000%08d", n);
    return buf;
}

// `n` has to stay within 0 to 59 to give a valid time. A larger number means a newer activity.
std::string minute(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2025-03-01T10:%02d:00Z", n);
    return buf;
}

class Feed : public ::testing::Test {
protected:
    // Returns the path so that a test can later touch or delete that file. The folder decides both
    // where the activity is stored and, below the top level, which label it gets.
    fs::path put(const Act& a, const std::string& folder = ".tolvane/activity") {
        const fs::path path = ws() / folder / file_name(a);
        write_file(path, activity_text(a));
        return path;
    }
    fs::path ws() const { return work.path(); }
    // Lists through the fixture's own cache, so the calls in one test share what was parsed
    // earlier and the counter adds up across them.
    activity_capture::feed::Feed list(std::optional<Cursor> before, std::uint64_t limit, Filter filter = {}) {
        auto feed = activity_capture::feed::list(ws(), before, limit, cache, filter);
        // A fatal assertion cannot be used in a function that returns a value. The failure is
        // recorded here, and an empty feed lets the caller go on.
        EXPECT_TRUE(feed.ok()) << (feed.ok() ? "" : feed.error());
        return feed.ok() ? *feed : activity_capture::feed::Feed{};
    }
    static std::vector<std::string> ids(const activity_capture::feed::Feed& feed) {
        std::vector<std::string> out;
        for (const auto& a : feed.activities) out.push_back(a.id);
        return out;
    }
    TempDir work;
    // A new cache for each test starts the parse counter at zero.
    ListingCache cache;
};

TEST_F(Feed, PagesNewestFirstBehindTheCursorWithTheWholeTimeline) {
    // Id and minute rise together, so the expected order is simply 24 down to 0.
    for (int i = 0; i < 25; ++i) put({uuid(i), minute(i)});
    auto first = list(std::nullopt, 20);
    ASSERT_EQ(first.activities.size(), 20u);
    EXPECT_TRUE(first.more);
    // The timeline covers the activities beyond the page too: 25 times for a page of 20.
    ASSERT_EQ(first.timeline.size(), 25u);
    EXPECT_EQ(first.timeline.front(), "2025-03-01T10:24:00Z");
    EXPECT_EQ(first.timeline.back(), "2025-03-01T10:00:00Z");
    EXPECT_EQ(first.activities.front().id, uuid(24));
    EXPECT_EQ(first.activities.back().id, uuid(5));

    const auto& last = first.activities.back();
    // The cursor is the last item's time and id, and that item is not repeated: the first page
    // ended at 5, so this one starts at 4.
    auto second = list(Cursor{last.last_saved_at, last.id}, 20);
    EXPECT_EQ(ids(second), (std::vector<std::string>{uuid(4), uuid(3), uuid(2), uuid(1), uuid(0)}));
    EXPECT_FALSE(second.more);
    EXPECT_EQ(second.timeline.size(), 25u);

    // A limit of 0: no page, `more` when any candidate exists, the timeline whole.
    auto none = list(std::nullopt, 0);
    EXPECT_TRUE(none.activities.empty());
    EXPECT_TRUE(none.more);
    EXPECT_EQ(none.timeline.size(), 25u);
    // A cursor older than everything: nothing, no more.
    auto past = list(Cursor{"2024-01-01T00:00:00+02:00", "z"}, 20);
    EXPECT_TRUE(past.activities.empty());
    EXPECT_FALSE(past.more);
    // A cursor whose activity is gone starts strictly below its pair; offsets are honoured.
    auto gone = list(Cursor{"2025-03-01T12:03:30+02:00", "x"}, 2);
    EXPECT_EQ(ids(gone), (std::vector<std::string>{uuid(3), uuid(2)}));
    EXPECT_TRUE(gone.more);
}

TEST_F(Feed, EqualTimesOrderByIdAndTheCursorYieldsTheOther) {
    put({uuid(1), minute(5)});
    put({uuid(2), minute(5)});
    auto page = list(std::nullopt, 1);
    // At equal times the higher id comes first.
    ASSERT_EQ(ids(page), std::vector<std::string>{uuid(2)});
    EXPECT_TRUE(page.more);
    // A cursor holding only the time would either repeat the first activity or skip the second.
    // The id settles it.
    auto next = list(Cursor{page.activities[0].last_saved_at, page.activities[0].id}, 1);
    EXPECT_EQ(ids(next), std::vector<std::string>{uuid(1)});
    EXPECT_FALSE(next.more);
}

TEST_F(Feed, OneCopyPerIdTheNewestEvenWhenTheFilterDropsIt) {
    put({uuid(1), minute(1), "", "u1"});
    // Same id and start give the same file name, so the second copy needs another folder to exist
    // beside the first.
    put({uuid(1), minute(9), "", "u2"}, "src/.tolvane/activity");
    auto all = list(std::nullopt, 10);
    ASSERT_EQ(all.activities.size(), 1u);
    // The newer copy, at minute 9, wins over the one at minute 1, and its path is given relative
    // to the workspace.
    EXPECT_EQ(all.activities[0].path, "src/.tolvane/activity/" + file_name({uuid(1), minute(9)}));
    EXPECT_EQ(all.activities[0].folder, "src");
    EXPECT_EQ(all.activities[0].author_id, "u2");
    // The older copy does belong to `u1`, but copies are merged before the filter runs. Filtering
    // first would bring the outdated copy back.
    EXPECT_TRUE(list(std::nullopt, 10, Filter{{}, {"u1"}}).activities.empty());
}

TEST_F(Feed, LabelsAndFiltersFollowTheTable) {
    put({uuid(1), minute(1), ""});
    put({uuid(2), minute(2), "docs"});
    // The stored value disagrees with the place on purpose: the file lies under `src`, so `src` is
    // its label and `zzz` is ignored.
    put({uuid(3), minute(3), "zzz", "u3"}, "src/.tolvane/activity");
    struct Case {
        const char* name;
        Filter filter;
        std::vector<std::string> ids;
    };
    // The first list of a filter holds folder labels and the second author ids. An empty list sets
    // no condition; with both filled, an activity has to match both.
    const std::vector<Case> cases = {
        {"no filter", {}, {uuid(3), uuid(2), uuid(1)}},
        {"root label", {{"/"}, {}}, {uuid(1)}},
        {"own folder value", {{"docs"}, {}}, {uuid(2)}},
        {"top-level folder wins over its value", {{"src"}, {}}, {uuid(3)}},
        {"the value of a top-level file is not its label", {{"zzz"}, {}}, {}},
        {"people match the author id", {{}, {"u3"}}, {uuid(3)}},
        {"people never match the author name", {{}, {"Zoë"}}, {}},
        {"both must hold", {{"src"}, {"u1"}}, {}},
        {"case matters", {{"SRC"}, {}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto feed = list(std::nullopt, 10, c.filter);
        EXPECT_EQ(ids(feed), c.ids);
        // The timeline is filtered as well, unlike the page limit, which leaves it whole.
        EXPECT_EQ(feed.timeline.size(), c.ids.size());
    }
    auto feed = list(std::nullopt, 10);
    // Newest first puts the activity of minute 1 last. With an empty folder value at the top level
    // its label is `/`.
    EXPECT_EQ(feed.activities[2].folder, "/");
    EXPECT_EQ(feed.activities[1].folder, "docs");
    EXPECT_EQ(feed.activities[0].folder, "src");
}

TEST_F(Feed, AnUnchangedFileIsNotReadAgainAndATouchedOneIs) {
    for (int i = 0; i < 3; ++i) put({uuid(i), minute(i)});
    const fs::path touched = put({uuid(7), minute(7)});
    list(std::nullopt, 20);
    EXPECT_EQ(cache.parsed_files(), 4u);
    list(std::nullopt, 20);
    // The same four files are answered from the cache, so the counter does not move.
    EXPECT_EQ(cache.parsed_files(), 4u);
    // Same text, new modification time: parsed anew.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), times, 0), 0);
    auto feed = list(std::nullopt, 20);
    // Four files were parsed at first, and the touched one makes five.
    EXPECT_EQ(cache.parsed_files(), 5u);
    EXPECT_EQ(feed.activities.size(), 4u);
    // A new file alone is parsed; a deleted one just goes.
    put({uuid(8), minute(8)});
    fs::remove(touched);
    feed = list(std::nullopt, 20);
    // The new file raises the count to six. The deleted one costs nothing and is gone from the
    // list, though it had been cached.
    EXPECT_EQ(cache.parsed_files(), 6u);
    EXPECT_EQ(ids(feed), (std::vector<std::string>{uuid(8), uuid(2), uuid(1), uuid(0)}));
}

TEST_F(Feed, LinksAndBadFilesAreLeftOutAndBadFilesAreTriedAgain) {
    TempDir outside;
    const fs::path real = put({uuid(1), minute(1)});
    // A link named like an activity file, to a valid activity file.
    Act linked{uuid(2), minute(2)};
    // The target is a complete, valid activity, so only its being a link can keep it out.
    write_file(outside.path() / file_name(linked), activity_text(linked));
    fs::create_symlink(outside.path() / file_name(linked), ws() / ".tolvane/activity" / file_name(linked));
    // A top-level folder whose `.tolvane` leads outside the workspace.
    Act away{uuid(3), minute(3)};
    // `lib/.tolvane` will point at `outside`, so `lib/.tolvane/activity` would lead to this file.
    // The activity is valid, and would show up if the link were followed.
    write_file(outside.path() / "activity" / file_name(away), activity_text(away));
    fs::create_directories(ws() / "lib");
    fs::create_symlink(outside.path(), ws() / "lib/.tolvane");
    // Named like one, but no activity; and one that is not UTF-8.
    write_file(ws() / ".tolvane/activity/activity-2025-03-01T09-00-00Z-00000004.md", "---\ntype: save\n---\n");
    Act bad{uuid(5), minute(5)};
    // The text is a valid activity up to the added byte, which can never occur in UTF-8.
    write_file(ws() / ".tolvane/activity" / file_name(bad), activity_text(bad) + "\xff\n");
    // A pipe named like one: never opened, so no listing can hang on it.
    ASSERT_EQ(::mkfifo((ws() / ".tolvane/activity/activity-2025-03-01T09-00-00Z-00000009.md").c_str(), 0600), 0);
    // Not named like one.
    Act other{uuid(6), minute(6)};
    // The content is valid here too, so it is the name that leaves this file out.
    write_file(ws() / ".tolvane/activity/notes.md", activity_text(other));

    auto feed = list(std::nullopt, 20);
    EXPECT_EQ(ids(feed), std::vector<std::string>{uuid(1)});
    // The good file and the two bad ones were read. The links, the pipe and `notes.md` were passed
    // over before parsing.
    EXPECT_EQ(cache.parsed_files(), 3u);
    feed = list(std::nullopt, 20);
    EXPECT_EQ(cache.parsed_files(), 5u);  // the two bad files are read again; the good one is not
    // Listing only reads: the stored text is unchanged.
    EXPECT_EQ(read_file(real), activity_text({uuid(1), minute(1)}));
}

TEST_F(Feed, KeyFilesSayWhetherTheyCanBeOpened) {
    Act a{uuid(1), minute(1)};
    a.files = {".hidden/k.md", "gone.md", "link.md", "src/k.md", "x.md"};
    // Two of these are missing from `files` below the change lists: none is, so what drops them is
    // not membership. The first has spaces around it, to be trimmed.
    a.key_files = {" src/k.md ", "x.md", "link.md", ".hidden/k.md", "gone.md"};
    put(a);
    write_file(ws() / "src/k.md", "k\n");
    write_file(ws() / "x.md", "x\n");
    write_file(ws() / ".hidden/k.md", "h\n");
    fs::create_symlink(ws() / "x.md", ws() / "link.md");
    auto feed = list(std::nullopt, 1);
    ASSERT_EQ(feed.activities.size(), 1u);
    const auto& keys = feed.activities[0].key_files;
    // `.hidden/k.md` exists and `gone.md` does not, yet both are dropped entirely, although both
    // stand in `files`. The rest keep the order of the key file list, not the sorted order of
    // `files`.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].path, "src/k.md");
    EXPECT_TRUE(keys[0].can_open);
    EXPECT_EQ(keys[1].path, "x.md");
    EXPECT_TRUE(keys[1].can_open);
    // A link stays in the list but is marked as not openable, even though its target is a regular
    // file in the workspace.
    EXPECT_EQ(keys[2].path, "link.md");
    EXPECT_FALSE(keys[2].can_open);
}

TEST_F(Feed, ANinthWorkspaceDropsTheOneStoredLongestAgo) {
    // The folders have to stay on disk until the end, because resolving their real paths below
    // requires that they exist.
    std::vector<std::unique_ptr<TempDir>> folders;
    for (int i = 0; i < 9; ++i) {
        folders.push_back(std::make_unique<TempDir>());
        ASSERT_TRUE(activity_capture::feed::list(folders.back()->path(), std::nullopt, 1, cache, {}).ok());
    }
    const auto kept = cache.kept_roots();
    ASSERT_EQ(kept.size(), 8u);
    // Nine were listed and eight are kept, so the first is gone and the second is now the oldest.
    // The cache names its roots by their resolved path, hence `canonical`.
    EXPECT_EQ(kept.front(), fs::canonical(folders[1]->path()));
    EXPECT_EQ(kept.back(), fs::canonical(folders[8]->path()));
    // Listing a kept workspace again moves it to the end.
    ASSERT_TRUE(activity_capture::feed::list(folders[1]->path(), std::nullopt, 1, cache, {}).ok());
    // Another listing refreshes the workspace's place without storing it twice, so the size stays
    // at eight and the next one to be dropped would be a different folder.
    EXPECT_EQ(cache.kept_roots().back(), fs::canonical(folders[1]->path()));
    EXPECT_EQ(cache.kept_roots().size(), 8u);
}

TEST_F(Feed, AListingThatBeganEarlierNeverReplacesTheMapOfOneThatBeganLater) {
    const fs::path file = put({uuid(1), minute(1)});
    bool nested = false;
    testing_support::HookOverride<void(const fs::path&)> overlap(
        activity_capture::feed::detail::before_store, [&](const fs::path&) {
            // The inner listing reaches this hook too. Without the flag it would start another
            // listing each time and never end.
            if (nested) return;
            nested = true;
            // The file changes after the first listing read it; a second listing reads it anew.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {2000000, 7}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
            // The inner listing runs start to finish while the outer one is stopped just before
            // storing, so the older result is the last to arrive.
            ASSERT_TRUE(activity_capture::feed::list(ws(), std::nullopt, 1, cache, {}).ok());
        });
    list(std::nullopt, 1);
    // One read by the outer listing and one by the inner.
    EXPECT_EQ(cache.parsed_files(), 2u);
    // The later listing's map (the new identity) was kept: nothing is read again.
    list(std::nullopt, 1);
    // Had the outer listing stored its map over the newer one, the cached modification time would
    // no longer match and the count would be 3.
    EXPECT_EQ(cache.parsed_files(), 2u);
}

TEST_F(Feed, FailuresComeBeforeTheCacheIsTouched) {
    put({uuid(1), minute(1)});
    struct Case {
        std::string at;
        std::string error;
    };
    // The fourth and fifth differ in kind: month 13 is outside its range, while 30 February has
    // valid parts that form no date. A date without a time, or a time without seconds, counts as
    // ended too early.
    const std::vector<Case> cases = {
        {"yesterday", "input contains invalid characters"},
        {"2025-03-01", "premature end of input"},
        {"2025-03-01T10:00", "premature end of input"},
        {"2025-13-01T10:00:00Z", "input is out of range"},
        {"2025-02-30T10:00:00Z", "no possible date and time matching input"},
        {"2025-03-01T10:00:00Zx", "trailing input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        auto feed = activity_capture::feed::list(ws(), Cursor{c.at, "x"}, 10, cache, {});
        ASSERT_FALSE(feed.ok());
        EXPECT_EQ(feed.error(), c.error);
    }
    auto missing = activity_capture::feed::list(ws() / "nope", std::nullopt, 10, cache, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "the workspace folder could not be read whole");
    // An activity file is present, so zero shows that the bad cursors were refused before anything
    // was read.
    EXPECT_EQ(cache.parsed_files(), 0u);
    // A failed listing leaves no trace either, so it cannot push a good workspace out of the
    // cache.
    EXPECT_TRUE(cache.kept_roots().empty());
}

class FeedCommand : public Feed {
protected:
    void SetUp() override {
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        // The command uses this managed cache, which is separate from the fixture's `cache`; the
        // counter of one says nothing about the other.
        tolvane::managed::manage(std::make_shared<ListingCache>());
        activity_capture::register_view_commands(commands);
    }
    void TearDown() override { tolvane::managed::clear(); }
    // Passing no folder gives a window that exists but has nothing open, which is a different
    // state from having no window.
    void show(const std::optional<fs::path>& folder) {
        tolvane::managed::get<tolvane::AppState>().windows.with([&](auto& windows) {
            tolvane::WindowState window;
            window.workspace_folder = folder;
            windows["main"] = std::move(window);
        });
    }
    testing_support::CommandAnswer call(const json& args) {
        return testing_support::call_command(commands, "list_activity_feed", args);
    }
    tolvane::Commands commands;
};

TEST_F(FeedCommand, AnswersTheFeedInTheUisKeyOrder) {
    // 10:00:00.750 at +01:00 is 09:00:00.750 UTC. The answer gives `2025-03-01T09:00:00Z`, in UTC
    // and without the fraction, both on the activity and in the timeline.
    Act a{uuid(1), "2025-03-01T10:00:00.750+01:00"};
    a.key_files = {"a.md"};
    put(a, "docs/.tolvane/activity");
    // With a file in both places, `can_open` is true whether the key file is looked up from `docs`
    // or from the workspace.
    write_file(ws() / "docs/a.md", "a\n");
    write_file(ws() / "a.md", "a\n");
    show(ws());
    auto answer = call(json{{"limit", 5}, {"filter", json::object()}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // The save times gain seconds and a zone, and a save without a remark gives `null` instead of
    // leaving the key out.
    const std::string expected = testing_support::compact_json(R"({
      "activities": [{
        "id": ")" + uuid(1) + R"(",
        "path": "docs/.tolvane/activity/)" + file_name(a) + R"(",
        "folder": "docs",
        "title": "Title of 01",
        "description": "What it did.",
        "author_id": "u1",
        "author_name": "Zoë",
        "started_at": "2025-03-01T09:00:00Z",
        "last_saved_at": "2025-03-01T09:00:00Z",
        "key_files": [{"path": "a.md", "can_open": true}],
        "files": ["a.md"],
        "saves": [
          {"id": "e-1", "saved_at": "2025-03-01T09:00:00Z", "gloss": "first pass"},
          {"id": "e-2", "saved_at": "2025-03-01T09:30:00Z", "gloss": null}
        ]
      }],
      "more": false,
      "timeline": ["2025-03-01T09:00:00Z"]
    })");
    // Comparing parsed values ignores key order, so this checks the content only.
    EXPECT_EQ(answer.value, json::parse(expected));
    // The answer keeps the UI's key order (the dispatcher's copy above sorts keys).
    auto feed = activity_capture::feed::list(ws(), std::nullopt, 5, cache, {});
    ASSERT_TRUE(feed.ok());
    // Comparing the text is what pins the order of the keys.
    EXPECT_EQ(activity_capture::feed::to_json(*feed).dump(), expected);
}

TEST_F(FeedCommand, BadArgumentsAndMissingFoldersAnswerTheirTexts) {
    put({uuid(1), minute(1)});
    show(ws());
    struct Case {
        const char* name;
        json args;
        std::string error;
    };
    // The first four fail while the arguments are read, so their texts name the command. The last
    // has the right shape and fails in the listing, so its text comes through as it is.
    const std::vector<Case> cases = {
        {"no limit", json{{"filter", json::object()}}, "command list_activity_feed missing required key limit"},
        {"no filter", json{{"limit", 1}}, "command list_activity_feed missing required key filter"},
        {"negative limit", json{{"limit", -1}, {"filter", json::object()}},
         "invalid args `limit` for command `list_activity_feed`: invalid value: expected a non-negative integer"},
        {"cursor without id", json{{"before", json{{"lastSavedAt", "2025-03-01T10:00:00Z"}}}, {"limit", 1}, {"filter", json::object()}},
         "invalid args `before` for command `list_activity_feed`: missing field `id`"},
        {"cursor time", json{{"before", json{{"lastSavedAt", "yesterday"}, {"id", "x"}}}, {"limit", 1}, {"filter", json::object()}},
         "input contains invalid characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, json(c.error));
    }
    // The array forms of the cursor and the filter.
    auto arrays = call(json{{"before", json::array({"2025-03-01T10:05:00Z", "z"})}, {"limit", 3}, {"filter", json::array({json::array({"/"})})}});
    ASSERT_TRUE(arrays.ok) << arrays.value.dump();
    EXPECT_EQ(arrays.value["activities"].size(), 1u);

    show(std::nullopt);
    auto no_folder = call(json{{"limit", 1}, {"filter", json::object()}});
    EXPECT_EQ(no_folder.value, json("No workspace folder open"));
    // Removing the window altogether gives the same text as a window without a folder.
    tolvane::managed::get<tolvane::AppState>().windows.with([](auto& windows) { windows.clear(); });
    auto no_state = call(json{{"limit", 1}, {"filter", json::object()}});
    EXPECT_EQ(no_state.value, json("No workspace folder open"));
}

}  // namespace feed_test
}  // namespace
