// The transcript store: ids, opening whole or not at all, the lock, failed appends, slices with
// index repair, torn logs, and privacy under the application data root.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"
#include "process/process.h"
#include "records.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "transcript/transcript.h"

namespace {
namespace transcript_store_test {

using namespace store_test;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TempHome;
using transcript::TranscriptStore;

using Path = std::filesystem::path;
using testing_support::write_file;
using testing_support::append_file;

// The tests open a store in a temporary folder, drive it through appends, slices and reopening,
// and compare the files on disk and the exact error and warning texts. `open_store` and `fill`
// throw on failure, so a broken setup ends the test before its checks run. An open store holds the
// log's lock, so tests that damage or replace files first let the store go out of scope, then open
// a new one to see what it makes of them.
constexpr const char* KEY = "ws1";
constexpr const char* CID = "c1";

// Throws because the ASSERT macros only work in functions that return void.
TranscriptStore open_store(const Path& root, const char* cid = CID) {
    auto store = TranscriptStore::open(root, KEY, cid, "0.69.0", 7);
    if (!store.ok()) throw std::runtime_error(store.error().text());
    return std::move(store).value();
}

// Spells out the folder layout by hand, so a test can reach the log with no store open, and a
// changed layout fails here.
Path log_path(const Path& root) { return root / KEY / "conversations" / CID / "transcript" / "log.jsonl"; }

// Leaves two turns: request 1, and turn 2 opened, given one block and ended. The order matters,
// since a block is refused unless the log already holds its turn.
void fill(TranscriptStore& store) {
    for (const auto& r : {req(1), turn(2), text_block(2, "b1", "hello"), end(2)})
        if (!store.append(r).ok()) throw std::runtime_error("append failed");
}

TEST(TranscriptStore, InvalidIdsAreRefusedAndTouchNothing) {
    TempDir dir;
    for (const char* id : {"a/b", "..", "a:b", "", "a\\b", "/a"}) {
        SCOPED_TRACE(id);
        const std::string text = "invalid conversation id or project hash";
        auto where = transcript::transcript_dir(dir.path(), KEY, id);
        ASSERT_FALSE(where.ok());
        EXPECT_EQ(where.error().text(), text);
        auto has = transcript::has_log(dir.path(), KEY, id);
        ASSERT_FALSE(has.ok());
        EXPECT_EQ(has.error().text(), text);
        // The bad id is tried first as the project key and then as the conversation id; both must
        // be refused with the same text.
        auto opened = TranscriptStore::open(dir.path(), id, CID, "0.69.0", 7);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().text(), text);
        opened = TranscriptStore::open(dir.path(), KEY, id, "0.69.0", 7);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().text(), text);
    }
    // Still empty after all the refused calls, so the ids are checked before any folder is
    // created.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // A trailing slash is accepted, unlike the leading and inner ones above; a stricter check
    // would change which ids open.
    EXPECT_TRUE(transcript::valid_id("name/"));
}

TEST(TranscriptStore, HasLogCreatesNothingAndAnswersTrueAfterTheFirstOpen) {
    TempDir dir;
    EXPECT_FALSE(transcript::has_log(dir.path(), KEY, CID).value());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The returned store is a temporary that is destroyed at the end of this statement, so the
    // next check runs with no store open.
    open_store(dir.path());
    EXPECT_TRUE(transcript::has_log(dir.path(), KEY, CID).value());
}

TEST(TranscriptStore, ASecondOpenInOneProcessIsRefusedUntilTheFirstIsDropped) {
    TempDir dir;
    // The optional lets the test destroy the first store at a chosen point with `reset`.
    std::optional<TranscriptStore> first;
    first.emplace(open_store(dir.path()));
    // Both opens come from one process, so a lock owned by the process as a whole, as POSIX record
    // locks are, would let this one through.
    auto second = TranscriptStore::open(dir.path(), KEY, CID, "0.69.0", 8);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(),
              "This chat is in use by another copy of Tolvane. Quit the other copy, then try again.");
    first.reset();
    EXPECT_TRUE(TranscriptStore::open(dir.path(), KEY, CID, "0.69.0", 9).ok());
}

