// The copy of an older layout's project states and stores into one workspace record per real
// folder, and of its app-wide store into `storage.json`, on real files and a real symlink.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/poll.h"
#include "store_fixture.h"
#include "workspaces/first_run.h"
#include "private_folders/private_folders.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace {
namespace first_run_records_test {

namespace fs = std::filesystem;
using workspaces::first_run::copy_workspace_records;
using workspaces::first_run::Spellings;

// Each test writes older files into `legacy`, runs the copy into the record store at `root`, which
// comes from `StoreTest`, and reads the result back through the workspace calls. `folder` and
// `link` are two spellings of one real directory, so a test can pick either as an older key and
// still look for one record.
class RecordsCopyTest : public workspace_tests::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        legacy = home.root() / "legacy";
        data = accounts::data_dir().value();
        fs::create_directories(legacy);
        fs::create_directories(home.root() / "p");
        // The path is made canonical because the expectations compare it with the real path the
        // copy resolves. A temporary root reached through a symlink would otherwise give a
        // different text.
        folder = fs::canonical(home.root() / "p").string();
        // Only the parent can be made canonical here, since the link does not exist yet and
        // resolving it later would just give `folder`. Both share that parent, so "l" sorts before
        // "p" and the link is the first key in byte order.
        link = (fs::canonical(home.root()) / "l").string();
        fs::create_directory_symlink(folder, link);
    }

    void legacy_file(const std::string& name, const nlohmann::json& value) const {
        testing_support::write_file(legacy / name, value.dump());
    }
    // A bare project-state.json entry holding the given conversation ids.
    static nlohmann::json state_with(const std::vector<std::string>& ids) {
        // Starting from an explicit array keeps an empty id list as `[]`; a default value would be
        // null.
        nlohmann::json conversations = nlohmann::json::array();
        for (const auto& id : ids) conversations.push_back({{"id", id}, {"title", "t " + id}});
        return {{"conversations", conversations}};
    }
    std::optional<workspaces::WorkspaceFile> record(const std::string& path) const {
        return workspaces::load_in(root, path);
    }
    static std::vector<std::string> conversation_ids(const workspaces::WorkspaceFile& file) {
        std::vector<std::string> ids;
        for (const auto& c : file.state.lists.conversations.conversations) ids.push_back(c.id);
        return ids;
    }
    // Comparing raw bytes also catches a changed key order or layout, which comparing parsed
    // records would hide.
    std::string record_bytes(const std::string& path) const {
        return bytes_of(private_folders::workspace_dir_in(root, path).value() / "workspace.json");
    }
    // The result has two levels: an empty optional means there is no answer at all, while
    // `all_copied` being false reports that some folder was left behind.
    std::optional<workspaces::first_run::RecordsCopy> run() const {
        return copy_workspace_records(legacy, data, root);
    }

    fs::path legacy;
    fs::path data;
    std::string folder;
    std::string link;
};

TEST_F(RecordsCopyTest, NothingOlderWritesNothing) {
    const auto answer = run();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->all_copied);
    EXPECT_TRUE(answer->copied.empty());
    // The store root must stay absent, so a run with nothing to copy may not even create empty
    // folders.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(data / "storage.json"));
}

// Both spellings of one folder become one record named by the real path: the first key in byte
// order makes it, the other adds its conversations and store keys and its spelling.
TEST_F(RecordsCopyTest, TwoSpellingsOfOneFolderMakeOneRecord) {
    // Whichever spelling sorts first makes the record.
    const std::string first = std::min(folder, link);
    const std::string second = std::max(folder, link);
    // The first key brings c1 and c2. From the second, c2 is already there and c3 is listed twice,
    // so the merge has to check ids it added itself as well as those it started with; the result
    // is c1, c2, c3.
    legacy_file("project-state.json", {{first, state_with({"c1", "c2"})}, {second, state_with({"c2", "c3", "c3"})}});
    // Both spellings hold `k`, and the record's maker keeps its value "first". Only the key it
    // lacks, `only`, is taken from the second spelling.
    legacy_file("project-storage.json", {{first, {{"k", "first"}}}, {second, {{"k", "second"}, {"only", 2}}},
                                         {"app", {{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}}}});
    const auto answer = run();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->all_copied);
    // Each older key is paired with the real path its data went to, so the link appears here
    // although it has no record of its own.
    EXPECT_EQ(answer->copied, (Spellings{{first, folder}, {second, folder}}));
    const auto made = record(folder);
    ASSERT_TRUE(made);
    // The real path already names the record, so only the other spelling is listed.
    EXPECT_EQ(made->saved_as, std::vector<std::string>{link});
    EXPECT_EQ(conversation_ids(*made), (std::vector<std::string>{"c1", "c2", "c3"}));
    EXPECT_EQ(get("k", folder), "first");
    EXPECT_EQ(get("only", folder), 2);
    // The exact text fixes the layout of the app store: keys sorted at both depths, two spaces of
    // indent and no newline at the end.
    EXPECT_EQ(testing_support::read_file(data / "storage.json"),
              "{\n  \"a\": {\n    \"b\": 2,\n    \"y\": 1\n  },\n  \"z\": 1\n}");
    EXPECT_EQ(workspaces::all_files_in(root).records.size(), 1u);

    // Again over the same files: the same bytes, no spelling or conversation twice.
    const std::string before = record_bytes(folder);
    const auto again = run();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->all_copied);
    EXPECT_EQ(record_bytes(folder), before);
}

