// The workspace record file on real files: records this build must not write over, records that
// are set aside, a record that keeps every key it knows through a change, the listing, and
// concurrent changes of one record.
#include "workspaces/record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <thread>
#include <vector>

#include "json/json.h"
#include "project_records/state_version.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/own_process.h"
#include "support/stacked_folder.h"
#include "workspaces/artifacts.h"

namespace {
namespace record_test {

namespace fs = std::filesystem;
using nlohmann::json;
using workspace_tests::nested;
using workspace_tests::StoreTest;

using RecordTest = StoreTest;

// Every project-state key in the form it is written, comments and comment_sync with nested keys
// out of byte order: the store must keep them all, in order, through a change it does not touch
// them in.
const std::string FIXTURE_BEFORE_STORAGE = R"({
  "version": 3,
  "path": "/tmp/w",
  "saved_as": [
    "/private/tmp/w"
  ],
  "last_setup": {
    "claude": {
      "provider": "claude"
    },
    "openai": {
      "provider": "openai",
      "model": "gpt"
    }
  },
  "always_allowed": [
    "bash:ls",
    "read:*"
  ],
  "ids": [
    "c2",
    "c1"
  ],
  "conversations": [
    {
      "id": "c1",
      "title": "First",
      "setup": {},
      "read_seq": 0
    }
  ],
  "open": [
    "c2"
  ],
  "active_id": "c2",
  "tabs": [
    {
      "id": "t1",
      "label": "Tab"
    }
  ],
  "active_tab_id": "t1",
  "past_conversation_ids": [
    "c0"
  ],
  "sessions": [
    {
      "id": "s1",
      "name": "Feature",
      "branch": "feature",
      "worktree_path": "/data/sessions/session-1",
      "open": [],
      "active_id": null,
      "fork_point": null
    }
  ],
  "active_session_id": "s1",
  "auto_named_sessions": 4,
  "referenced_folders": [
    {
      "id": "ref-1",
      "path": "/ref",
      "mode": "read_only",
      "kind": "git_repo"
    }
  ],
  "storage": )";
const std::string FIXTURE_AFTER_STORAGE = R"(,
  "artifacts": {
    "reports/q3.html": {
      "id": "p1",
      "token": "tok",
      "url": "https://example.test/p/tok",
      "scopeType": "org",
      "scopeId": "o1",
      "contentHash": "abc",
      "publishedAt": 1700000000
    }
  },
  "comments": {
    "reports/q3.html": [
      {
        "id": "m1",
        "selector": "#a",
        "preview": "p",
        "body": "b",
        "author": {
          "name": "N",
          "initials": "N",
          "color": "#0f766e"
        },
        "createdAt": "2024-01-01T00:00:00Z",
        "origin": "local"
      }
    ]
  },
  "comment_sync": {
    "reports/q3.html": {
      "pageId": "p1",
      "cursor": "c9"
    }
  }
})";

TEST_F(RecordTest, AFixtureKeepsEveryKeyItKnowsThroughASet) {
    put(record_of(), FIXTURE_BEFORE_STORAGE + "{}" + FIXTURE_AFTER_STORAGE);
    ASSERT_TRUE(set("k", 1).ok);
    EXPECT_EQ(bytes_of(record_of()), FIXTURE_BEFORE_STORAGE + "{\n    \"k\": 1\n  }" + FIXTURE_AFTER_STORAGE);
}

TEST_F(RecordTest, AnEmptyObjectReadsAsTheEmptyRecordAndUnknownKeysAreDropped) {
    put(record_of(), "{}");
    auto empty = workspaces::read(record_of());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->version, 0u);
    EXPECT_EQ(empty->path, "");

    put(record_of(), R"({"version":2,"path":"/tmp/w","unknown":{"a":1},"active_tab_id":null,"tabs":[]})");
    ASSERT_TRUE(set("k", false).ok);
    EXPECT_EQ(bytes_of(record_of()),
              "{\n  \"version\": 3,\n  \"path\": \"/tmp/w\",\n  \"last_setup\": {},\n  \"open\": [],\n"
              "  \"active_id\": null,\n  \"sessions\": [],\n  \"active_session_id\": null,\n"
              "  \"auto_named_sessions\": 0,\n  \"referenced_folders\": [],\n  \"storage\": {\n"
              "    \"k\": false\n  }\n}");
}