// Closing a store's files gives back its descriptors and the log's lock; the next append or read
// opens them again as `open` does, and goes on from whatever the log holds by then.
TEST(TranscriptStore, ClosedFilesGiveBackTheLockAndOpenAgainWhereTheLogStands) {
    TempDir dir;
    // Counts this process's open descriptors that point below a `transcript` folder. A link that
    // can't be read yields an empty path and isn't counted, and the descriptor used for the
    // listing itself points into /proc, so it doesn't match either.
    auto descriptors = [] {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
            n += target.find("/transcript/") != std::string::npos;
        }
        return n;
    };
    auto store = open_store(dir.path());
    ASSERT_TRUE(store.append(req(1)).ok());
    EXPECT_EQ(descriptors(), 3u);  // log.jsonl, log.idx, diagnostic.idx

    store.close_files();
    EXPECT_FALSE(store.files_open());
    EXPECT_EQ(descriptors(), 0u);
    {
        // Another store (another copy of the app) may have the log now, and writes to it.
        auto other = open_store(dir.path());
        ASSERT_TRUE(other.append(req(2, "from the other")).ok());
        // This append has to reopen the files and meets the lock held by `other`. It must leave
        // the store closed and write nothing, or the same request would be refused as a repeat
        // further down.
        auto refused = store.append(req(3));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(), transcript::IN_USE_TEXT);
        EXPECT_FALSE(store.files_open());
    }
    // With `other` gone the same append succeeds, after the store has taken in turn 2 from the
    // log.
    ASSERT_TRUE(store.append(req(3)).ok());
    EXPECT_TRUE(store.files_open());
    EXPECT_EQ(store.log().highest_turn(), 3u);
    // Turns 1 and 3 came from `store` and turn 2 from `other`, so a count of three shows that the
    // reopened store doesn't go on from what it remembered.
    auto slice = store.read_slice(std::nullopt, 10);
    ASSERT_TRUE(slice.ok()) << slice.error().text();
    EXPECT_EQ(slice->turns.size(), 3u);
    // Records the log already holds are refused as before: the numbering is the log's.
    auto again = store.append(req(2));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), log_path(dir.path()).string() + ": turn 2 is not after turn 3");
}

TEST(TranscriptStore, OpenRefusesNewerWrongAndForeignLogsWithTheirTexts) {
    TempDir dir;
    auto path = log_path(dir.path());
    {
        auto store = open_store(dir.path());
        fill(store);
    }
    // A newer schema's line after the last indexed turn: refused, the file left as it was.
    append_file(path, "{\"v\":2,\"n\":5,\"t\":\"note\",\"s\":3}\n");
    // Taken after the newer line is added, so the later comparison shows that the refusal neither
    // cut nor rewrote that line.
    const std::string before = read_file(path);
    auto newer = TranscriptStore::open(dir.path(), KEY, CID, "0.69.0", 8);
    ASSERT_FALSE(newer.ok());
    EXPECT_EQ(newer.error().text(), path.string() + ": schema version 2 is newer than 1");
    EXPECT_EQ(read_file(path), before);

    // Replaces the whole log with a valid header for another conversation. The index written
    // earlier still lies beside it, and the header must be what decides.
    write_file(path, "{\"v\":1,\"n\":0,\"t\":\"sess\",\"cid\":\"X\",\"at\":1,\"app\":\"0.1\"}\n");
    auto wrong = TranscriptStore::open(dir.path(), KEY, CID, "0.69.0", 8);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().text(), path.string() + ": the header names conversation X, not c1");

    // A well-formed record, but the first line has to be the `sess` header, so the file isn't
    // taken for a transcript.
    write_file(path, "{\"v\":1,\"n\":0,\"t\":\"req\",\"s\":1,\"id\":\"t1\",\"at\":1,\"org\":\"user\",\"txt\":\"x\"}\n");
    auto foreign = TranscriptStore::open(dir.path(), KEY, CID, "0.69.0", 8);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().text(), path.string() + ": not a transcript log");
}

