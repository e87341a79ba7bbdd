// Snapshots taken with few descriptors left, on each road a snapshot takes (the whole walk, the
// reconcile, a list of paths) and through the parts of a work tree that take roads of their own
// (nested repositories, links, deep folders): the tree holds every file of the work tree as it
// stands, or the snapshot fails with the system's text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/tree_blobs.h"
#include "support/few_descriptors.h"
#include "support/files.h"

namespace shortage_roads {

namespace fs = std::filesystem;
using testing_support::write_file;

using tree_blobs::BlobsByPath;
using tree_blobs::blobs_of_tree;

// Every file and link below `root` as git records them, outside any `.git`.
BlobsByPath blobs_on_disk(const fs::path& root) {
    BlobsByPath out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink()) {
            out[relative] = fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[relative] = testing_support::read_file(it->path());
        }
    }
    return out;
}

std::string first_difference(const BlobsByPath& got, const BlobsByPath& want) {
    for (const auto& [path, bytes] : want) {
        if (!got.count(path)) return "lacks " + path;
        if (got.at(path) != bytes) return "stale " + path;
    }
    for (const auto& [path, bytes] : got)
        if (!want.count(path)) return "holds " + path;
    return "";
}

// A snapshot's answer judged: a failure must name the shortage, a tree must hold `want`; what is
// wrong joins `wrong` after `at`. Whether it answered a tree.
bool judge(const tolvane::Result<checkpoint::SnapshotOutcome>& outcome, git_repository* repo, const BlobsByPath& want,
           const std::string& at, std::vector<std::string>& wrong) {
    if (!outcome.ok()) {
        if (!testing_support::names_the_shortage(outcome.error())) wrong.push_back(at + outcome.error());
        return false;
    }
    const std::string diff = first_difference(blobs_of_tree(repo, outcome.value().tree), want);
    if (!diff.empty()) wrong.push_back(at + diff);
    return true;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

struct Road {
    const char* name;
    std::function<checkpoint::SnapshotScope(const std::vector<std::string>& touched)> scope;
};

const std::vector<Road>& roads() {
    static const std::vector<Road> all{
        {"whole walk", [](const std::vector<std::string>&) { return checkpoint::SnapshotScope{}; }},
        {"reconcile", [](const std::vector<std::string>&) { return snapshot_helpers::reconcile_scope(); }},
        {"paths", [](const std::vector<std::string>& touched) { return snapshot_helpers::paths_scope(touched); }},
    };
    return all;
}

struct Shape {
    const char* name;
    // Lays out the work tree before its first commit.
    std::function<void(const fs::path&)> lay_out;
    // Changes the work tree for round `n`; answers the paths it touched.
    std::function<std::vector<std::string>(const fs::path&, int n)> change;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all{
        {"a nested repository",
         [](const fs::path& w) {
             write_file(w / "top.txt", "top\n");
             write_file(w / "vendor/lib/a/b/c/deep.txt", "deep\n");
             fs::create_directories(w / "vendor/lib/.git");
         },
         [](const fs::path& w, int n) {
             const std::string added = "vendor/lib/a/b/c/new" + std::to_string(n) + ".txt";
             write_file(w / "vendor/lib/a/b/c/deep.txt", "round " + std::to_string(n) + "\n");
             write_file(w / added, "new\n");
             return std::vector<std::string>{"vendor/lib/a/b/c/deep.txt", added};
         }},
        {"a new link",
         [](const fs::path& w) { write_file(w / "top.txt", "top\n"); },
         [](const fs::path& w, int n) {
             const std::string link = "links/l" + std::to_string(n);
             fs::create_directories(w / "links");
             fs::create_symlink("../top.txt", w / link);
             return std::vector<std::string>{link};
         }},
        {"a link a folder-only pattern matches",
         [](const fs::path& w) {
             write_file(w / "sub/.gitignore", "/*/\n");
             write_file(w / "x/in.txt", "in\n");
         },
         [](const fs::path& w, int n) {
             const std::string link = "sub/l" + std::to_string(n);
             fs::create_symlink("../x", w / link);
             return std::vector<std::string>{link};
         }},
        {"a new folder",
         [](const fs::path& w) { write_file(w / "top.txt", "top\n"); },
         [](const fs::path& w, int n) {
             const std::string added = "fresh" + std::to_string(n) + "/inner/new.txt";
             write_file(w / added, "new\n");
             return std::vector<std::string>{added};
         }},
        {"a deep folder",
         [](const fs::path& w) { write_file(w / "a/b/c/d/e/kept.txt", "kept\n"); },
         [](const fs::path& w, int n) {
             const std::string added = "a/b/c/d/e/new" + std::to_string(n) + ".txt";
             write_file(w / "a/b/c/d/e/kept.txt", "round " + std::to_string(n) + "\n");
             write_file(w / added, "new\n");
             return std::vector<std::string>{"a/b/c/d/e/kept.txt", added};
         }},
    };
    return all;
}

// Each shape on each road, a round per number of descriptors left (0 to `most_left`): the
// shortage begins when `begin` is called with `left` (and ends when the snapshot returns).
void check_every_round(std::size_t most_left, const std::function<void(std::size_t left, std::optional<testing_support::FewDescriptors>&)>& begin) {
    for (const Shape& shape : shapes()) {
        for (const Road& road : roads()) {
            SCOPED_TRACE(std::string(shape.name) + ", " + road.name);
            checkpoint_fixture::Workspace ws;
            const fs::path worktree = ws.add_session();
            shape.lay_out(worktree);
            ws.commit_all(worktree, "base");
            auto repo = snapshot_helpers::open_worktree(worktree);
            ASSERT_TRUE(checkpoint::snapshot_tree(repo.get()).ok());
            int round = 0;
            std::vector<std::string> wrong;
            // The paths changed since the last snapshot that answered a tree: a list of paths names them all.
            std::vector<std::string> touched;
            for (std::size_t left = 0; left <= most_left; ++left) {
                for (std::string& path : shape.change(worktree, ++round)) touched.push_back(std::move(path));
                const BlobsByPath want = blobs_on_disk(worktree);
                std::optional<tolvane::Result<checkpoint::SnapshotOutcome>> outcome;
                checkpoint::settle_index_helper();
                {
                    std::optional<testing_support::FewDescriptors> shortage;
                    begin(left, shortage);
                    outcome.emplace(snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                                    road.scope(touched)));
                    checkpoint::settle_index_helper();
                    checkpoint::on_walk_path.reset();
                    checkpoint::on_compare_path.reset();
                    if (shortage) {
                        EXPECT_TRUE(shortage->ok());
                    }
                }
                if (judge(*outcome, repo.get(), want, "left " + std::to_string(left) + ": ", wrong)) touched.clear();
            }
            EXPECT_TRUE(wrong.empty()) << joined(wrong);
        }
    }
}

