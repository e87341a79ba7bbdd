// A link to a folder outside the work tree, in place of a folder of it or beside its files,
// snapshotted with few descriptors left on every road: git never records a path beyond a link (it
// may lead anywhere), so however the shortage falls, a tree a snapshot answers holds the paths the
// same road answers with plenty and never what the link leads to; a snapshot may instead fail with
// the system's text.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/tree_blobs.h"
#include "support/few_descriptors.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// The bytes of what lies beyond the link: none of the work tree's files holds them.
constexpr const char* past_link_OUTSIDE = "outside bytes";

// What lies beyond the link, under the name `file` inside the folder `a/l`.
struct past_link_Shape {
    const char* name;
    const char* file;
    std::function<void(const fs::path& at, const std::string& bytes)> make;
};

const std::vector<past_link_Shape>& past_link_shapes() {
    static const std::vector<past_link_Shape> all{
        {"a file", "f.txt", [](const fs::path& at, const std::string& bytes) { testing_support::write_file(at, bytes); }},
        // Staged with one descriptor (its target text is never opened), where a file takes two: a
        // shortage that leaves one fails the folders' look on the way and lets the staging through.
        {"a link", "inner",
         [](const fs::path& at, const std::string& bytes) {
             fs::create_directories(at.parent_path());
             fs::create_symlink(bytes, at);
         }},
    };
    return all;
}

// How `a/l` came to be a link before each snapshot.
struct past_link_Layout {
    const char* name;
    // The folder `a/l` held the shape (recorded with plenty) until it was swapped for the link:
    // the index holds the path beyond the link. Else the link was committed as a link, and the
    // path beyond it is new.
    bool swapped;
};

const std::vector<past_link_Layout>& past_link_layouts() {
    static const std::vector<past_link_Layout> all{
        {"a folder swapped for a link", true},
        {"a link all along", false},
    };
    return all;
}

struct past_link_Road {
    const char* name;
    std::function<checkpoint::SnapshotScope(const std::string& file)> scope;
};

const std::vector<past_link_Road>& past_link_roads() {
    static const std::vector<past_link_Road> all{
        {"whole walk", [](const std::string&) { return checkpoint::SnapshotScope{}; }},
        {"reconcile", [](const std::string&) { return snapshot_helpers::reconcile_scope(); }},
        // As a watcher names them: the link, and the file beyond it.
        {"paths", [](const std::string& file) { return snapshot_helpers::paths_scope({"a/l", "a/l/" + file}); }},
    };
    return all;
}

using past_link_Begin = std::function<void(std::size_t left, std::optional<testing_support::FewDescriptors>& few)>;

struct past_link_Shortage {
    const char* name;
    std::size_t most_left;
    int rounds;  // per number of descriptors left
    bool coming_and_going;
    past_link_Begin begin;
};

const std::vector<past_link_Shortage>& past_link_shortages() {
    static const std::vector<past_link_Shortage> all{
        {"a shortage from the start", 8, 1, false,
         [](std::size_t left, std::optional<testing_support::FewDescriptors>& few) { few.emplace(left); }},
        // The comparison has listed every folder by then; the staging meets the shortage.
        {"a shortage that begins at the comparison's last path", 8, 1, false,
         [](std::size_t left, std::optional<testing_support::FewDescriptors>& few) {
             auto once = std::make_shared<std::once_flag>();
             checkpoint::on_compare_path.set([&few, left, once](std::string_view path) {
                 if (path == "top.txt") std::call_once(*once, [&] { few.emplace(left); });
             });
         }},
        {"a shortage that begins as the whole walk judges its first path", 8, 1, false,
         [](std::size_t left, std::optional<testing_support::FewDescriptors>& few) {
             checkpoint::on_walk_path.set([&few, left](std::string_view) {
                 if (!few) few.emplace(left);
             });
         }},
        // Another thread holds a descriptor a moment, over and over: the folders on the way may be
        // looked at short of one and the file staged a moment later with one to spare.
        {"a shortage that comes and goes", 8, 12, true,
         [](std::size_t left, std::optional<testing_support::FewDescriptors>& few) { few.emplace(left); }},
    };
    return all;
}