// Store keys and conversations follow different rules once a record exists: a missing store key is
// filled in, but the older conversations stay out. That differs from two spellings merging into a
// record made in the same run.
TEST_F(RecordsCopyTest, AnOlderRecordGetsOnlyMissingStoreKeys) {
    ASSERT_TRUE(set("x", 1, folder).ok);
    ASSERT_TRUE(workspaces::update_in(root, folder, [](workspaces::WorkspaceFile& r) {
                    r.state.lists.conversations.conversations.push_back(tolvane::Conversation{});
                    r.state.lists.conversations.conversations.back().id = "mine";
                }).ok());
    legacy_file("project-state.json", {{folder, state_with({"older"})}});
    legacy_file("project-storage.json", {{folder, {{"x", 2}, {"y", 3}}}});
    const auto answer = run();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->all_copied);
    // The older value 2 loses to the stored 1, while `y`, which the record lacked, arrives as 3.
    EXPECT_EQ(get("x", folder), 1);
    EXPECT_EQ(get("y", folder), 3);
    EXPECT_EQ(conversation_ids(*record(folder)), std::vector<std::string>{"mine"});
}

TEST_F(RecordsCopyTest, ARecordWithNothingToAddIsNotWritten) {
    ASSERT_TRUE(set("x", 1, folder).ok);
    const fs::path file = private_folders::workspace_dir_in(root, folder).value() / "workspace.json";
    // The time is set back a full day so that a rewrite would show. With a fresh time, a write
    // within the same clock step could look like no write.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(file, old_time);
    // There is no older store file here, and the conversation "older" is not added to an existing
    // record, so the copy has nothing to change.
    legacy_file("project-state.json", {{folder, state_with({"older"})}});
    const auto answer = run();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->all_copied);
    // The folder still counts as copied, because the answer reports where a key's data belongs and
    // not whether a write took place.
    EXPECT_EQ(answer->copied, (Spellings{{folder, folder}}));
    EXPECT_EQ(fs::last_write_time(file), old_time);
}

TEST_F(RecordsCopyTest, KeysThatAreNoWorkspaceAreDroppedWithAnInfoLine) {
    // This path lies inside an older session worktree. It is never created on disk.
    const std::string session = (legacy / "worktrees" / "k1" / "session-x" / "src").string();
    legacy_file("project-state.json", {{"", state_with({"a"})}, {session, state_with({"b"})}});
    testing_support::LogCapture logs;
    const auto answer = run();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->copied.empty());
    EXPECT_FALSE(fs::exists(root));
    std::vector<std::string> infos;
    for (const auto& line : logs.lines()) {
        // Filtering by target and level keeps lines from other parts of the store out of the exact
        // comparison below.
        if (line.target == "tolvane_desktop_lib::workspaces::first_run" && line.level == logging::Level::info) {
            infos.push_back(line.message);
        }
    }
    // The empty key sorts before the session path, which gives the order of the two lines.
    EXPECT_EQ(infos, (std::vector<std::string>{
                         "workspaces: \"\" is not a workspace; its saved state is dropped",
                         "workspaces: \"" + session + "\" is not a workspace; its saved state is dropped"}));
}

TEST_F(RecordsCopyTest, AppStoreIsWrittenOnlyWhenMissing) {
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        nlohmann::json app;
        std::string expected;
    };
    // The presence of the file decides, not its content: an existing file of zero bytes stays
    // empty, while a missing one is written even when the app store has no keys, as `{}`.
    const std::vector<Case> cases = {
        {"empty app store", std::nullopt, nlohmann::json::object(), "{}"},
        {"existing file stays", std::string("{\"mine\": true}"), {{"a", 1}}, "{\"mine\": true}"},
        {"existing empty file stays", std::string(""), {{"a", 1}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case would otherwise start with the file the one before it left behind.
        fs::remove(data / "storage.json");
        if (c.existing) testing_support::write_file(data / "storage.json", *c.existing);
        legacy_file("project-storage.json", {{"app", c.app}});
        const auto answer = run();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->all_copied);
        EXPECT_EQ(testing_support::read_file(data / "storage.json"), c.expected);
    }
}

