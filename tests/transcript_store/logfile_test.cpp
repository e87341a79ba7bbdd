// The transcript log: header, numbering, order checks, the turn index and its repair, slice ranges.
#include <functional>
#include <gtest/gtest.h>

#include "records.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "transcript/logfile.h"

namespace {
namespace logfile_test {

using namespace store_test;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using transcript::LogError;
using transcript::LogFile;
using transcript::TurnIndexEntry;
using transcript::TurnKind;

using Path = std::filesystem::path;
using testing_support::write_file;
using testing_support::append_file;

// Checks `LogFile` together with the turn index it keeps beside the log, by appending records,
// changing either file by hand and opening again. `open_log` fixes the conversation, the
// application version and the time, so the header's bytes are known in advance.
// `write_three_turns` returns the entries of a sound log, and the repair cases compare a reopened
// log with them. A log has to go out of scope before its files are edited, which explains the
// inner blocks. Each case in the table runs in its own folder, on a path where nothing exists yet.
LogFile open_log(const Path& path) {
    auto log = LogFile::open(path, "c1", "0.1", 7);
    if (!log.ok()) throw std::runtime_error("open failed");
    return std::move(log).value();
}

// A log with a request (1), an agent turn (2) with a block and its end, and a notice (3).
std::vector<TurnIndexEntry> write_three_turns(const Path& path) {
    auto log = open_log(path);
    // The order matters, since a block or an end is accepted only after its turn. Counting the
    // header as 0, the five records take the numbers 1 to 5, so a reopened log continues at 6.
    for (const auto& r : {req(1), turn(2), text_block(2, "b1", "hi"), end(2), note(3)})
        if (!log.append(r).ok()) throw std::runtime_error("append failed");
    return log.entries();
}

// Maps `log.jsonl` to `log.idx` in the same folder.
Path idx_of(const Path& log) {
    auto idx = log;
    idx.replace_extension("idx");
    return idx;
}

// Gives null both for a success and for an error of another kind, so callers check the pointer
// before using it.
template <class E>
const E* error_as(const tolvane::Result<std::uint64_t, LogError>& r) {
    return r.ok() ? nullptr : std::get_if<E>(&r.error().value);
}
// The answer points into the result: a result that ends with the statement would leave it dangling.
template <class E>
const E* error_as(tolvane::Result<std::uint64_t, LogError>&& r) = delete;

struct LogFileCase {
    const char* name;
    std::function<void(const Path& log_path)> run;
};

TEST(LogFile, BehavesAsTheEdgeCasesRequire) {
    std::vector<LogFileCase> cases = {
        {"a new log holds only its header and an empty index",
         [](const Path& p) {
             auto log = open_log(p);
             EXPECT_EQ(read_file(p), "{\"v\":1,\"n\":0,\"t\":\"sess\",\"cid\":\"c1\",\"at\":7,\"app\":\"0.1\"}\n");
             // The header is not a turn, so it gets no index entry.
             EXPECT_EQ(read_file(idx_of(p)), "");
             EXPECT_EQ(log.next_n(), 1u);
         }},
        {"a deleted index is rebuilt by a full scan",
         [](const Path& p) {
             auto before = write_three_turns(p);
             std::string idx = read_file(idx_of(p));
             std::filesystem::remove(idx_of(p));
             auto log = open_log(p);
             EXPECT_EQ(log.entries(), before);
             // The rebuilt index must match the one that the appends wrote, byte for byte.
             EXPECT_EQ(read_file(idx_of(p)), idx);
             EXPECT_EQ(log.next_n(), 6u);
         }},
        {"an index entry past the log or out of order is discarded",
         [](const Path& p) {
             auto before = write_three_turns(p);
             // The entry is well formed, but its offset lies far past the end of the log.
             write_file(idx_of(p), "{\"t\":\"req\",\"s\":1,\"n\":1,\"off\":99999}\n");
             EXPECT_EQ(open_log(p).entries(), before);
             // Replaces the file from the step before. Here the turns go from 2 down to 1, while
             // the index must follow the order of the log.
             write_file(idx_of(p), "{\"t\":\"turn\",\"s\":2,\"n\":2,\"off\":200}\n{\"t\":\"req\",\"s\":1,\"n\":1,\"off\":100}\n");
             EXPECT_EQ(open_log(p).entries(), before);
         }},
        {"a last entry that does not name its line is discarded",
         [](const Path& p) {
             auto before = write_three_turns(p);
             auto wrong = before;
             // The notice is record 5. Its offset and its place in the order stay right, so the
             // wrong number shows only when the line at that offset is compared with the entry.
             wrong.back().n = 9;
             std::string idx;
             for (const auto& e : wrong) idx += transcript::write_index_entry(e) + "\n";
             write_file(idx_of(p), idx);
             auto log = open_log(p);
             EXPECT_EQ(log.entries(), before);
         }},
        {"numbers start at 1 after the header and again after clear",
         [](const Path& p) {
             auto log = open_log(p);
             ASSERT_TRUE(log.append(req(1)).ok());
             EXPECT_NE(read_file(p).find("{\"v\":1,\"n\":1,\"t\":\"req\",\"s\":1"), std::string::npos);
             ASSERT_TRUE(log.append(note(2)).ok());
             ASSERT_TRUE(log.clear().ok());
             EXPECT_TRUE(log.entries().empty());
             EXPECT_EQ(read_file(idx_of(p)), "");
             // Turn 1 is accepted again although 2 had been reached: clearing forgets the highest
             // turn as well as the numbering.
             ASSERT_TRUE(log.append(req(1)).ok());
             auto text = read_file(p);
             // Two line feeds, for the header and the new request: clearing leaves a header and
             // drops the rest.
             EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
             EXPECT_NE(text.find("{\"v\":1,\"n\":1,\"t\":\"req\",\"s\":1"), std::string::npos);
         }},
        {"a turn that is not after the highest is refused and nothing is written",
         [](const Path& p) {
             auto log = open_log(p);
             ASSERT_TRUE(log.append(req(4)).ok());
             auto size = read_file(p).size();
             // 4 is not greater than 4: a turn has to be higher than the highest so far, not
             // merely as high.
             auto refused = log.append(note(4));
             auto* order = error_as<LogError::TurnOrder>(refused);
             ASSERT_NE(order, nullptr);
             EXPECT_EQ(order->s, 4u);
             EXPECT_EQ(order->highest, 4u);
             EXPECT_EQ(read_file(p).size(), size);
             // The header took 0 and the request 1. The refused notice used up no number.
             EXPECT_EQ(log.next_n(), 2u);
         }},
        {"a block for a request or for no turn names the kind it found",
         [](const Path& p) {
             auto log = open_log(p);
             ASSERT_TRUE(log.append(req(1)).ok());
             ASSERT_TRUE(log.append(turn(2)).ok());
             // Turn 1 exists but is a request, which cannot hold blocks, so the error names the
             // kind it found there.
             auto on_request = log.append(text_block(1, "b", "x"));
             auto* missing = error_as<LogError::MissingTurn>(on_request);
             ASSERT_NE(missing, nullptr);
             EXPECT_EQ(missing->tag, "blk");
             EXPECT_EQ(missing->highest, 2u);
             EXPECT_EQ(missing->found, TurnKind::req);
             auto nowhere = log.append(end(5));
             missing = error_as<LogError::MissingTurn>(nowhere);
             ASSERT_NE(missing, nullptr);
             EXPECT_EQ(missing->tag, "end");
             // No turn 5 exists, so there is no kind to name; this is how the two causes of the
             // same error are told apart.
             EXPECT_EQ(missing->found, std::nullopt);
             // The refusals leave the log usable, and the agent turn still takes its block.
             EXPECT_TRUE(log.append(text_block(2, "b", "x")).ok());
         }},
        {"an unknown kind's s after the last indexed turn is respected",
         [](const Path& p) {
             {
                 auto log = open_log(p);
                 ASSERT_TRUE(log.append(req(12)).ok());
             }
             // Written past `LogFile`, so the index has no entry for it; the next open finds it
             // while reading on from the last indexed turn.
             append_file(p, "{\"v\":1,\"n\":2,\"t\":\"future\",\"s\":40}\n");
             LogCapture capture(logging::Level::warn);
             auto log = open_log(p);
             EXPECT_EQ(capture.messages(), std::vector<std::string>{"[transcript] " + p.string() +
                                                                    ": 1 record(s) of a type this build does not know"});
             EXPECT_EQ(log.unknown_seq(), 40u);
             // 13 is above the last known turn, 12, but below the unknown record's 40, and 40 is
             // what counts as the highest.
             const auto refused = log.append(note(13));
             auto* order = error_as<LogError::TurnOrder>(refused);
             ASSERT_NE(order, nullptr);
             EXPECT_EQ(order->highest, 40u);
             EXPECT_TRUE(log.append(note(41)).ok());
             // The unknown record holds number 2, so the notice gets 3.
             EXPECT_NE(read_file(p).find("{\"v\":1,\"n\":3,\"t\":\"note\",\"s\":41"), std::string::npos);
         }},
        {"a first line that is a request is not a log; another conversation's header is refused",
         [](const Path& p) {
             // The line is a valid record, but the first line of a log has to be a `sess` header.
             write_file(p, "{\"v\":1,\"n\":0,\"t\":\"req\",\"s\":1,\"id\":\"t1\",\"at\":1,\"org\":\"user\",\"txt\":\"x\"}\n");
             auto not_log = LogFile::open(p, "c1", "0.1", 7);
             ASSERT_FALSE(not_log.ok());
             EXPECT_TRUE(std::holds_alternative<LogError::NotALog>(not_log.error().value));
             write_file(p, "{\"v\":1,\"n\":0,\"t\":\"sess\",\"cid\":\"other\",\"at\":1,\"app\":\"0.1\"}\n");
             auto wrong = LogFile::open(p, "c1", "0.1", 7);
             ASSERT_FALSE(wrong.ok());
             auto* conv = std::get_if<LogError::WrongConversation>(&wrong.error().value);
             ASSERT_NE(conv, nullptr);
             // The error carries the conversation found in the file, not the one asked for.
             EXPECT_EQ(conv->cid, "other");
         }},
        {"slice bounds: limit 0 reads one turn, markers alone give none, no before gives no end",
         [](const Path& p) {
             auto log = open_log(p);
             // The shape matters for the bounds below: a replay marker first, a request, an agent
             // turn with its end, a notice, a second marker, and a request last.
             for (const auto& r : {replay(1, false), req(2), turn(3), end(3), note(4), replay(5, true), req(6)})
                 ASSERT_TRUE(log.append(r).ok());
             // With no upper bound, a limit of 0 still yields the newest turn. More turns lie
             // before it, and the missing end means that the slice runs to the end of the log.
             auto one = log.slice_bounds(std::nullopt, 0);
             ASSERT_TRUE(one.has_value());
             EXPECT_EQ(one->seqs, (std::vector<std::uint64_t>{6}));
             EXPECT_TRUE(one->has_more);
             EXPECT_EQ(one->end, std::nullopt);
             EXPECT_FALSE(log.slice_bounds(2, 5).has_value());  // only the replay start below 2
             // The bound is exclusive: turn 4 itself is left out, and the one turn allowed below
             // it is 3.
             auto page = log.slice_bounds(4, 1);
             ASSERT_TRUE(page.has_value());
             EXPECT_EQ(page->seqs, (std::vector<std::uint64_t>{3}));
             // Passes over the notice at 4 and the marker at 5; stops at the request 6.
             EXPECT_EQ(page->end, log.entries().back().off);
             // The limit is above the number of turns, so the slice begins at the first entry and
             // nothing is left before it.
             auto all = log.slice_bounds(std::nullopt, 50);
             EXPECT_EQ(all->start, log.entries().front().off);
             EXPECT_FALSE(all->has_more);
         }},
        {"unreadable records: lines that do not parse are ignored, an unknown kind is not",
         [](const Path& p) {
             {
                 auto log = open_log(p);
                 ASSERT_TRUE(log.append(req(1)).ok());
             }
             append_file(p, "not json\n");
             {
                 auto log = open_log(p);
                 EXPECT_EQ(log.corrupt_lines(), 1u);
                 // A line that does not parse is counted as corrupt but is not an unreadable
                 // record; the valid line of an unknown kind added next is one.
                 EXPECT_FALSE(log.holds_unreadable_records().value());
             }
             append_file(p, "{\"v\":1,\"n\":3,\"t\":\"future\"}\n");
             auto log = open_log(p);
             EXPECT_TRUE(log.holds_unreadable_records().value());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.run(dir.path() / "log.jsonl");
    }
}

TEST(LogFile, AScanLogsLinesThatDoNotParseAndTurnsOutOfOrder) {
    TempDir dir;
    auto p = dir.path() / "log.jsonl";
    {
        auto log = open_log(p);
        ASSERT_TRUE(log.append(req(5)).ok());
    }
    auto header_and_req = read_file(p);
    // The size before the append is the offset where the next record begins, which the message has
    // to name.
    auto off = header_and_req.size();
    // Turn 3 comes after turn 5, so it is a whole record in the wrong order; the line after it is
    // not JSON.
    append_file(p, "{\"v\":1,\"n\":2,\"t\":\"req\",\"s\":3,\"id\":\"t3\",\"at\":1,\"org\":\"user\",\"txt\":\"x\"}\n{oops\n");
    // Without an index the open has to scan the log from the start.
    std::filesystem::remove(idx_of(p));
    LogCapture capture(logging::Level::error);
    auto log = open_log(p);
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "[transcript] " + p.string() + ": turn 3 at byte " + std::to_string(off) +
                               " is out of order; not indexed");
    EXPECT_EQ(messages[1].rfind("[transcript] " + p.string() + ": line at byte ", 0), 0u);
    EXPECT_NE(messages[1].find(" does not parse: "), std::string::npos);
    // Both kinds of bad line count here: the turn out of order and the one that does not parse.
    EXPECT_EQ(log.corrupt_lines(), 2u);
    EXPECT_EQ(log.entries().size(), 1u);
    // The turn out of order is not indexed, but its number 2 is still taken, so the next record
    // gets 3.
    EXPECT_EQ(log.next_n(), 3u);
}

}  // namespace logfile_test
}  // namespace