// The shortage from before the snapshot starts: every step after the last that fails meets it.
TEST(SnapshotShortageRoads, AShortageFromTheStartHoldsEveryFileOrNamesTheShortage) {
    check_every_round(24, [](std::size_t left, std::optional<testing_support::FewDescriptors>& shortage) {
        shortage.emplace(left);
    });
}

// The shortage begins as the whole walk judges its first path, so the steps after the comparison
// (staging, links, nested repositories, the tree and index writes) meet it with the comparison
// done as with plenty. Only the whole walk (and a reconcile that takes it) judges paths.
TEST(SnapshotShortageRoads, AShortageThatBeginsAfterTheComparisonHoldsEveryFileOrNamesTheShortage) {
    check_every_round(8, [](std::size_t left, std::optional<testing_support::FewDescriptors>& shortage) {
        checkpoint::on_walk_path.set([&shortage, left](std::string_view) {
            if (!shortage) shortage.emplace(left);
        });
    });
}

// The shortage begins as libgit2's comparison comes to its first path, so the folders it opens
// after are ones it cannot open: it takes each for one that is not there, calling the files it
// tracks deleted and passing over the new ones, of which it gives no sign; the snapshot notices the
// folder it told it came to and then told nothing in.
TEST(SnapshotShortageRoads, AShortageThatBeginsDuringTheComparisonHoldsEveryFileOrNamesTheShortage) {
    check_every_round(8, [](std::size_t left, std::optional<testing_support::FewDescriptors>& shortage) {
        auto once = std::make_shared<std::once_flag>();
        checkpoint::on_compare_path.set([&shortage, left, once](std::string_view) {
            std::call_once(*once, [&] { shortage.emplace(left); });
        });
    });
}

// A link a folder-only pattern matches, which libgit2 takes for an ignored folder and the snapshot
// adds itself, made alone since the last snapshot: the shortage begins as the comparison comes to
// it, the last path of the tree, so the index is left as it was (its trees known) unless the link is
// added.
TEST(SnapshotShortageRoads, ALinkAFolderOnlyPatternMatchesIsAddedOrTheShortageNamed) {
    for (const Road& road : roads()) {
        if (std::string(road.name) == "paths") continue;
        SCOPED_TRACE(road.name);
        checkpoint_fixture::Workspace ws;
        const fs::path worktree = ws.add_session();
        write_file(worktree / "x/in.txt", "in\n");
        write_file(worktree / "zz/.gitignore", "/*/\n");
        ws.commit_all(worktree, "base");
        auto repo = snapshot_helpers::open_worktree(worktree);
        ASSERT_TRUE(checkpoint::snapshot_tree(repo.get()).ok());
        std::vector<std::string> wrong;
        for (std::size_t left = 0; left <= 4; ++left) {
            const std::string link = "zz/l" + std::to_string(left);
            fs::create_symlink("../x", worktree / link);
            const BlobsByPath want = blobs_on_disk(worktree);
            std::optional<tolvane::Result<checkpoint::SnapshotOutcome>> outcome;
            checkpoint::settle_index_helper();
            {
                std::optional<testing_support::FewDescriptors> shortage;
                checkpoint::on_compare_path.set([&](std::string_view path) {
                    if (!shortage && path.starts_with(link)) shortage.emplace(left);
                });
                outcome.emplace(snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, road.scope({})));
                checkpoint::settle_index_helper();
                checkpoint::on_compare_path.reset();
                if (shortage) {
                    EXPECT_TRUE(shortage->ok());
                } else {
                    wrong.push_back("left " + std::to_string(left) + ": the comparison never came to " + link);
                }
            }
            judge(*outcome, repo.get(), want, "left " + std::to_string(left) + ": ", wrong);
        }
        EXPECT_TRUE(wrong.empty()) << joined(wrong);
    }
}

}  // namespace shortage_roads