std::set<std::string> past_link_paths(const tree_blobs::BlobsByPath& blobs) {
    std::set<std::string> out;
    for (const auto& [path, bytes] : blobs) out.insert(path);
    return out;
}

std::string past_link_listed(const std::set<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) out += (out.empty() ? "" : ", ") + path;
    return out;
}

// `a/l` made the link to `outside` (a real folder holding the shape first, recorded with plenty,
// when the layout swaps it).
void past_link_lay_out(git_repository* repo, const fs::path& worktree, const fs::path& outside, const past_link_Shape& shape,
                       const past_link_Layout& layout, int round) {
    const fs::path folder = worktree / "a/l";
    if (layout.swapped) {
        fs::remove_all(folder);
        shape.make(folder / shape.file, "inside " + std::to_string(round));
        auto recorded = checkpoint::snapshot_tree(repo);
        ASSERT_TRUE(recorded.ok()) << recorded.error();
        ASSERT_EQ(tree_blobs::blobs_of_tree(repo, recorded->tree).count(std::string("a/l/") + shape.file), 1u);
    }
    if (fs::is_symlink(folder)) return;
    fs::remove_all(folder);
    fs::create_directory_symlink(outside, folder);
}

// The snapshot of `road` with the shortage begun as `shortage` says, `left` descriptors left.
tolvane::Result<checkpoint::SnapshotOutcome> past_link_snapshot(git_repository* repo, const past_link_Road& road,
                                                                const past_link_Shape& shape,
                                                                const past_link_Shortage& shortage, std::size_t left) {
    std::optional<tolvane::Result<checkpoint::SnapshotOutcome>> outcome;
    checkpoint::settle_index_helper();
    {
        std::optional<testing_support::FewDescriptors> few;
        shortage.begin(left, few);
        std::optional<testing_support::DescriptorsComeAndGo> other;
        if (shortage.coming_and_going) other.emplace(2000, 1000);
        outcome.emplace(snapshot_helpers::snapshot_with(repo, checkpoint::UNLIMITED_SNAPSHOT_BUDGET, road.scope(shape.file)));
        other.reset();
        checkpoint::settle_index_helper();
        checkpoint::on_walk_path.reset();
        checkpoint::on_compare_path.reset();
        if (few) {
            EXPECT_TRUE(few->ok());
        }
    }
    return std::move(*outcome);
}

// A session holding `top.txt`, `a/keep.txt`, `extra` and `a/l`: a folder holding the shape's file,
// or (`swapped` false) a link to the folder `outside`, which holds the outside bytes; all committed.
fs::path past_link_session(checkpoint_fixture::Workspace& ws, const fs::path& outside, const past_link_Shape& shape,
                           bool swapped, const std::vector<std::string>& extra = {}) {
    const fs::path worktree = ws.add_session();
    shape.make(outside / shape.file, past_link_OUTSIDE);
    testing_support::write_file(worktree / "top.txt", "top\n");
    testing_support::write_file(worktree / "a/keep.txt", "keep\n");
    for (const std::string& path : extra) testing_support::write_file(worktree / path, "first\n");
    if (swapped) {
        shape.make(worktree / "a/l" / shape.file, "inside 0");
    } else {
        fs::create_directory_symlink(outside, worktree / "a/l");
    }
    ws.commit_all(worktree, "base");
    return worktree;
}