TEST(TranscriptStore, ErrorTextsOfRefusedAppends) {
    TempDir dir;
    auto store = open_store(dir.path());
    auto path = store.log_path().string();
    // Turn numbers may skip, as from 7 to 9; they only have to rise.
    for (const auto& r : {req(7), note(9)}) ASSERT_TRUE(store.append(r).ok());
    // Turn 7 is in the log, but as a request, and a block needs an opened turn. The text gives
    // both the last turn and the kind held under the number asked for.
    auto missing = store.append(text_block(7, "b", "x"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(),
              path + ": blk record for turn 7, which the log does not hold (last turn 9, held Some(Request))");
    // An equal number is refused just as a lower one is.
    auto order = store.append(req(9));
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error().text(), path + ": turn 9 is not after turn 9");
}

TEST(TranscriptStore, AnAppendCutShortByTheFileSizeLimitLeavesNoPartialLine) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store.append(req(1)).ok());
    const auto size = std::filesystem::file_size(store.log_path());
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit fails
    // with an error the store can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, so it can be raised again afterwards. Ten bytes of the next
    // line still fit, which forces a partial write and not a clean refusal.
    rlimit lowered{size + 10, saved.rlim_max};  // inside the next line
    setrlimit(RLIMIT_FSIZE, &lowered);
    auto failed = store.append(req(2, std::string(100, 'x')));
    // Limit and handler are put back before the first assertion, because a failed ASSERT returns
    // at once and would leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text().rfind("io: ", 0), 0u);
    // The ten bytes that did fit must have been removed again.
    EXPECT_EQ(std::filesystem::file_size(store.log_path()), size);
    ASSERT_TRUE(store.append(req(2)).ok());
    auto text = read_file(store.log_path());
    // The retried line starts at the old end of the file and carries `n` 2, so the failed append
    // used up neither space nor a record number.
    EXPECT_EQ(text.substr(size).rfind("{\"v\":1,\"n\":2,\"t\":\"req\",\"s\":2,", 0), 0u);
}

TEST(TranscriptStore, SlicesOfAnEmptyLogAndAfterAStaleIndexEntry) {
    TempDir dir;
    {
        auto store = open_store(dir.path());
        // At this point the log holds its header and no turns.
        auto empty = store.read_slice(std::nullopt, 50);
        ASSERT_TRUE(empty.ok());
        EXPECT_EQ(transcript::to_json(*empty).dump(), "{\"turns\":[],\"hasMore\":false,\"orphans\":0,\"duplicates\":0}");
        fill(store);
        ASSERT_TRUE(store.append(note(3)).ok());
    }
    std::string sound;
    {
        auto store = open_store(dir.path());
        // The reference slice, read through a fresh store while the index is still correct.
        sound = transcript::to_json(store.read_slice(std::nullopt, 50).value()).dump();
    }
    // The first turn's entry gets a wrong offset; the last entry stays sound.
    auto idx = log_path(dir.path()).replace_extension("idx");
    auto text = read_file(idx);
    auto at = text.find("\"off\":");
    auto stop = text.find('}', at);
    // Overwrites the first `off` value up to its closing brace. Offset 0 is where the header line
    // starts, so the entry points at a real line that isn't the request it names.
    text.replace(at, stop - at, "\"off\":0");
    write_file(idx, text);
    auto store = open_store(dir.path());
    // The capture starts after the open, so the one warning expected below comes from reading the
    // slice.
    LogCapture capture(logging::Level::warn);
    auto slice = store.read_slice(std::nullopt, 50);
    ASSERT_TRUE(slice.ok());
    EXPECT_EQ(transcript::to_json(*slice).dump(), sound);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"[transcript] " + store.log_path().string() +
                                                           ": an index entry does not name its line; rebuilt"});
}