// Reading the newer record turns state saving off for the rest of the process.
TEST_F(RecordsCopyTest, ANewerRecordIsLoggedAndTheOthersAreCopied) {
    // The process-wide effect would reach later tests, so the body runs in a process of its own
    // and the calling process returns here.
    if (testing_support::ran_in_own_process()) return;
    const std::string other = (fs::canonical(home.root()) / "other").string();
    fs::create_directories(other);
    const fs::path newer = private_folders::workspace_dir_in(root, folder).value() / "workspace.json";
    testing_support::write_file(newer, "{\"version\": 4}");
    legacy_file("project-state.json", {{folder, state_with({"a"})}, {other, state_with({"b"})}});
    testing_support::LogCapture logs;
    const auto answer = run();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->all_copied);
    // The newer record must keep its bytes exactly, since rewriting it in this version's form
    // could lose what the newer one stored.
    EXPECT_EQ(testing_support::read_file(newer), "{\"version\": 4}");
    EXPECT_TRUE(logs.contains("workspaces: " + folder + " is not copied: "));
    EXPECT_TRUE(logs.contains("is from a newer build; this build does not write it"));
    ASSERT_TRUE(record(other));
    EXPECT_EQ(conversation_ids(*record(other)), std::vector<std::string>{"b"});
}

// A write that fails for a folder known under two spellings leaves the whole folder for the next
// run, which then still merges both spellings' conversations into the one record.
TEST_F(RecordsCopyTest, AFailedWriteLeavesBothSpellingsForTheNextRun) {
    legacy_file("project-state.json", {{folder, state_with({"from-folder"})}, {link, state_with({"from-link"})}});
    // A non-empty folder where the record belongs: it can be neither read nor replaced.
    const fs::path blocked = private_folders::workspace_dir_in(root, folder).value() / "workspace.json";
    fs::create_directories(blocked / "inside");
    {
        // The capture ends with this block, so it holds only the lines of the failed run.
        testing_support::LogCapture logs;
        const auto answer = run();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->all_copied);
        EXPECT_TRUE(logs.contains("workspaces: " + folder + " is not copied: "));
    }
    // Removing the blocking directory leaves no record, so the second run makes one from scratch
    // and may merge both spellings. Had the first run stored one spelling alone, the other's
    // conversation would now be refused.
    fs::remove_all(blocked);
    const auto answer = run();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->all_copied);
    const auto made = record(folder);
    ASSERT_TRUE(made);
    std::vector<std::string> ids = conversation_ids(*made);
    // The order inside the record depends on which spelling made it, and that is not the point
    // here.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"from-folder", "from-link"}));
    EXPECT_EQ(made->saved_as, std::vector<std::string>{link});
}

// The UI's writes of `storage.json` hold the workspace lock; the copy's check and write wait for
// it, so a value the user wrote meanwhile is never written over.
TEST_F(RecordsCopyTest, TheAppStoreStepWaitsForTheWorkspaceLock) {
    legacy_file("project-storage.json", {{"app", {{"a", 1}}}});
    // Zero means the copier has not reported its thread id yet.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    // The lock is taken before the thread starts, so the copier cannot get past it first.
    std::unique_lock<std::mutex> held(workspaces::LOCK);
    std::thread copier([&] {
        // The folders under `/proc/self/task` are named by kernel thread ids, which
        // `std::thread::id` does not give.
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        (void)run();
        done = true;
    });
    // Blocked in the kernel on the lock: state "S" with the futex call (202 on x86-64).
    const bool waiting = testing_support::poll_until([&] {
        // Before the id is known this yields false and polling goes on. If the copier has already
        // finished it yields true, which ends the wait at once and leaves the failure to the check
        // of `done` below.
        if (tid == 0 || done) return done.load();
        std::ifstream call("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        long number = -1;
        // For a running thread the file holds the word "running" instead of a number, so the read
        // fails and the comparison below is false.
        call >> number;
        return number == SYS_futex;
    });
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(done);
    // The file appears only while the copier is blocked. A check made before taking the lock would
    // have found it missing and gone on to write `{"a": 1}` over it.
    testing_support::write_file(data / "storage.json", "{\"user\": 1}");
    // The lock has to be released before the join, or both threads would wait for each other.
    held.unlock();
    copier.join();
    EXPECT_EQ(testing_support::read_file(data / "storage.json"), "{\"user\": 1}");
}

}  // namespace first_run_records_test
}  // namespace