TEST(SnapshotLinkShortage, APathBeyondALinkIsNeverStagedHoweverTheShortageFalls) {
    for (const past_link_Shape& shape : past_link_shapes()) {
        for (const past_link_Layout& layout : past_link_layouts()) {
            for (const past_link_Road& road : past_link_roads()) {
                for (const past_link_Shortage& shortage : past_link_shortages()) {
                    SCOPED_TRACE(std::string(shape.name) + " beyond " + layout.name + ", " + road.name + ", " + shortage.name);
                    checkpoint_fixture::Workspace ws;
                    const fs::path outside = ws.root() / "outside";
                    const fs::path worktree = past_link_session(ws, outside, shape, layout.swapped);
                    auto repo = snapshot_helpers::open_worktree(worktree);

                    // The paths the road answers with plenty.
                    int round = 0;
                    past_link_lay_out(repo.get(), worktree, outside, shape, layout, round);
                    std::set<std::string> want;
                    {
                        auto plenty = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                                      road.scope(shape.file));
                        ASSERT_TRUE(plenty.ok()) << plenty.error();
                        const auto blobs = tree_blobs::blobs_of_tree(repo.get(), plenty->tree);
                        want = past_link_paths(blobs);
                        ASSERT_EQ(want.count("top.txt"), 1u) << past_link_listed(want);
                        for (const auto& [path, bytes] : blobs) ASSERT_NE(bytes, past_link_OUTSIDE) << path;
                    }

                    std::vector<std::string> wrong;
                    for (std::size_t left = 0; left <= shortage.most_left; ++left) {
                        for (int r = 0; r < shortage.rounds; ++r) {
                            past_link_lay_out(repo.get(), worktree, outside, shape, layout, ++round);
                            const auto outcome = past_link_snapshot(repo.get(), road, shape, shortage, left);
                            const std::string at = "left " + std::to_string(left) + ", round " + std::to_string(r) + ": ";
                            if (!outcome.ok()) {
                                if (!testing_support::names_the_shortage(outcome.error())) wrong.push_back(at + outcome.error());
                                continue;
                            }
                            const auto blobs = tree_blobs::blobs_of_tree(repo.get(), outcome->tree);
                            for (const auto& [path, bytes] : blobs)
                                if (bytes == past_link_OUTSIDE) wrong.push_back(at + path + " holds what the link leads to");
                            if (past_link_paths(blobs) != want)
                                wrong.push_back(at + "holds " + past_link_listed(past_link_paths(blobs)) + " where plenty holds " +
                                                past_link_listed(want));
                        }
                    }
                    std::string all;
                    for (const std::string& line : wrong) all += line + "\n";
                    EXPECT_TRUE(wrong.empty()) << all;
                }
            }
        }
    }
}

// With plenty of descriptors a folder swapped for a link to a folder outside the work tree (in a
// folder that holds other files) is recorded as the link, and nothing the folder held stays beside
// it, on every road as on the whole walk; also among many changed files, which the paths and
// reconcile roads stage together.
TEST(SnapshotFolderSwappedForALink, EveryRoadRecordsTheLinkAndNothingBeyondIt) {
    for (const std::size_t others : {0u, 40u}) {
        for (const past_link_Shape& shape : past_link_shapes()) {
            for (const past_link_Road& road : past_link_roads()) {
                SCOPED_TRACE(std::string(shape.name) + " beyond the link, " + road.name + ", " + std::to_string(others) +
                             " other file(s) changed");
                std::vector<std::string> many;
                for (std::size_t i = 0; i < others; ++i) many.push_back("m/f" + std::to_string(i) + ".txt");
                checkpoint_fixture::Workspace ws;
                const fs::path outside = ws.root() / "outside";
                const fs::path worktree = past_link_session(ws, outside, shape, true, many);
                auto repo = snapshot_helpers::open_worktree(worktree);
                past_link_lay_out(repo.get(), worktree, outside, shape, past_link_layouts().front(), 1);
                tree_blobs::BlobsByPath want{{"top.txt", "top\n"}, {"a/keep.txt", "keep\n"}, {"a/l", outside.string()}};
                for (const std::string& path : many) {
                    testing_support::write_file(worktree / path, "second " + path + "\n");
                    want[path] = "second " + path + "\n";
                }
                checkpoint::SnapshotScope scope = road.scope(shape.file);
                if (scope.kind == checkpoint::SnapshotScope::Kind::paths) scope.paths.insert(scope.paths.end(), many.begin(), many.end());
                auto outcome = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, scope);
                ASSERT_TRUE(outcome.ok()) << outcome.error();
                EXPECT_EQ(tree_blobs::blobs_of_tree(repo.get(), outcome->tree), want);
            }
        }
    }
}

}  // namespace
