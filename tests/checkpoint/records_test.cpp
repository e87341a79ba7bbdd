// The checkpoint records' JSON forms and the rules on commit messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "checkpoint/checkpoint.h"
#include "checkpoint/fixture.h"

namespace {

using namespace checkpoint;

// Comparing dumped text pins key order as well as values. A plain nlohmann::json object would sort
// its keys and put "changes" ahead of "id".
TEST(CheckpointRecords, JsonKeepsTheUisKeyOrderAndItsNullsAndOmissions) {
    Checkpoint row{.id = "abcd1234", .message = "m", .timestamp = 7, .files = {"a"}};
    // The two unset optionals differ: file_count is written as null, while changes has no key at
    // all.
    EXPECT_EQ(json_of(row).dump(),
              R"({"id":"abcd1234","message":"m","timestamp":7,"files":["a"],"file_count":null,"is_saved":false,"kind":"turn"})");
    row.file_count = 3;
    row.changes = ChangeCounts{1, 2, 3};
    EXPECT_EQ(json_of(row).dump(),
              R"({"id":"abcd1234","message":"m","timestamp":7,"files":["a"],"file_count":3,)"
              R"("changes":{"created":1,"modified":2,"deleted":3},"is_saved":false,"kind":"turn"})");
    EXPECT_EQ(json_of(CreateCheckpointResult{}).dump(), R"({"checkpoint":null,"over_budget":false})");
    // previous_path follows the omission rule, so its key appears only when a value is set; the
    // line numbers of a DiffLine below follow the null rule.
    EXPECT_EQ(json_of(CheckpointFile{"b", "renamed", "a"}).dump(), R"({"path":"b","change_type":"renamed","previous_path":"a"})");
    EXPECT_EQ(json_of(CheckpointFile{"b", "added", std::nullopt}).dump(), R"({"path":"b","change_type":"added"})");
    EXPECT_EQ(json_of(DiffLine{"header", "⋯", std::nullopt, std::nullopt}).dump(),
              R"({"kind":"header","text":"⋯","old_line":null,"new_line":null})");
    // An empty list must still be an array; a default-constructed nlohmann value would dump as
    // null.
    EXPECT_EQ(json_of(std::vector<DiffLine>{}).dump(), "[]");
}

TEST(CheckpointRecords, FilesTrailer) {
    struct Case {
        std::string message;
        std::string body;
        std::optional<std::uint32_t> count;
    };
    // Only the last trailer is taken: "Files: 1" followed by "Files: 2" gives 2 and leaves the
    // first in the body. A count that does not parse leaves the whole message as the body.
    // 4294967296 is one past the largest uint32, so it yields no count rather than wrapping to 0.
    const std::vector<Case> cases{
        {"Changes\n\nFiles: 12", "Changes", 12},
        {"Changes\n\nFiles: twelve", "Changes\n\nFiles: twelve", std::nullopt},
        {"a\n\nFiles: 1\n\nFiles: 2", "a\n\nFiles: 1", 2},
        {"a\n\nFiles: 3\n", "a", 3},
        {"a\n\nFiles: +4", "a", 4},
        {"a\n\nFiles: -4", "a\n\nFiles: -4", std::nullopt},
        {"a\n\nFiles: 4294967296", "a\n\nFiles: 4294967296", std::nullopt},
        {"a\n\nFiles: ", "a\n\nFiles: ", std::nullopt},
        {"no trailer", "no trailer", std::nullopt},
    };
    for (const Case& c : cases) {
        const Trailer t = parse_files_trailer(c.message);
        EXPECT_EQ(t.body, c.body) << c.message;
        EXPECT_EQ(t.count, c.count) << c.message;
    }
    // The writer puts the same blank line before the trailer that the parser strips with it.
    EXPECT_EQ(with_files_trailer("Changes", 3), "Changes\n\nFiles: 3");
}

TEST(CheckpointRecords, KindsAndMachineOnlyCommits) {
    // Matching is case-sensitive, and "Saved" alone is not enough for a save; the unmatched
    // messages here, the empty one included, fall back to "turn".
    const std::vector<std::pair<std::string, std::string>> kinds{
        {"Saved session: demo", "save"},         {"Saved to Published Workspace", "save"},
        {"Saved to Home", "save"},               {"Updated from Home", "update"},
        {"Updated from Published Workspace", "update"}, {"Saved", "turn"},
        {"", "turn"},                            {"saved session", "turn"},
    };
    for (const auto& [message, kind] : kinds) EXPECT_EQ(checkpoint_kind(message), kind) << message;
    EXPECT_TRUE(is_machine_only_commit("Sync folder state"));
    EXPECT_TRUE(is_machine_only_commit("Untrack folder metadata"));
    // The match is exact, so even a trailing newline defeats it.
    EXPECT_FALSE(is_machine_only_commit("Sync folder state\n"));
}

TEST(CheckpointRecords, FileListHelpers) {
    const std::vector<CheckpointFile> files{{"a", "added", {}}, {"b", "renamed", "old"}, {"c", "deleted", {}}};
    // The counts are created, modified, deleted; the rename of "old" to "b" is counted as
    // modified.
    EXPECT_EQ(ChangeCounts::of(files), (ChangeCounts{1, 1, 1}));
    EXPECT_EQ(paths_of(files), (std::vector<std::string>{"a", "b", "c"}));
    // Unlike paths_of, this also includes the name a rename left behind.
    EXPECT_EQ(every_name(files), (std::set<std::string>{"a", "b", "c", "old"}));
    // There are two flags for three files: "c" has no flag and is dropped as if it were false.
    EXPECT_EQ(keep_by_flags(files, {false, true}), (std::vector<CheckpointFile>{files[1]}));
    EXPECT_EQ(assumed_modified({"x"}), (std::vector<CheckpointFile>{{"x", "modified", {}}}));
}

TEST(CheckpointFixture, MakesTheAppsRepositoryShapeAndSessionWorktrees) {
    checkpoint_fixture::Workspace ws;
    EXPECT_EQ(ws.git_dir({"log", "main", "--format=%s"}), "Initial commit");
    EXPECT_EQ(ws.git_dir({"config", "core.bare"}), "true");
    const auto worktree = ws.add_session();
    // symbolic-ref fails on a detached HEAD, so this also proves the worktree is on a branch.
    EXPECT_EQ(checkpoint_fixture::must_git({"symbolic-ref", "HEAD"}, worktree), "refs/heads/session/x-abc123");
}

}  // namespace
