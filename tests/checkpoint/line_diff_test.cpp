// Line diffs: folding and context, line numbers, line endings, the size and binary notices, and
// the diff of one file in a checkpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/history_helpers.h"
#include "checkpoint/line_diff.h"
#include "support/few_descriptors.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;
using testing_support::write_file;

const std::string FOLD = "\u22EF";

std::string lines_of(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

DiffLine header(const std::string& text) { return DiffLine{"header", text, std::nullopt, std::nullopt}; }
DiffLine context(const std::string& text, std::uint32_t old_line, std::uint32_t new_line) {
    return DiffLine{"context", text, old_line, new_line};
}
DiffLine removed(const std::string& text, std::uint32_t old_line) { return DiffLine{"remove", text, old_line, std::nullopt}; }
DiffLine added(const std::string& text, std::uint32_t new_line) { return DiffLine{"add", text, std::nullopt, new_line}; }

// A compact picture of a diff for table cases: one letter per line (h, c, a, r).
std::string shape(const std::vector<DiffLine>& lines) {
    std::string out;
    for (const DiffLine& line : lines) out += line.kind[0];
    return out;
}

TEST(CheckpointLineDiff, OneLineChangeInTheMiddleShowsThreeLinesOfContextAndFoldsTheRest) {
    const std::string older = lines_of(1, 100);
    const std::string newer = lines_of(1, 49) + "changed 50\n" + lines_of(51, 100);
    EXPECT_EQ(diff_texts(older, newer),
              (std::vector<DiffLine>{header(FOLD), context("line 47", 47, 47), context("line 48", 48, 48),
                                     context("line 49", 49, 49), removed("line 50", 50), added("changed 50", 50),
                                     context("line 51", 51, 51), context("line 52", 52, 52), context("line 53", 53, 53),
                                     header(FOLD)}));
}

TEST(CheckpointLineDiff, TableOfShapes) {
    struct Case {
        const char* name;
        std::string older;
        std::string newer;
        std::string shape;
    };
    const std::string six_apart_old = lines_of(1, 20);
    const std::string six_apart_new = lines_of(1, 4) + "x5\n" + lines_of(6, 11) + "x12\n" + lines_of(13, 20);
    const std::string seven_apart_new = lines_of(1, 4) + "x5\n" + lines_of(6, 12) + "x13\n" + lines_of(14, 20);
    const std::vector<Case> cases{
        {"identical texts", lines_of(1, 10), lines_of(1, 10), "h"},
        {"both empty", "", "", ""},
        {"added file", "", lines_of(1, 12), "aaaaaaaaaaaa"},
        {"deleted file", lines_of(1, 5), "", "rrrrr"},
        {"six unchanged lines apart: one stretch", six_apart_old, six_apart_new, "hcccraccccccraccch"},
        {"seven unchanged lines apart: folded between", six_apart_old, seven_apart_new, "hcccraccchcccraccch"},
        {"crlf to lf alone", "a\r\nb\r\nc\r\n", "a\nb\nc\n", "h"},
        {"lone carriage return stays in the line", "a\rb\n", "a\nb\n", "raa"},
        {"change at the very start", lines_of(1, 10), "new\n" + lines_of(2, 10), "raccch"},
        {"change at the very end", lines_of(1, 10), lines_of(1, 9) + "new\n", "hcccra"},
        {"final line feed makes no extra line", "a\nb", "a\nb\n", "h"},
        {"a removal and an addition apart", "a\nb\nc\n", "b\nc\nd\n", "rcca"},
    };
    for (const Case& c : cases) EXPECT_EQ(shape(diff_texts(c.older, c.newer)), c.shape) << c.name;
}

TEST(CheckpointLineDiff, NumbersCountFoldedLinesAndEndingsAreDropped) {
    const auto lines = diff_texts("a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nh\r\n", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nH\r\nI\r\n");
    EXPECT_EQ(lines, (std::vector<DiffLine>{header(FOLD), context("e", 5, 5), context("f", 6, 6), context("g", 7, 7),
                                            removed("h", 8), added("H", 8), added("I", 9)}));
    const auto lone = diff_texts("a\rb\n", "a\nb\n");
    EXPECT_EQ(lone.front(), removed("a\rb", 1));
    // Bytes that are not UTF-8 become U+FFFD.
    EXPECT_EQ(diff_texts("", "caf\xe9\n"), std::vector<DiffLine>{added("caf\uFFFD", 1)});
}

TEST(CheckpointLineDiff, MiddlesOverTwoThousandLinesAreTooLargeWhateverTheirSize) {
    std::string older;
    std::string newer;
    for (int i = 0; i < 2001; ++i) {
        older += "o" + std::to_string(i) + "\n";
        newer += "n" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(diff_texts(older, newer), too_large_to_diff());
    EXPECT_EQ(too_large_to_diff(), std::vector<DiffLine>{header("File too large to diff")});
    // A 2,000-line middle inside a longer file is still diffed: the prefix and suffix are not counted.
    std::string old_big = lines_of(1, 500);
    std::string new_big = lines_of(1, 500);
    for (int i = 0; i < 2000; ++i) {
        old_big += "o" + std::to_string(i) + "\n";
        new_big += "n" + std::to_string(i) + "\n";
    }
    old_big += lines_of(501, 1000);
    new_big += lines_of(501, 1000);
    const auto big = diff_texts(old_big, new_big);
    ASSERT_EQ(big.size(), 1u + 3 + 4000 + 3 + 1);
    EXPECT_EQ(big[4], removed("o0", 501));
    EXPECT_EQ(big[4 + 2000], added("n0", 501));
}

TEST(CheckpointLineDiff, BlobLimitsAndCheckpointDiffs) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    write_file(wt / "text.txt", lines_of(1, 100));
    write_file(wt / "edge.txt", std::string(1'048'575, 'a') + "\n");
    write_file(wt / "big.txt", std::string(1'048'576, 'a') + "\n");
    write_file(wt / "bin.dat", std::string("\0\1\2binary", 9));
    write_file(wt / "big.bin", std::string(1'048'577, '\0'));
    fs::create_directories(wt / "folder");
    write_file(wt / "folder/inside", "x\n");
    const std::string first = ws.commit_all(wt, "first");
    write_file(wt / "text.txt", lines_of(1, 49) + "changed 50\n" + lines_of(51, 100));
    write_file(wt / "edge.txt", std::string(1'048'575, 'b') + "\n");
    write_file(wt / "big.txt", "small now\n");
    write_file(wt / "bin.dat", "text now\n");
    fs::rename(wt / "text.txt", wt / "moved.txt");
    const std::string second = ws.commit_all(wt, "second");
    const std::string worktree = wt.string();

    auto diff = [&](const std::string& commit, const std::string& path) {
        auto lines = get_file_diff(ws.gitdir(), worktree, commit, path);
        EXPECT_TRUE(lines.ok()) << (lines.ok() ? "" : lines.error());
        return lines.ok() ? *lines : std::vector<DiffLine>{};
    };
    EXPECT_EQ(shape(diff(second, "edge.txt")), "ra");  // exactly 1,048,576 bytes is still diffed
    EXPECT_EQ(diff(second, "big.txt"), too_large_to_diff());
    EXPECT_EQ(diff(second, "bin.dat"), std::vector<DiffLine>{header("Binary file")});
    EXPECT_EQ(diff(first, "big.bin"), too_large_to_diff());  // binary and too large: size wins
    // The first commit of the branch against its parent (the empty first commit): all added.
    EXPECT_EQ(shape(diff(first, "folder/inside")), "a");
    // Asked by its new name, a renamed file has no older side.
    EXPECT_EQ(shape(diff(second, "moved.txt")), std::string(100, 'a'));
    EXPECT_EQ(diff(second, "folder/inside"), std::vector<DiffLine>{header(FOLD)});
    EXPECT_TRUE(diff(second, "nowhere").empty());
    EXPECT_TRUE(diff(second, "folder").empty());

    auto missing = get_file_diff(ws.gitdir(), worktree, "deadbeef", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Checkpoint 'deadbeef' not found");

    auto between = get_revs_file_diff(ws.gitdir(), worktree, first, second, "text.txt");
    ASSERT_TRUE(between.ok()) << between.error();
    EXPECT_EQ(shape(*between), std::string(100, 'r'));
    auto bad_rev = get_revs_file_diff(ws.gitdir(), worktree, "no-such-rev", second, "text.txt");
    ASSERT_FALSE(bad_rev.ok());
    EXPECT_EQ(bad_rev.error().rfind("Couldn't resolve no-such-rev: ", 0), 0u) << bad_rev.error();
}

}  // namespace

namespace {

// A side whose path its tree lacks (or runs through a file) reads nothing, so it is empty text
// even while the process has no descriptor left; a blob that must be read then fails naming the
// shortage.
TEST(CheckpointLineDiff, APathATreeLacksIsEmptyTextEvenWithNoDescriptorLeft) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    write_file(wt / "kept.txt", "kept\n");
    const std::string first = ws.commit_all(wt, "first");
    write_file(wt / "kept.txt", "kept, changed\n");
    const std::string second = ws.commit_all(wt, "second");
    auto repo = history_helpers::open_bare(ws.gitdir());
    const auto older = history_helpers::tree_at(repo.get(), first);
    const auto newer = history_helpers::tree_at(repo.get(), second);
    testing_support::FewDescriptors none(0);
    ASSERT_TRUE(none.ok());
    for (const std::string path : {"nowhere.txt", "kept.txt/below"}) {
        auto lacking = diff_paths_between_trees(repo.get(), older.get(), path, newer.get(), path);
        ASSERT_TRUE(lacking.ok()) << path << ": " << lacking.error();
        EXPECT_EQ(*lacking, std::vector<DiffLine>{}) << path;
    }
    auto unread = diff_paths_between_trees(repo.get(), older.get(), "kept.txt", newer.get(), "kept.txt");
    ASSERT_FALSE(unread.ok());
    EXPECT_TRUE(testing_support::names_the_shortage(unread.error())) << unread.error();
}

}  // namespace

namespace {

// A burst of file diffs, each on its own thread and its own handle, while few descriptors are
// left: every one gives the diff it gives with plenty or fails naming the shortage; none passes a
// side it could not read for an empty one (a file shown as wholly added or removed), none hangs.
// The files lie in folders of a packed store, so that a diff reads trees below the root.
TEST(CheckpointLineDiff, ABurstOfFileDiffsWithFewDescriptorsLeftAnswersAsWithPlentyOrNamesTheShortage) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    std::vector<std::string> commits, paths;
    for (int i = 0; i < 8; ++i) {
        const std::string path = "deep/er/folder" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".txt";
        write_file(wt / path, lines_of(1, 5 + i));
        commits.push_back(ws.commit_all(wt, "add " + path));
        write_file(wt / path, lines_of(2, 9 + i));
        commits.push_back(ws.commit_all(wt, "change " + path));
        paths.push_back(path);
        paths.push_back(path);
    }
    ws.git_dir({"repack", "-a", "-d", "-q"});
    std::vector<std::vector<DiffLine>> plenty;
    for (std::size_t i = 0; i < commits.size(); ++i) {
        auto diff = get_file_diff(ws.gitdir(), wt.string(), commits[i], paths[i]);
        ASSERT_TRUE(diff.ok()) << diff.error();
        ASSERT_FALSE(diff->empty());
        plenty.push_back(*diff);
    }
    for (const std::size_t left : {0, 1, 3, 6, 12, 40}) {
        SCOPED_TRACE("descriptors left: " + std::to_string(left));
        std::atomic<int> wrong{0}, failed{0};
        {
            testing_support::FewDescriptors shortage(left);
            ASSERT_TRUE(shortage.ok());
            std::vector<std::thread> askers;
            for (int t = 0; t < 32; ++t)
                askers.emplace_back([&, t] {
                    const std::size_t i = static_cast<std::size_t>(t) % commits.size();
                    auto diff = get_file_diff(ws.gitdir(), wt.string(), commits[i], paths[i]);
                    if (!diff.ok()) {
                        ++failed;
                        if (!testing_support::names_the_shortage(diff.error())) {
                            ++wrong;
                            ADD_FAILURE() << diff.error();
                        }
                    } else if (*diff != plenty[i]) {
                        ++wrong;
                        ADD_FAILURE() << "a diff unlike the one with plenty for " << paths[i];
                    }
                });
            for (auto& t : askers) t.join();
        }
        EXPECT_EQ(wrong.load(), 0) << failed.load() << " failed";
    }
}

}  // namespace
