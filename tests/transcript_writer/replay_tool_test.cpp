// The writer end to end through the built `transcript_replay` program: the live-turn fixture's
// log, index, diagnostic file and printed slice; a torn log reopened; a log held by another
// process.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "transcript_files.h"

namespace {
namespace replay_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace transcript_test;
using testing_support::write_file;

// These tests run the replay program as a child process on a script of events, then check its exit
// code, its output and the files it leaves. Each test has its own `LiveTurn` folder, and running a
// second script in it reopens the same conversation, which is how torn and locked logs are
// reached. The expected log is built as exact text, with times given as offsets from this base, so
// key order, record numbers and block boundaries are all fixed.
constexpr std::uint64_t T0 = 1767225600000;
const std::string REQUEST_TEXT = "List the files in this folder and tell me what they are for.";
const std::string IN_USE = "This chat is in use by another copy of Tolvane. Quit the other copy, then try again.";

// The fixture's i-th streamed piece (1-based), as its generator writes it.
std::string piece(int i) {
    char head[16];
    std::snprintf(head, sizeof head, "Line %02d: ", i);
    std::string filler;
    for (int k = 0; k < 3; ++k) filler += "abcdefghijklmnopqrstuvwxyz0123456789";
    // The heading is 9 bytes for two-digit numbers, the filler adds 90 and the line feed 1, so
    // each piece is exactly 100 bytes.
    return std::string(head) + filler.substr(0, 100 - 9 - 1) + "\n";
}

// Both ends are included. `pieces(1, 21)` is 2,100 bytes, the first total to reach 2,048, as 20
// pieces give only 2,000; the next record, `pieces(22, 42)`, is 21 pieces again.
std::string pieces(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += piece(i);
    return text;
}

// Gives the text as a quoted JSON string with its line feeds escaped, ready to paste into an
// expected line.
std::string json_text(const std::string& text) { return json(text).dump(); }

std::string t(std::uint64_t offset) { return std::to_string(T0 + offset); }

struct LiveTurn {
    testing_support::TempDir dir;
    fs::path root() const { return dir.path() / "workspaces"; }
    fs::path folder() const { return folder_of(root()); }
    process::Output run_script(const fs::path& script) {
        return replay({root().string(), KEY, CID, script.string()});
    }
};

std::vector<std::string> expected_log_lines() {
    // The wrapping `{"data":"` and `"}` take 9 and 2 bytes, hence the 11 taken off to make the
    // whole text 300,000 bytes.
    std::string input_text = R"({"data":")" + std::string(300000 - 11, 'a') + R"("})";
    // The log keeps only this much of the large input, next to its full size and a `cut` mark; the
    // diagnostic file holds all of it.
    std::string head = input_text.substr(0, 262144);
    // Shared by both gate lines: the answered gate is written as a second full record that repeats
    // the payload, not as a change to the first.
    std::string pay = R"({"input":{"command":"ls -la"},"toolName":"Bash"})";
    return {
        R"({"v":1,"n":0,"t":"sess","cid":")" + std::string(CID) + R"(","at":)" + t(0) + R"(,"app":)" +
            json_text(std::string(config::VERSION)) + "}",
        R"({"v":1,"n":1,"t":"req","s":1,"id":"t1","at":)" + t(0) + R"(,"org":"user","txt":)" + json_text(REQUEST_TEXT) + "}",
        R"({"v":1,"n":2,"t":"turn","s":2,"id":"t2","at":)" + t(100) +
            R"(,"pv":"claude","md":"claude-sonnet-4-5","psid":"9b1f2c3d-provider-session"})",
        // 21 pieces reach 2,048 unwritten bytes: the first record is whole, later ones deltas.
        R"({"v":1,"n":3,"t":"blk","s":2,"id":"b1","ver":1,"fin":false,"k":"text","txt":)" + json_text(pieces(1, 21)) + "}",
        R"({"v":1,"n":4,"t":"blk","s":2,"id":"b1","ver":2,"fin":false,"delta":true,"k":"text","txt":)" +
            json_text(pieces(22, 42)) + "}",
        R"({"v":1,"n":5,"t":"blk","s":2,"id":"b1","ver":3,"fin":true,"delta":true,"k":"text","txt":)" +
            json_text(pieces(43, 50)) + "}",
        R"({"v":1,"n":6,"t":"blk","s":2,"id":"t1","ver":1,"fin":false,"k":"tool","nm":"Bash","st":"run","in":{"bytes":300000,"cut":true,"head":)" +
            json_text(head) + "}}",
        R"({"v":1,"n":7,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"perm","at":)" + t(400) + R"(,"pay":)" + pay + "}",
        R"({"v":1,"n":8,"t":"gate","s":2,"id":"2-t1","blk":"t1","k":"perm","at":)" + t(400) + R"(,"pay":)" + pay +
            R"(,"done":)" + t(500) + R"(,"res":{"dec":"allow"}})",
        R"({"v":1,"n":9,"t":"blk","s":2,"id":"t1","ver":2,"fin":true,"k":"tool","nm":"Bash","st":"ok"})",
        R"({"v":1,"n":10,"t":"end","s":2,"id":"t2","at":)" + t(800) +
            R"(,"st":"complete","usg":{"ctx":1200,"win":200000}})",
    };
}

TEST(TranscriptReplay, LiveTurnFixtureGivesItsLogIndexDiagnosticsAndGoldenSlice) {
    LiveTurn live;
    auto out = live.run_script(fixture("live_turn.jsonl"));
    ASSERT_EQ(out.status.code, 0) << out.err;

    auto lines = lines_of(live.folder() / "log.jsonl");
    auto expected = expected_log_lines();
    // Must stop the test on a mismatch, since the loop below indexes `lines` by the length of
    // `expected`.
    ASSERT_EQ(lines.size(), 11u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Compared whole, but reported short: some lines hold hundreds of kilobytes.
        EXPECT_TRUE(lines[i] == expected[i]) << "log line " << i << " differs; got "
                                             << lines[i].substr(0, 300) << "\nwanted "
                                             << expected[i].substr(0, 300);
    }

    // An offset is the byte where a line starts, so each earlier line counts with its line feed,
    // which `lines_of` has left out.
    std::uint64_t req_off = lines[0].size() + 1;
    std::uint64_t turn_off = req_off + lines[1].size() + 1;
    // Only the request and the turn opening get entries; blocks, gates and the `end` record are
    // found by reading on from their turn.
    EXPECT_EQ(lines_of(live.folder() / "log.idx"),
              (std::vector<std::string>{
                  R"({"t":"req","s":1,"n":1,"off":)" + std::to_string(req_off) + "}",
                  R"({"t":"turn","s":2,"n":2,"off":)" + std::to_string(turn_off) + "}",
              }));

    auto diagnostic = lines_of(live.folder() / "diagnostic.jsonl");
    ASSERT_EQ(diagnostic.size(), 3u);
    std::vector<std::string> tags;
    for (const auto& line : diagnostic) tags.push_back(json::parse(line).at("t").get<std::string>());
    EXPECT_EQ(tags, (std::vector<std::string>{"sys", "inv", "out"}));
    auto output = json::parse(diagnostic[2]);
    // The same input that the log cut at 262,144 bytes is whole here, and the size check below
    // confirms its 300,000 bytes.
    EXPECT_EQ(output.at("in"), json({{"data", std::string(300000 - 11, 'a')}}));
    EXPECT_EQ(output.at("in").dump().size(), 300000u);

    std::string golden = testing_support::read_file(fixture("live_turn.slice.json"));
    ASSERT_FALSE(golden.empty());
    // Compared byte for byte, so spacing and key order of the printed slice count too.
    EXPECT_TRUE(out.out == golden) << "printed slice differs from the golden file:\n" << out.out.substr(0, 2000);
}

TEST(TranscriptReplay, TornLogWithoutIndexIsCutOnceAndShowsTheTurnAborted) {
    LiveTurn live;
    ASSERT_EQ(live.run_script(fixture("live_turn.jsonl")).status.code, 0);
    fs::path log = live.folder() / "log.jsonl";
    fs::path idx = live.folder() / "log.idx";
    // Saved before the index is deleted, so the rebuilt one can be compared with it byte for byte.
    std::string index_before = testing_support::read_file(idx);
    std::string bytes = testing_support::read_file(log);
    ASSERT_GT(bytes.size(), 10u);
    std::uint64_t torn_size = bytes.size() - 10;
    // Searches back from the last byte left after the cut. With a 3-byte line followed by a
    // 15-byte one, the size drops from 18 to 8, the line feed is found at 2, and 3 bytes are kept.
    std::uint64_t kept = bytes.rfind('\n', torn_size - 1) + 1;  // the `end` line goes
    fs::resize_file(log, torn_size);
    fs::remove(idx);
    fs::path empty_script = live.dir.path() / "empty.jsonl";
    // An empty script adds no records, so the run only opens the log, repairs it and prints the
    // slice.
    write_file(empty_script, "");

    auto out = live.run_script(empty_script);
    ASSERT_EQ(out.status.code, 0) << out.err;

    EXPECT_EQ(lines_with(out.err, "WARN "),
              std::vector<std::string>{"WARN [transcript] " + log.string() + ": cut a torn line at byte " +
                                       std::to_string(kept) + " of " + std::to_string(torn_size)});
    // Equal although the log got shorter, because the `end` line that was lost never had an index
    // entry.
    EXPECT_EQ(testing_support::read_file(idx), index_before);
    EXPECT_EQ(fs::file_size(log), kept);

    auto slice = json::parse(out.out);
    ASSERT_EQ(slice.at("turns").size(), 2u);
    const auto& agent = slice.at("turns").at(1);
    EXPECT_EQ(agent.at("role"), "agent");
    // The end time and usage were stored only in the lost `end` record, so the turn has neither.
    EXPECT_EQ(agent.at("status"), "aborted");
    EXPECT_FALSE(agent.contains("usage"));
    EXPECT_FALSE(agent.contains("endedAt"));
}

// Reads the child's standard output up to its first line feed (the slice, printed before the
// hold), so the parent knows the child holds the log's lock.
std::string first_line(process::Child& child) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{child.stdout_fd(), POLLIN, 0};
        // Waits a second at most, so the deadline is checked again even when the child stays
        // silent.
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
        // Zero means the child closed its output. The text so far is returned, and the caller's
        // search for `"turns"` then fails instead of hanging.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(TranscriptReplay, SecondCopyIsRefusedWhileAnotherProcessHoldsTheLog) {
    LiveTurn live;
    fs::path empty_script = live.dir.path() / "empty.jsonl";
    write_file(empty_script, "");
    // The holder keeps the log open after printing its slice. Its standard error is discarded
    // because the test doesn't read it.
    auto holder = process::start({.argv = {replay_tool(), "--hold", "3000", live.root().string(), KEY,
                                           CID, empty_script.string()},
                                  .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(holder) << holder.error();
    ASSERT_NE(first_line(*holder).find("\"turns\""), std::string::npos);

    // Has to reach the log before the holder lets go of it, so no slow step belongs between the
    // wait above and this run.
    auto second = live.run_script(empty_script);
    EXPECT_EQ(second.status.code, 1);
    // The refusal is the whole of standard error, and standard output stays empty, so a caller
    // never gets a partial slice.
    EXPECT_EQ(second.err, IN_USE + "\n");
    EXPECT_TRUE(second.out.empty());

    auto ended = holder->wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->code, 0);
    // Once the holder has ended, the conversation opens again.
    EXPECT_EQ(live.run_script(empty_script).status.code, 0);
}

}  // namespace replay_tool_test
}  // namespace
