// The boundary of a Save's conversation reading: the commit-time parsing rules as tables, and
// `since_last_save` on a real private repository (the newest exact "Saved to Published Workspace"
// commit, the fork point of a session never saved, no fork point, and unreadable answers).
#include "activity_capture/conversation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace conversation_test {

using activity_capture::Boundary;
using activity_capture::conversation::newest_save_time;
using activity_capture::conversation::seconds_to_ms;
using namespace std::string_literals;

TEST(SaveBoundaryParsing, SecondsToMsFollowsTheTable) {
    struct Row {
        std::string text;
        std::optional<std::uint64_t> ms;
    };
    // The limit is that of 64 bits after multiplying by 1000: 18446744073709551 gives
    // 18446744073709551000, just under the maximum of 18446744073709551615, while one second more
    // gives 18446744073709552000 and is refused. A sign without digits, and any minus sign in the
    // table, gives no value.
    const std::vector<Row> rows = {
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"90", 90'000},
        {"+90", 90'000},
        {"-5", std::nullopt},
        {"9a", std::nullopt},
        {" 9", std::nullopt},  // not trimmed here
        {"0", 0},
        {"18446744073709551", 18'446'744'073'709'551'000ull},  // still fits once multiplied
        {"18446744073709552", std::nullopt},                   // overflows once multiplied
        {"18446744073709551616", std::nullopt},                // overflows 64 bits
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("\"" + row.text + "\"");
        EXPECT_EQ(seconds_to_ms(row.text), row.ms);
    }
}

TEST(SaveBoundaryParsing, NewestSaveTimeFollowsTheTable) {
    struct Row {
        std::string what;
        std::string output;
        std::optional<std::uint64_t> ms;
        std::string error;
    };
    // The `s` suffix keeps the leading NUL. Built from a plain literal, the string would end at
    // that NUL and be empty.
    const std::string saved = "\0Saved to Published Workspace"s;
    // Each line is a time, a NUL and a subject. The first line with the exact subject decides even
    // when its time is bad: the empty time is an error and does not fall back to the 80 below it.
    // Blanks around a time are trimmed here, which `seconds_to_ms` does not do.
    const std::vector<Row> rows = {
        {"no output", "", std::nullopt, ""},
        {"the first line decides", "100" + saved + "\n90" + saved, 100'000, ""},
        {"a longer subject is skipped", "100\0Saved to Published Workspace and more\n90"s + saved, 90'000, ""},
        {"a line without NUL is skipped", "Saved to Published Workspace\n", std::nullopt, ""},
        {"CR LF and a plus sign", "+90" + saved + "\r\n", 90'000, ""},
        {"blanks around the time", " 7 " + saved, 7'000, ""},
        {"letters", "abc" + saved, std::nullopt, "commit time \"abc\" is not a number of seconds"},
        {"a negative time", "-5" + saved, std::nullopt, "commit time \"-5\" is not a number of seconds"},
        {"an empty time", saved + "\n80" + saved, std::nullopt, "commit time \"\" is not a number of seconds"},
        {"escapes in the quote", "1\t\"2" + saved, std::nullopt, "commit time \"1\\t\\\"2\" is not a number of seconds"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto time = newest_save_time(row.output);
        // An empty error text marks a row that must succeed. Success may still carry no time,
        // which means no Save was found and differs from a time that could not be read.
        if (!row.error.empty()) {
            ASSERT_FALSE(time);
            EXPECT_EQ(time.error(), row.error);
        } else {
            ASSERT_TRUE(time) << time.error();
            EXPECT_EQ(*time, row.ms);
        }
    }
}

class SinceLastSave : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::write_file(ws.folder() / "a.txt", "one\n");
        worktree = ws.add_session("fix-abc123");
        // Read before a test commits anything on the session branch, so it names the commit the
        // session started from.
        fork_point = ws.main_tip();
    }
    // A commit on the session branch with that subject, committed at `seconds`.
    void commit_at(const std::string& subject, std::uint64_t seconds) {
        // Git takes the commit time from this variable, in its "@seconds zone" form. The guard
        // must stay alive until the commit below is made.
        testing_support::ScopedEnv date("GIT_COMMITTER_DATE", "@" + std::to_string(seconds) + " +0000");
        // Git refuses a commit without changes by default, so each one adds a line to the file.
        testing_support::append_file(worktree / "a.txt", subject + "\n");
        ws.commit_all(worktree, subject);
    }
    Boundary since(const std::string& branch, std::optional<std::string> fork) {
        return activity_capture::conversation::since_last_save(ws.gitdir(), ws.folder(), branch, fork);
    }

    checkpoint_fixture::Workspace ws;
    std::filesystem::path worktree;
    std::string fork_point;
};

TEST_F(SinceLastSave, TheNewestExactSaveCommitDecides) {
    // Four commits, oldest first. The two newest have a longer or a different subject and are
    // skipped, so the second Save at 1,700,000,100 s decides, giving 1,700,000,100,000 ms.
    commit_at("Saved to Published Workspace", 1'700'000'000);
    commit_at("Saved to Published Workspace", 1'700'000'100);
    commit_at("Saved to Published Workspace, and more", 1'700'000'200);
    commit_at("Changes", 1'700'000'300);
    EXPECT_EQ(since("session/fix-abc123", fork_point), Boundary::from_time(1'700'000'100'000));
}

TEST_F(SinceLastSave, ASessionNeverSavedCountsFromItsForkPointOrWhole) {
    commit_at("Changes", 1'700'000'000);
    // The fixture's commit has no fixed time, so the expected value is asked from git. The
    // "Changes" commit is no Save and must not set the boundary.
    const std::string forked = ws.git_dir({"log", "-1", "--format=%ct", fork_point});
    EXPECT_EQ(since("session/fix-abc123", fork_point), Boundary::from_time(std::stoull(forked) * 1000));
    EXPECT_EQ(since("session/fix-abc123", std::nullopt), Boundary::whole_conversation());
}

TEST_F(SinceLastSave, UnreadableBranchOrForkPointIsUnreadableAndWarned) {
    testing_support::LogCapture logs;
    // The branch does not exist. A valid fork point is given, but it is not used in its place,
    // since a failed look at the branch does not mean there was no Save.
    EXPECT_EQ(since("session/none-000000", fork_point), Boundary::unreadable());
    EXPECT_TRUE(logs.contains("[activity-capture] couldn't read the session branch for the why's boundary: "));
    // Here the branch can be read and holds no Save, so the fork point is looked up; forty f's
    // have the form of a commit id but name no commit in this repository.
    EXPECT_EQ(since("session/fix-abc123", std::string(40, 'f')), Boundary::unreadable());
    EXPECT_TRUE(logs.contains("[activity-capture] couldn't read the fork point for the why's boundary: "));
    // A fork point spelled like an option is a revision, never an option.
    EXPECT_EQ(since("session/fix-abc123", std::string("--all")), Boundary::unreadable());
}

}  // namespace conversation_test
}  // namespace