// Reading the newer record turns state saving off for the rest of the process.
TEST_F(RecordTest, ANewerRecordIsNeverWrittenAndTurnsStateSavingOff) {
    if (testing_support::ran_in_own_process()) return;
    const std::string newer = R"({"version":4,"path":"/tmp/w","storage":{"k":1},"path":"dup"})";
    put(record_of(), newer);
    testing_support::LogCapture log;
    auto refused = set("k", 2);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "data/workspaces/6cc129dd/workspace.json is from a newer build; this build does not write it");
    EXPECT_EQ(bytes_of(record_of()), newer);
    EXPECT_EQ(get("k"), nullptr);
    EXPECT_TRUE(project_records::state_saving_off());
    EXPECT_TRUE(log.contains("data/workspaces/6cc129dd/workspace.json: schema version 4 is newer than supported 3; "
                             "saves disabled this session to preserve the file."));
    auto reason = workspaces::load_or_unread("/tmp/w");
    ASSERT_FALSE(reason);
    EXPECT_EQ(reason.error(), "Newer");
    EXPECT_FALSE(fs::exists(record_of().string() + ".unreadable"));
}

TEST_F(RecordTest, UnparsableRecordsAreSetAsideByTheNextSet) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"path given twice", R"({"version":3,"path":"/tmp/w","path":"/tmp/w","storage":{"old":1}})"},
        {"a project-state key given twice", R"({"open":[],"open":[],"storage":{"old":1}})"},
        {"an artifact key given twice",
         R"({"artifacts":{"a":{"id":"1","id":"2","token":"","url":"","scopeType":"","scopeId":"","contentHash":"","publishedAt":1}}})"},
        {"a comment key given twice",
         R"({"comments":{"p":[{"id":"1","id":"2","selector":"","preview":"","body":"","createdAt":"",)"
         R"("author":{"name":"","initials":"","color":""}}]}})"},
        {"an author key given twice",
         R"({"comments":{"p":[{"id":"1","selector":"","preview":"","body":"","createdAt":"",)"
         R"("author":{"name":"a","name":"b","initials":"","color":""}}]}})"},
        {"a comment that does not read", R"({"comments":{"p":[{"id":"1"}]}})"},
        {"a page binding key given twice", R"({"comment_sync":{"p":{"pageId":"a","pageId":"b"}}})"},
        {"not JSON", "{\"storage\":"},
        {"version 5 with broken JSON", "{\"version\":5,\"storage\":}"},
        {"not an object", "[3,\"/tmp/w\"]"},
        {"storage of the wrong type", R"({"storage":[1]})"},
        {"128 nesting levels", "{\"storage\":{\"k\":" + nested(126).dump() + "}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(record_of(), c.bytes);
        EXPECT_FALSE(workspaces::read(record_of())) << "reads";
        EXPECT_EQ(get("old"), nullptr);
        EXPECT_EQ(bytes_of(record_of()), c.bytes) << "a load leaves it alone";
        ASSERT_TRUE(set("new", 1).ok);
        EXPECT_EQ(bytes_of(record_of().string() + ".unreadable"), c.bytes);
        const json written = json::parse(bytes_of(record_of()));
        EXPECT_EQ(written["storage"], (json{{"new", 1}}));
        EXPECT_FALSE(written.contains("artifacts"));
    }
}

// A record cut short (a crash, a full disk, a sync tool) inside a character of a non-ASCII name
// is a text cut short like any other, not bytes of another encoding: it is set aside and rebuilt,
// so the folder's sessions come back and its saves go on. A cut anywhere else in it stays a read
// failure (the case below this one).
TEST_F(RecordTest, ARecordCutInsideACharacterIsSetAsideByTheNextSet) {
    const std::string text = R"({"version":3,"path":"/tmp/w","storage":{"old":"Café ✓ 😀"}})";
    for (const std::string_view character : {"é", "✓", "😀"}) {
        for (std::size_t kept = 1; kept < character.size(); ++kept) {
            SCOPED_TRACE(std::string(character) + " cut after " + std::to_string(kept) + " byte(s)");
            const std::string cut = text.substr(0, text.find(character) + kept);
            fs::remove(record_of().string() + ".unreadable");
            put(record_of(), cut);
            auto read = workspaces::read(record_of());
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, workspaces::Unread::Kind::Unreadable);
            ASSERT_TRUE(set("new", 1).ok);
            EXPECT_EQ(bytes_of(record_of().string() + ".unreadable"), cut);
            EXPECT_EQ(json::parse(bytes_of(record_of()))["storage"], (json{{"new", 1}}));
        }
    }
}