TEST(TranscriptStore, LogStateCountsTurnsAndSeesACutShortReplay) {
    TempDir dir;
    auto store = open_store(dir.path());
    // Turns 1, 3 and 4 make up the count of three. The replay markers 2 and 5 aren't counted, yet
    // marker 5 still sets the last number, and neither is marked done, so the replay reads as cut
    // short.
    for (const auto& r : {req(1), replay(2, false), turn(3), end(3), note(4), replay(5, false)})
        ASSERT_TRUE(store.append(r).ok());
    auto state = store.log_state();
    EXPECT_EQ(state.first_seq, 1u);
    EXPECT_EQ(state.last_seq, 5u);
    EXPECT_EQ(state.turn_count, 3u);
    EXPECT_EQ(state.created_by_version, "0.69.0");
    EXPECT_EQ(state.replay_state, transcript::ReplayState::cut_short);
}

TEST(TranscriptStore, ATornLogWithoutItsIndexIsCutOnceAndReadsAsAborted) {
    TempDir dir;
    auto path = log_path(dir.path());
    std::vector<transcript::TurnIndexEntry> entries;
    {
        auto store = open_store(dir.path());
        fill(store);
        // Copied while the index is intact, to compare with the one rebuilt from the torn log.
        entries = store.log().entries();
    }
    auto size = std::filesystem::file_size(path);
    // Ten bytes less ends the file inside its last line, the `end` record of turn 2.
    std::filesystem::resize_file(path, size - 10);
    std::filesystem::remove(Path(path).replace_extension("idx"));
    LogCapture capture(logging::Level::warn);
    auto store = open_store(dir.path());
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    // Measured after the open, which has already cut the file back to the end of its last whole
    // line.
    auto kept = std::filesystem::file_size(path);
    EXPECT_EQ(messages[0], "[transcript] " + path.string() + ": cut a torn line at byte " + std::to_string(kept) +
                               " of " + std::to_string(size - 10));
    // The lost `end` record has no index entry of its own, so the rebuilt entries equal the old
    // ones.
    EXPECT_EQ(store.log().entries(), entries);
    auto slice = transcript::to_json(store.read_slice(std::nullopt, 50).value());
    ASSERT_EQ(slice["turns"].size(), 2u);
    // A turn without its `end` record reads as aborted, and the usage is gone because that record
    // carried it.
    EXPECT_EQ(slice["turns"][1]["status"], "aborted");
    EXPECT_FALSE(slice["turns"][1].contains("usage"));
}

TEST(TranscriptStore, AnotherUserCannotReadALogUnderTheApplicationDataRoot) {
    // Switching to another user needs root, and root itself could read the file whatever its mode,
    // so the read must happen in a child with other ids.
    if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    TempHome home;
    // Everything above the application data root is open to others, so only the root's own
    // 0700 can refuse the reader.
    for (const Path& p : {home.root(), home.data_home()}) {
        std::filesystem::create_directories(p);
        ::chmod(p.c_str(), 0755);
    }
    ASSERT_TRUE(platform::ensure_private_dir(platform::app_data_dir()).ok());
    const Path root = platform::app_data_dir() / "workspaces";
    Path path;
    {
        auto store = open_store(root);
        fill(store);
        path = store.log_path();
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022, for example, the file is 0644 and readable by others, so the refusal
    // below has to come from the private folder above it.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);  // the file itself is not tightened
    // Root's supplementary groups are cleared too, since one of them might still grant access.
    auto out = process::run({.argv = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "cat",
                                      path.string()}},
                            std::chrono::seconds(30));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_FALSE(out->status.success());
    // The text is checked as well as the status, because a `setpriv` that failed to start `cat`
    // would also count as no success.
    EXPECT_NE(out->err.find("Permission denied"), std::string::npos) << out->err;
}

}  // namespace transcript_store_test
}  // namespace