TEST_F(RecordTest, RepeatedKeysInsideMapsAndValuesKeepTheLastOne) {
    put(record_of(), R"({"path":"/tmp/w","storage":{"k":1,"k":{"a":1,"a":2}},"comments":{"p":[],"p":[)"
                     R"({"id":"m1","selector":"#a","preview":"","body":"","author":{"name":"N","initials":"N",)"
                     R"("color":"red"},"createdAt":""}]},"comment_sync":{"p":{"pageId":"A"},"p":{"pageId":"B"}}})");
    EXPECT_EQ(get("k"), (json{{"a", 2}}));
    auto record = workspaces::read(record_of());
    ASSERT_TRUE(record);
    ASSERT_EQ(record->comments.at("p").size(), 1u);
    EXPECT_EQ(record->comments.at("p")[0].id, "m1");
    EXPECT_EQ(record->comment_sync.at("p").page_id, "B");
}

TEST_F(RecordTest, ARecordThatCannotBeReadOrMovedIsNotWritten) {
    // Bytes that are not UTF-8: a read failure, never set aside.
    const std::string latin1 = "{\"path\":\"caf\xe9\"}";
    put(record_of(), latin1);
    testing_support::LogCapture log;
    auto refused = set("k", 1);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "data/workspaces/6cc129dd/workspace.json could not be read (stream did not contain valid "
                             "UTF-8); it is not written");
    EXPECT_EQ(bytes_of(record_of()), latin1);
    EXPECT_FALSE(fs::exists(record_of().string() + ".unreadable"));
    EXPECT_TRUE(log.contains("Failed to read data/workspaces/6cc129dd/workspace.json ("));
    EXPECT_EQ(workspaces::load_or_unread("/tmp/w").error(), "Failed(\"stream did not contain valid UTF-8\")");

    // A folder where the record belongs.
    fs::remove(record_of());
    fs::create_directories(record_of() / "inner");
    auto folder = set("k", 1);
    ASSERT_FALSE(folder.ok);
    EXPECT_NE(folder.value.get<std::string>().find(" could not be read ("), std::string::npos) << folder.value;

    // An unparsable record whose `.unreadable` name is taken by a folder that is not empty.
    fs::remove_all(record_of());
    put(record_of(), "not json");
    fs::create_directories(record_of().string() + ".unreadable/x");
    auto stuck = set("k", 1);
    ASSERT_FALSE(stuck.ok);
    EXPECT_EQ(stuck.value.get<std::string>().rfind("data/workspaces/6cc129dd/workspace.json could not be set aside (", 0),
              0u)
        << stuck.value;
    EXPECT_EQ(bytes_of(record_of()), "not json");
}

TEST_F(RecordTest, ARecordOfAnotherFolderWithTheSameKeyIsRefused) {
    const std::string other = R"({"version":3,"path":"/somewhere/else","storage":{"k":"theirs"}})";
    put(record_of(), other);
    testing_support::LogCapture log;
    auto refused = set("k", "mine");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "data/workspaces/6cc129dd/workspace.json belongs to another folder; it is not written");
    EXPECT_EQ(bytes_of(record_of()), other);
    EXPECT_EQ(get("k"), nullptr);
    bool logged = false;
    for (const auto& line : log.lines()) {
        if (line.level == logging::Level::error && line.message.find("/somewhere/else") != std::string::npos)
            logged = true;
    }
    EXPECT_TRUE(logged);
}

// The file's inode and change time: another after every write, which replaces the file by a rename.
std::pair<ino_t, std::int64_t> written_stamp(const fs::path& file) {
    struct stat found {};
    EXPECT_EQ(::stat(file.c_str(), &found), 0) << file;
    return {found.st_ino, std::int64_t{found.st_ctim.tv_sec} * 1'000'000'000 + found.st_ctim.tv_nsec};
}

TEST_F(RecordTest, AnUpdateWritesOnlyARecordThatChangedAndReadsAgainOneChangedBehindIt) {
    ASSERT_TRUE(set("k", 1).ok);
    const auto first = written_stamp(record_of());
    const std::string bytes = bytes_of(record_of());

    // The same value, and a change that changes nothing: the file is not written again.
    ASSERT_TRUE(set("k", 1).ok);
    ASSERT_TRUE(workspaces::update("/tmp/w", [](workspaces::WorkspaceFile&) {}));
    EXPECT_EQ(written_stamp(record_of()), first);
    EXPECT_EQ(bytes_of(record_of()), bytes);

    // Replaced behind the store (another name renamed over it): the update starts from what the
    // file holds now.
    const fs::path other = record_of().string() + ".other";
    put(other, R"({"version":3,"path":"/tmp/w","storage":{"k":2,"theirs":true}})");
    fs::rename(other, record_of());
    ASSERT_TRUE(set("mine", 3).ok);
    EXPECT_EQ(get("k"), 2);
    EXPECT_EQ(get("theirs"), true);
    EXPECT_EQ(get("mine"), 3);

    // Removed behind it: written whole again, even by a change that changes nothing.
    fs::remove(record_of());
    ASSERT_TRUE(workspaces::update("/tmp/w", [](workspaces::WorkspaceFile&) {}));
    ASSERT_TRUE(fs::exists(record_of()));
    EXPECT_EQ(get("mine"), nullptr);
}

TEST_F(RecordTest, AWriteThatFailedIsMadeByTheNextUpdateOfTheSameRecord) {
    ASSERT_TRUE(set("k", 1).ok);
    const std::string bytes = bytes_of(record_of());
    // A file size limit fails the write of a larger record (the file's read still works).
    const std::string large(20000, 'x');
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto refused = set("big", large);
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("File too large"), std::string::npos) << refused.value;
    EXPECT_EQ(bytes_of(record_of()), bytes);

    // The same change again is written: what failed was never taken for written.
    ASSERT_TRUE(set("big", large).ok);
    EXPECT_EQ(get("big"), large);
    EXPECT_NE(bytes_of(record_of()).find(large), std::string::npos);
}

TEST_F(RecordTest, AnEditInPlaceThatLeavesTheFileItsSizeAndTimesIsNotTakenForTheWrittenRecord) {
    // A file system whose change time is its modification time (exFAT): an edit in place of the
    // same size, its time set back, leaves every part of the file's stamp as the write left it.
    // On any file system an edit in the clock tick of the write does the same.
    std::string why;
    const testing_support::TempDir parent;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!odd) GTEST_SKIP() << why;
    const fs::path store = odd->root() / "workspaces";
    const auto put_value = [&](const std::string& key, int value) {
        return workspaces::update_in(store, "/tmp/w", [&](workspaces::WorkspaceFile& record) {
            record.storage[key] = json(value);
        });
    };
    ASSERT_TRUE(put_value("k", 1));
    const fs::path file = store / "6cc129dd" / "workspace.json";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string text = bytes_of(file);
    const auto at = text.find("\"k\": 1");
    ASSERT_NE(at, std::string::npos) << text;
    text[at + 5] = '2';
    {
        std::fstream edit(file, std::ios::binary | std::ios::in | std::ios::out);
        edit.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(std::tie(after.st_ino, after.st_size, after.st_mtim.tv_sec, after.st_mtim.tv_nsec, after.st_ctim.tv_sec,
                       after.st_ctim.tv_nsec),
              std::tie(before.st_ino, before.st_size, before.st_mtim.tv_sec, before.st_mtim.tv_nsec,
                       before.st_ctim.tv_sec, before.st_ctim.tv_nsec));

    ASSERT_TRUE(put_value("mine", 3));
    const auto stored = workspaces::read(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->storage.at("k"), json(2));
    EXPECT_EQ(stored->storage.at("mine"), json(3));
}

// Where the data folder's change times only follow the modified time (exFAT, and a FUSE folder
// over it), a stamp that settled proves no more than a fresh one: another writer's edit in place of
// the same size, its times put back, is kept by every later update and seen by `still_written`.
// On the temporary folder's own file system the edit moves the change time and is seen anyway.
TEST_F(RecordTest, AnEditInPlaceBehindASettledStampIsKeptWhereChangeTimesFollowTheModifiedTime) {
    const testing_support::TempDir parent;
    std::string why;
    auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!exfat) GTEST_SKIP() << why;
    auto stacked = testing_support::StackedFolder::mount(parent.path(), why);
    if (!stacked) GTEST_SKIP() << why;
    const struct {
        const char* name;
        fs::path store;
    } places[] = {{"the temporary folder", parent.path() / "workspaces"},
                  {"exFAT", exfat->root() / "workspaces"},
                  {"a FUSE folder over exFAT", stacked->root() / "workspaces"}};
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        const fs::path file = place.store / "6cc129dd" / "workspace.json";
        const auto put_value = [&](const std::string& key, const json& value, std::uint64_t& mark) {
            return workspaces::update_in(
                place.store, "/tmp/w", [&](workspaces::WorkspaceFile& record) { record.storage[key] = value; }, mark);
        };
        std::uint64_t mark = 0;
        ASSERT_TRUE(put_value("note", "aaaa", mark));
        ASSERT_NE(mark, 0u);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        // Until the stamp is settled; then an update that changes nothing, which trusts it from then on.
        const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!workspaces::stamp_settled(ns(before.st_mtim), ns(before.st_ctim)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(workspaces::stamp_settled(ns(before.st_mtim), ns(before.st_ctim)));
        std::uint64_t unchanged = 0;
        ASSERT_TRUE(put_value("note", "aaaa", unchanged));
        EXPECT_EQ(unchanged, mark);
        EXPECT_TRUE(workspaces::still_written(place.store, "/tmp/w", mark));

        // Another writer: "aaaa" to "bbbb" in place, and the old times back (touch -r).
        std::string text = bytes_of(file);
        const auto at = text.find("\"aaaa\"");
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at + 1, 4, "bbbb");
        {
            std::fstream edit(file, std::ios::binary | std::ios::in | std::ios::out);
            edit.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

        EXPECT_FALSE(workspaces::still_written(place.store, "/tmp/w", mark));
        std::uint64_t later = 0;
        ASSERT_TRUE(put_value("mine", 3, later));
        const auto stored = workspaces::read(file);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->storage.at("note"), json("bbbb"));
        EXPECT_EQ(stored->storage.at("mine"), json(3));
    }
}

TEST_F(RecordTest, UnreadTextsAndTheListingOfRecords) {
    EXPECT_EQ((workspaces::Unread{workspaces::Unread::Kind::Failed, "a \"b\"\\c\n\x01"}).text(),
              "Failed(\"a \\\"b\\\"\\\\c\\n\\u{1}\")");
    EXPECT_EQ((workspaces::Unread{workspaces::Unread::Kind::Unreadable, {}}).text(), "Unreadable");

    auto none = workspaces::all_files_in(root / "absent");
    EXPECT_TRUE(none.records.empty());
    EXPECT_TRUE(none.complete);

    ASSERT_TRUE(set("k", 1, "/a").ok);
    ASSERT_TRUE(set("k", 1, "/b").ok);
    fs::create_directories(root / "00000000");  // no record: passed over
    put(root / "11111111" / "workspace.json", "broken");
    auto listed = workspaces::all_files_in(root);
    EXPECT_EQ(listed.records.size(), 2u);
    EXPECT_TRUE(listed.complete);

    put(root / "plainfile", "x");
    testing_support::LogCapture log;
    auto partial = workspaces::all_files_in(root);
    EXPECT_EQ(partial.records.size(), 2u);
    EXPECT_FALSE(partial.complete);
    EXPECT_TRUE(log.contains("Failed to read data/workspaces/plainfile/workspace.json (Not a directory)"));
}

TEST_F(RecordTest, ConcurrentSetsAndAnArtifactSaveAllLand) {
    app->windows.with([](auto& map) { map["main"].workspace_folder = "/tmp/w"; });
    constexpr int THREADS = 8;
    constexpr int SETS = 250;
    std::vector<std::thread> threads;
    std::vector<int> failures(THREADS + 1, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < SETS; ++i) {
                char key[32];
                std::snprintf(key, sizeof key, "t%d-%03d", t, i);
                if (!workspaces::set_project_storage("/tmp/w", key, i)) ++failures[t];
            }
        });
    }
    threads.emplace_back([&] {
        const artifacts::PublishedArtifact artifact{"p1", "tok", "u", "team", "t1", "h", 5};
        if (!artifacts::save_published_artifact(app->windows, "main", "/tmp/w/reports/q3.html", artifact))
            ++failures[THREADS];
    });
    for (auto& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);

    auto record = workspaces::read(record_of());
    ASSERT_TRUE(record);
    ASSERT_EQ(record->storage.size(), static_cast<std::size_t>(THREADS * SETS));
    const auto parsed = ::json::parse_ordered(bytes_of(record_of())).value();
    std::string previous;
    for (const auto& [key, value] : parsed["storage"].items()) {
        EXPECT_LT(previous, key);
        previous = key;
    }
    EXPECT_EQ(record->artifacts.count("reports/q3.html"), 1u);
}

}  // namespace record_test
}  // namespace
