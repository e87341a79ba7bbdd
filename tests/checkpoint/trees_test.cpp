// Tree comparisons and file lists on real repositories: renames, type changes, literal path
// limits, byte paths, one checkpoint's list and the saved base's names in `main`.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#include <tuple>

#include "checkpoint/fixture.h"
#include "checkpoint/history_helpers.h"
#include "checkpoint/line_diff.h"
#include "checkpoint/trees.h"
#include "support/few_descriptors.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;
using checkpoint_fixture::must_git;
using history_helpers::open_bare;
using history_helpers::oid_of;
using history_helpers::tree_at;
using testing_support::write_file;

// Each line carries its own number, so texts made with the same tag share every line up to the
// shorter count: the texts for 20 and for 19 agree in their first 19 lines. Rename tests rest on
// this, since enough lines in common let two files pair up while no line repeats within one file.
// A count of zero gives an empty text.
std::string numbered_tree_lines(int count, const std::string& tag = "line") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += tag + " number " + std::to_string(i) + " of the file\n";
    return text;
}

// Builds an expected row. The previous path stays absent unless given, so a row written with two
// arguments also states that no earlier name is reported.
CheckpointFile file(std::string path, std::string type, std::optional<std::string> previous = std::nullopt) {
    return CheckpointFile{std::move(path), std::move(type), std::move(previous)};
}

TEST(CheckpointTrees, MovedFileIsOneRenameInShownListsAndTwoEntriesInCheckpointCreation) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    write_file(wt / "old.txt", numbered_tree_lines(20));
    write_file(wt / "keep.txt", "keep\n");
    const std::string before = ws.commit_all(wt, "one");
    fs::remove(wt / "old.txt");
    // Nineteen of the twenty lines of old.txt survive here and the last one differs. The match is
    // therefore by likeness, not by identical blobs, and still well above the half that git's
    // rename search asks for by default.
    write_file(wt / "new.txt", numbered_tree_lines(19) + "an edited last line\n");
    write_file(wt / "keep.txt", "changed\n");
    const std::string after = ws.commit_all(wt, "two");

    auto repo = open_bare(ws.gitdir());
    const auto older = tree_at(repo.get(), before);
    const auto newer = tree_at(repo.get(), after);

    // The empty limit at the end means all paths, not none.
    auto shown = changed_files_at_paths(repo.get(), older.get(), newer.get(), {});
    ASSERT_TRUE(shown.ok()) << shown.error();
    // Rows stand in path order, and a rename is placed by its new name: new.txt follows keep.txt,
    // with old.txt carried as the previous path.
    EXPECT_EQ(*shown, (std::vector<CheckpointFile>{file("keep.txt", "modified"), file("new.txt", "renamed", "old.txt")}));

    auto plain = diff_trees(repo.get(), older.get(), newer.get());
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, (std::vector<CheckpointFile>{file("keep.txt", "modified"), file("new.txt", "added"),
                                                   file("old.txt", "deleted")}));

    // No older tree: everything is added, in both comparisons.
    auto first = diff_trees(repo.get(), nullptr, older.get());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, (std::vector<CheckpointFile>{file("keep.txt", "added"), file("old.txt", "added")}));
    // The mirror case: with no newer tree, every file of the older one is reported as deleted, and
    // nothing can pair up as a rename.
    auto gone = changed_files_at_paths(repo.get(), older.get(), nullptr, {});
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(*gone, (std::vector<CheckpointFile>{file("keep.txt", "deleted"), file("old.txt", "deleted")}));
}

// The names are chosen in near pairs, so that a limit read as a prefix or as a glob would give a
// visibly different list from one read as an exact path or folder.
TEST(CheckpointTrees, PathLimitsAreLiteralAndTakeInFolders) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    const std::string base = ws.main_tip();
    // Each file holds its own path as its content, so no two blobs are equal. "dirx/z" guards
    // against prefix matching on "dir", and "ab" against "a*" being expanded.
    for (const char* path : {"dir/x", "dir/sub/y", "dirx/z", "a*", "ab", "top"}) write_file(wt / path, path);
    const std::string tip = ws.commit_all(wt, "files");

    auto repo = open_bare(ws.gitdir());
    const auto older = tree_at(repo.get(), base);
    const auto newer = tree_at(repo.get(), tip);
    // The lambda returns a value, and gtest's fatal ASSERT macros need a function returning void.
    // So a failure is recorded with EXPECT and an empty list handed back, which avoids reading a
    // result that holds an error.
    const auto paths_for = [&](const std::vector<std::string>& limit) {
        auto files = changed_files_at_paths(repo.get(), older.get(), newer.get(), limit);
        EXPECT_TRUE(files.ok());
        return files.ok() ? paths_of(*files) : std::vector<std::string>{};
    };
    // A folder's limit reaches nested files too, but stops at the "/": dirx/z stays out.
    // "dir/sub/y" comes before "dir/x" because "s" sorts before "x".
    EXPECT_EQ(paths_for({"dir"}), (std::vector<std::string>{"dir/sub/y", "dir/x"}));
    EXPECT_EQ(paths_for({"a*"}), (std::vector<std::string>{"a*"}));
    // The answer follows path order, not the order in which the limits were given.
    EXPECT_EQ(paths_for({"top", "dirx"}), (std::vector<std::string>{"dirx/z", "top"}));
    // As a glob this would have caught the dir and dirx folders; as a literal name it matches
    // nothing, which is an empty list and not a failure.
    EXPECT_EQ(paths_for({"d*"}), std::vector<std::string>{});
    EXPECT_EQ(paths_for({}).size(), 6u);
}

// Each differing path yields a pair: the path, and the entry the newer tree has for it, or nothing
// when the path is gone there. The checks index into the list, so they also fix its path order:
// gone, link, tool.
TEST(CheckpointTrees, EntriesThatDifferReportTypeChangesDeletionsAndModes) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    write_file(wt / "link", "a regular file\n");
    write_file(wt / "gone", "bye\n");
    write_file(wt / "tool", "#!/bin/sh\n");
    write_file(wt / "folder/inner", "in\n");
    const std::string before = ws.commit_all(wt, "one");
    fs::remove(wt / "link");
    // The target need not exist. Git stores the link's text as the blob and marks the entry as a
    // link, so the same name changes both its id and its mode.
    fs::create_symlink("target", wt / "link");
    fs::remove(wt / "gone");
    // Git records one executable bit for a file, taken from the owner's. Adding it turns 100644
    // into 100755 while the blob stays the same, so this entry differs by mode alone.
    fs::permissions(wt / "tool", fs::perms::owner_exec, fs::perm_options::add);
    const std::string after = ws.commit_all(wt, "two");

    auto repo = open_bare(ws.gitdir());
    const auto older = tree_at(repo.get(), before);
    const auto newer = tree_at(repo.get(), after);
    auto entries = entries_that_differ(repo.get(), older.get(), newer.get());
    ASSERT_TRUE(entries.ok()) << entries.error();
    // The size is asserted fatally because the lines below index up to 2. folder/inner did not
    // change and must not be among the three.
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].first, "gone");
    EXPECT_FALSE((*entries)[0].second);
    EXPECT_EQ((*entries)[1].first, "link");
    ASSERT_TRUE((*entries)[1].second);
    // Git modes are octal, hence the leading zero: 0120000 is a symbolic link, and 0100755 below
    // an executable file.
    EXPECT_EQ((*entries)[1].second->mode, 0120000u);
    EXPECT_EQ((*entries)[1].second, entry_at(newer.get(), "link"));
    EXPECT_EQ((*entries)[2].first, "tool");
    ASSERT_TRUE((*entries)[2].second);
    EXPECT_EQ((*entries)[2].second->mode, 0100755u);

    // entry_at: files only; folders and missing paths are absent.
    EXPECT_FALSE(entry_at(newer.get(), "folder"));
    EXPECT_FALSE(entry_at(newer.get(), "missing"));
    // A null tree is a valid argument and counts as holding nothing, so a caller without an older
    // tree needs no check of its own.
    EXPECT_FALSE(entry_at(nullptr, "tool"));
    ASSERT_TRUE(entry_at(newer.get(), "folder/inner"));
    EXPECT_EQ(entry_at(newer.get(), "folder/inner")->mode, 0100644u);
    EXPECT_NE(entry_at(older.get(), "link"), entry_at(newer.get(), "link"));
}

// A folder on the way that the store cannot give is a failure with libgit2's text, not a missing
// path: a History row compared against it would otherwise pass for changed, or for unchanged.
TEST(CheckpointTrees, AnEntryBelowAFolderTheStoreLacksFailsWhereAMissingPathIsAbsent) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    write_file(wt / "top", "t\n");
    write_file(wt / "folder/inner/file", "in\n");
    const std::string tip = ws.commit_all(wt, "one");
    // "commit:path" resolves to the id of the tree object for folder/inner, not to that of the
    // file in it.
    const std::string lost = ws.git_dir({"rev-parse", tip + ":folder/inner"});
    // A loose object lies under the first two hex digits of its id, in a file named by the
    // remaining 38. This works as long as the commit's objects are loose and not packed.
    const fs::path lost_file = ws.gitdir() / "objects" / lost.substr(0, 2) / lost.substr(2);
    const fs::path kept = ws.root() / "lost-tree";
    // The object is moved aside rather than deleted so that it can be put back at the end. It goes
    // before the repository is opened, so the handle below cannot have it cached already.
    fs::rename(lost_file, kept);

    auto repo = open_bare(ws.gitdir());
    const auto tree = tree_at(repo.get(), tip);
    // Only a path that must pass through the lost tree fails. "folder/inner" itself does not: its
    // entry stands in the tree of "folder", which is still readable, and being a folder it counts
    // as absent. "top/below" is absent too, since a file has nothing below it.
    const struct {
        const char* path;
        bool fails;
        bool found;
    } cases[] = {
        {"top", false, true},            {"missing", false, false},     {"top/below", false, false},
        {"folder", false, false},        {"folder/missing", false, false}, {"folder/inner/file", true, false},
        {"folder/inner", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto entry = entry_at_or_failure(tree.get(), c.path);
        ASSERT_EQ(entry.ok(), !c.fails) << (entry.ok() ? "" : entry.error());
        if (c.fails) {
            // The message must carry the lost object's full id, so that the reader can tell which
            // object the store could not give.
            EXPECT_NE(entry.error().find(lost), std::string::npos) << entry.error();
            EXPECT_FALSE(entry_at(tree.get(), c.path));  // the lenient form, as ever
            continue;
        }
        EXPECT_EQ(entry->has_value(), c.found);
        EXPECT_EQ(*entry, entry_at(tree.get(), c.path));
    }
    // Puts the tree back where it was, so the store is whole again before the workspace goes.
    fs::rename(kept, lost_file);
}

// With few descriptors left, and 16 file lists and diffs asked for at once, a checkpoint's file list
// and a file's diff are the ones plenty gives, or fail with the system's text: a parent they could
// not read once made every file of the checkpoint pass for added, and the checkpoint for gone.
TEST(CheckpointTrees, WithFewDescriptorsLeftACheckpointsFilesAndDiffsAreAsWithPlentyOrFailWithTheSystemsText) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    // Twelve files over three folders, each placed by its number modulo 3: f4 lands in dir1, as 4
    // % 3 is 1. The edit below therefore changes one file in one of several folders.
    for (int i = 0; i < 12; ++i) write_file(wt / ("dir" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "one\n");
    ws.commit_all(wt, "one");
    write_file(wt / "dir1/f4", "two\n");
    // Eight digits rather than the full id, so each request also has to look the commit up by
    // prefix, which is more reading from the store while descriptors are short.
    const std::string tip = ws.commit_all(wt, "two").substr(0, 8);
    // The list and the diff taken here, before any shortage, are the measure for each later
    // answer. Both are checked against known values first, so that a wrong answer cannot become
    // the yardstick.
    const auto files = get_checkpoint_files(ws.gitdir(), wt.string(), tip, std::nullopt);
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_EQ(*files, std::vector<CheckpointFile>{file("dir1/f4", "modified")});
    const auto diff = get_file_diff(ws.gitdir(), wt.string(), tip, "dir1/f4");
    ASSERT_TRUE(diff.ok()) << diff.error();
    ASSERT_EQ(diff->size(), 2u);  // "one" taken out, "two" put in
    // Starting at 0 and growing to 24 moves the point where opening a file fails, so different
    // steps of the reading meet the shortage.
    for (const std::size_t left : {0, 1, 2, 3, 4, 6, 8, 12, 16, 24}) {
        SCOPED_TRACE("descriptors left: " + std::to_string(left));
        // The slots exist before the threads start and the vectors do not grow afterwards. Each
        // thread assigns to one slot of its own, so no lock is needed. The filler failure means a
        // slot never written cannot pass for a successful answer.
        std::vector<tolvane::Result<std::vector<CheckpointFile>>> lists(8, tolvane::fail("not listed"));
        std::vector<tolvane::Result<std::vector<DiffLine>>> diffs(8, tolvane::fail("not compared"));
        {
            testing_support::FewDescriptors shortage(left);
            // Checked before any thread is started: a fatal assertion returns from the test, and
            // destroying a thread that was not joined would end the process.
            ASSERT_TRUE(shortage.ok());
            std::vector<std::thread> askers;
            // "list" is a reference to a vector element, so the capture stays bound to that
            // element after the loop has moved on. The capture would not hold for a loop variable
            // taken by value.
            for (auto& list : lists)
                askers.emplace_back([&] { list = get_checkpoint_files(ws.gitdir(), wt.string(), tip, std::nullopt); });
            for (auto& each : diffs)
                askers.emplace_back([&] { each = get_file_diff(ws.gitdir(), wt.string(), tip, "dir1/f4"); });
            // Joined inside the block, so that all requests run while the shortage object lives
            // and the answers are complete before they are compared.
            for (auto& asker : askers) asker.join();
        }
        // Two outcomes pass: the same answer as with plenty, or an error naming the shortage. A
        // successful but different answer does not, nor does a failure with some other text. The
        // generic parameters let lists and diffs share the check.
        auto expect_as_with_plenty = [](const auto& answer, const auto& plenty) {
            if (answer.ok()) {
                EXPECT_EQ(*answer, *plenty);
            } else {
                EXPECT_TRUE(testing_support::names_the_shortage(answer.error())) << answer.error();
            }
        };
        for (const auto& list : lists) expect_as_with_plenty(list, files);
        for (const auto& each : diffs) expect_as_with_plenty(each, diff);
    }
}

TEST(CheckpointTrees, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    const std::string base = ws.main_tip();
    // The byte 0xFF never occurs in UTF-8, so no decoder can read the name as valid text. The file
    // system must accept such names for this test to run.
    write_file(wt / fs::path(std::string("bad\xff name.txt")), "x\n");
    const std::string tip = ws.commit_all(wt, "bytes");

    auto repo = open_bare(ws.gitdir());
    const auto older = tree_at(repo.get(), base);
    const auto newer = tree_at(repo.get(), tip);
    auto files = changed_files_at_paths(repo.get(), older.get(), newer.get(), {});
    ASSERT_TRUE(files.ok());
    // One bad byte becomes one U+FFFD, whose UTF-8 form is the three bytes EF BF BD; the rest of
    // the name is untouched.
    EXPECT_EQ(*files, std::vector<CheckpointFile>{file("bad\xEF\xBF\xBD name.txt", "added")});
    // The raw comparison keeps the bytes, so the entry can still be found in the tree.
    auto entries = entries_that_differ(repo.get(), older.get(), newer.get());
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 1u);
    // Looks the path up exactly as the raw comparison returned it. The shown form would miss,
    // since its replacement character is not in the tree.
    EXPECT_TRUE(entry_at(newer.get(), entries->front().first));
}

// What a checkpoint is compared with depends on the fork point handed in: the fork commit itself
// lists nothing, and another commit is set against its first parent. The same fork commit is asked
// about with and without that argument to show the difference.
TEST(CheckpointTrees, CheckpointFilesAgainstTheFirstParentAndNoneForTheForkPoint) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    write_file(wt / "a.txt", numbered_tree_lines(30));
    const std::string fork = ws.commit_all(wt, "made before the fork");
    // A second session forked at that commit.
    ws.git_dir({"update-ref", "refs/heads/main", fork});
    const fs::path session = ws.add_session("y-def456");
    fs::rename(session / "a.txt", session / "b.txt");
    write_file(session / "c.txt", "new\n");
    const std::string moved = ws.commit_all(session, "moved");

    // The checkpoint is given as a short id and the fork as a full one, so the two must be
    // recognised as the same commit and not compared as text.
    auto at_fork = get_checkpoint_files(ws.gitdir(), session.string(), fork.substr(0, 8), fork);
    ASSERT_TRUE(at_fork.ok()) << at_fork.error();
    EXPECT_TRUE(at_fork->empty());
    auto without_fork = get_checkpoint_files(ws.gitdir(), session.string(), fork.substr(0, 8), std::nullopt);
    ASSERT_TRUE(without_fork.ok()) << without_fork.error();
    // Without a fork point the same commit is compared with its parent, where a.txt did not exist.
    EXPECT_EQ(*without_fork, std::vector<CheckpointFile>{file("a.txt", "added")});

    auto renamed = get_checkpoint_files(ws.gitdir(), session.string(), moved, fork);
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    EXPECT_EQ(*renamed, (std::vector<CheckpointFile>{file("b.txt", "renamed", "a.txt"), file("c.txt", "added")}));

    auto unknown = get_checkpoint_files(ws.gitdir(), session.string(), "0123abcd", fork);
    ASSERT_FALSE(unknown.ok());
    // The message repeats the id as the caller wrote it.
    EXPECT_EQ(unknown.error(), "Checkpoint '0123abcd' not found");

    // The repository's first commit has no parent: its files (none here) are all "added".
    const std::string root = ws.git_dir({"rev-list", "--max-parents=0", "main"});
    auto first = get_checkpoint_files(ws.gitdir(), session.string(), root, std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->empty());

    auto repo = open_bare(ws.gitdir());
    const auto tree = tree_at(repo.get(), moved);
    // Compares the two ends and not the steps between. a.txt came and went after the root commit,
    // so b.txt is simply added here, although the checkpoint's own list calls it a rename.
    auto since_base = diff_baseline_to_tree(repo.get(), oid_of(root), tree.get());
    ASSERT_TRUE(since_base.ok()) << since_base.error();
    EXPECT_EQ(*since_base, (std::vector<CheckpointFile>{file("b.txt", "added"), file("c.txt", "added")}));
}

TEST(CheckpointTrees, SavedBaseNamesAPathAsMainNamesItAfterARename) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    write_file(wt / "orig.txt", numbered_tree_lines(25));
    write_file(wt / "stays.txt", "stays\n");
    const std::string base = ws.commit_all(wt, "base");
    // The content is untouched, so the old and new names share one blob and the pairing does not
    // hang on a likeness threshold.
    fs::rename(wt / "orig.txt", wt / "renamed.txt");
    const std::string main_commit = ws.commit_all(wt, "main renamed it");
    ws.git_dir({"update-ref", "refs/heads/main", main_commit});

    auto repo = open_bare(ws.gitdir());
    // Built from the base commit alone. Main's tree is passed with each question, and so is
    // another tree that may still hold the path under its old name.
    auto saved = saved_base(repo.get(), oid_of(base));
    ASSERT_TRUE(saved.ok()) << saved.error();
    const auto main_tree = tree_at(repo.get(), "main");
    // The base commit's own tree, which holds orig.txt, so the first question finds the path in
    // the other tree. The later questions pass null there instead.
    const auto empty_other = tree_at(repo.get(), base + "^{tree}");
    // Held by the other tree under its own name: answered as itself.
    auto own = saved->name_in_main(repo.get(), main_tree.get(), empty_other.get(), "orig.txt");
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(*own, "orig.txt");
    // Missing from both trees: `main`'s new name.
    auto moved = saved->name_in_main(repo.get(), main_tree.get(), nullptr, "orig.txt");
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(*moved, "renamed.txt");
    // A path the base never had has no rename to follow and is returned unchanged, as a success.
    auto unknown = saved->name_in_main(repo.get(), main_tree.get(), nullptr, "never.txt");
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(*unknown, "never.txt");
    auto in_main = saved->name_in_main(repo.get(), main_tree.get(), nullptr, "stays.txt");
    ASSERT_TRUE(in_main.ok());
    EXPECT_EQ(*in_main, "stays.txt");

    // No commit has this id in the store. The failure must show when the base is saved, rather
    // than later as a base without files.
    auto missing = saved_base(repo.get(), oid_of(std::string(40, '1')));
    EXPECT_FALSE(missing.ok());
}

// The History's judgement reads these entries straight from the trees; libgit2's own tree diff is
// the reference, on the shapes where walking two trees goes wrong: a file that became a folder
// and back, names that sort around a folder's "/", nested folders, a link and a mode change.
TEST(CheckpointTrees, EntriesThatDifferMatchLibgit2sTreeDiffAcrossFileAndFolderSwaps) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    // The tip of main before any of the files below, used as a tree that exists but lacks them.
    // That is a different case from passing no tree at all.
    const std::string empty = ws.main_tip();
    write_file(wt / "a", "file a\n");
    write_file(wt / "a-b", "one\n");
    write_file(wt / "dir/x", "x\n");
    write_file(wt / "dir/sub/y", "y\n");
    write_file(wt / "deep/1/2/z", "z\n");
    write_file(wt / "same/kept", "kept\n");
    write_file(wt / "tool", "#!/bin/sh\n");
    const std::string before = ws.commit_all(wt, "one");
    // The file has to go first, since a folder of the same name cannot be made beside it. The new
    // a/x sorts after a-b, because "-" is 0x2D and "/" is 0x2F, so the old and the new "a" are not
    // neighbours in the trees.
    fs::remove(wt / "a");
    write_file(wt / "a/x", "now a folder\n");
    write_file(wt / "a-b", "two\n");
    fs::remove_all(wt / "dir");
    write_file(wt / "dir", "now a file\n");
    write_file(wt / "deep/1/2/z", "z edited\n");
    write_file(wt / "deep/1/new", "new\n");
    fs::remove(wt / "tool");
    fs::create_symlink("elsewhere", wt / "tool");
    const std::string after = ws.commit_all(wt, "two");

    auto repo = open_bare(ws.gitdir());
    // Turns libgit2's deltas into the same pairs as entries_that_differ: no entry for a deletion,
    // otherwise the new side's id and mode.
    auto reference = [&](const git_tree* older, const git_tree* newer) {
        git_diff_options options = GIT_DIFF_OPTIONS_INIT;
        // Without this flag libgit2 reports a file that became a link as a deletion and an
        // addition of one path. With it, "tool" is a single delta, as the one-entry-per-path form
        // needs.
        options.flags |= GIT_DIFF_INCLUDE_TYPECHANGE;
        git_diff* diff = nullptr;
        // libgit2's signature takes non-const trees though the comparison just reads them, hence
        // the casts.
        EXPECT_EQ(git_diff_tree_to_tree(&diff, repo.get(), const_cast<git_tree*>(older), const_cast<git_tree*>(newer),
                                        &options),
                  0);
        std::vector<std::pair<std::string, MaybeEntry>> entries;
        for (std::size_t i = 0; i < git_diff_num_deltas(diff); ++i) {
            const git_diff_delta* delta = git_diff_get_delta(diff, i);
            if (delta->status == GIT_DELTA_DELETED) {
                entries.emplace_back(delta->old_file.path, std::nullopt);
            } else {
                entries.emplace_back(delta->new_file.path, EntryValue{delta->new_file.id, delta->new_file.mode});
            }
        }
        git_diff_free(diff);
        return entries;
    };
    const auto none = tree_at(repo.get(), empty);
    const auto older = tree_at(repo.get(), before);
    const auto newer = tree_at(repo.get(), after);
    // Both directions of the swap, from and to a tree without the files, no older tree at all, and
    // a tree against itself, which must give an empty list.
    const std::vector<std::pair<const git_tree*, const git_tree*>> pairs{
        {older.get(), newer.get()}, {newer.get(), older.get()}, {none.get(), newer.get()},
        {older.get(), none.get()},  {nullptr, older.get()},     {newer.get(), newer.get()}};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        auto entries = entries_that_differ(repo.get(), pairs[i].first, pairs[i].second);
        ASSERT_TRUE(entries.ok()) << entries.error();
        EXPECT_EQ(*entries, reference(pairs[i].first, pairs[i].second));
    }
    // The file lists over all paths read only the differing paths: the same list, renames found
    // among the same pairs, as libgit2's diff of the whole trees gives.
    auto whole_list = [&](const git_tree* from, const git_tree* to) {
        git_diff* diff = nullptr;
        EXPECT_EQ(git_diff_tree_to_tree(&diff, repo.get(), const_cast<git_tree*>(from), const_cast<git_tree*>(to), nullptr), 0);
        git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
        find.flags = GIT_DIFF_FIND_RENAMES;
        EXPECT_EQ(git_diff_find_similar(diff, &find), 0);
        std::vector<std::string> listed;
        for (std::size_t i = 0; i < git_diff_num_deltas(diff); ++i) {
            const git_diff_delta* delta = git_diff_get_delta(diff, i);
            const std::string type = delta->status == GIT_DELTA_ADDED     ? "added"
                                     : delta->status == GIT_DELTA_DELETED ? "deleted"
                                     : delta->status == GIT_DELTA_RENAMED ? "renamed"
                                                                          : "modified";
            listed.push_back(std::string(delta->new_file.path) + " " + type + " " +
                             (delta->status == GIT_DELTA_RENAMED ? delta->old_file.path : ""));
        }
        git_diff_free(diff);
        return listed;
    };
    // The same content as the a-b removed next, so the third commit holds one exact rename into a
    // new folder.
    write_file(wt / "moved/a-b", "two\n");
    fs::remove(wt / "a-b");
    const auto renamed = tree_at(repo.get(), ws.commit_all(wt, "three"));
    for (const auto& [from, to] : std::vector<std::pair<const git_tree*, const git_tree*>>{
             {older.get(), newer.get()}, {newer.get(), renamed.get()}, {older.get(), renamed.get()}, {renamed.get(), renamed.get()}}) {
        auto files = changed_files_at_paths(repo.get(), from, to, {});
        ASSERT_TRUE(files.ok()) << files.error();
        std::vector<std::string> ours;
        for (const CheckpointFile& f : *files) ours.push_back(f.path + " " + f.change_type + " " + f.previous_path.value_or(""));
        EXPECT_EQ(ours, whole_list(from, to));
    }
    // Read without a check because the loop above already asserted success for this same pair.
    // Spelling out the row shows that a rename is truly found, beyond both sides agreeing.
    EXPECT_EQ(*changed_files_at_paths(repo.get(), newer.get(), renamed.get(), {}),
              (std::vector<CheckpointFile>{file("moved/a-b", "renamed", "a-b")}));

    auto forward = entries_that_differ(repo.get(), older.get(), newer.get());
    ASSERT_TRUE(forward.ok());
    std::vector<std::string> paths;
    for (const auto& [path, entry] : *forward) paths.push_back(path + (entry ? "" : " (gone)"));
    // Written out by hand, so that the order is fixed independently of libgit2. "a-b" falls
    // between the deleted file "a" and the new "a/x", "dir" comes before the files it replaced,
    // and same/kept is missing because its folder did not change.
    EXPECT_EQ(paths, (std::vector<std::string>{"a (gone)", "a-b", "a/x", "deep/1/2/z", "deep/1/new", "dir",
                                               "dir/sub/y (gone)", "dir/x (gone)", "tool"}));

    // Submodule entries (a changed one, one that replaced a folder or a file) and folders that
    // hold nothing, as `git mktree` makes them: walked as libgit2's diff reads them.
    const auto build = [&](const std::vector<std::tuple<std::string, git_filemode_t, git_oid>>& entries) {
        git_treebuilder* raw = nullptr;
        EXPECT_EQ(git_treebuilder_new(&raw, repo.get(), nullptr), 0);
        for (const auto& [name, mode, id] : entries) EXPECT_EQ(git_treebuilder_insert(nullptr, raw, name.c_str(), &id, mode), 0);
        git_oid id{};
        EXPECT_EQ(git_treebuilder_write(&id, raw), 0);
        git_treebuilder_free(raw);
        return tree_at(repo.get(), git_oid_tostr_s(&id));
    };
    // Taken from the older tree, where "a" is still a file and "dir" still a folder; in the newer
    // one they have swapped. The ids are copied out, since the entry belongs to the tree.
    const git_oid blob = *git_tree_entry_id(git_tree_entry_byname(older.get(), "a"));
    const git_oid folder = *git_tree_entry_id(git_tree_entry_byname(older.get(), "dir"));
    const auto empty_tree = build({});
    const git_oid nothing = *git_tree_id(empty_tree.get());
    // A submodule entry names a commit of another repository, so an id of forty equal digits
    // serves without any such object in this store.
    const auto commit = [](char digit) { return oid_of(std::string(40, digit)); };
    const auto with_links = build({{"g", GIT_FILEMODE_COMMIT, commit('1')}, {"s", GIT_FILEMODE_TREE, folder},
                                   {"e", GIT_FILEMODE_TREE, nothing}, {"f", GIT_FILEMODE_BLOB, blob}});
    // Against with_links: g points to another commit, s turns from folder to submodule, e from
    // empty folder to file, f from file to submodule, and n is a new folder without files.
    const auto links_moved = build({{"g", GIT_FILEMODE_COMMIT, commit('2')}, {"s", GIT_FILEMODE_COMMIT, commit('3')},
                                    {"e", GIT_FILEMODE_BLOB, blob}, {"f", GIT_FILEMODE_COMMIT, commit('4')},
                                    {"n", GIT_FILEMODE_TREE, nothing}});
    for (const auto& [from, to] : std::vector<std::pair<const git_tree*, const git_tree*>>{
             {with_links.get(), links_moved.get()}, {links_moved.get(), with_links.get()}, {none.get(), with_links.get()}}) {
        auto entries = entries_that_differ(repo.get(), from, to);
        ASSERT_TRUE(entries.ok()) << entries.error();
        EXPECT_EQ(*entries, reference(from, to));
    }
}

}  // namespace

namespace {
namespace narrowed_file_list {

// libgit2's comparison of the whole two trees, as the checkpoint's file list read it before it was
// narrowed to the paths that differ.
std::vector<CheckpointFile> whole_comparison(git_repository* repo, const git_tree* older, const git_tree* newer) {
    git_diff* raw = nullptr;
    EXPECT_EQ(git_diff_tree_to_tree(&raw, repo, const_cast<git_tree*>(older), const_cast<git_tree*>(newer), nullptr), 0);
    // Takes over the raw diff, which is then freed on every way out of the function.
    const libgit::Diff diff(raw);
    std::vector<CheckpointFile> files;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        // No rename search has run, so a moved file would stay two rows here, as in diff_trees.
        // The path goes through path_text, so a name with odd bytes is expected in its text form.
        files.push_back(file(libgit::path_text(path),
                             delta->status == GIT_DELTA_ADDED     ? "added"
                             : delta->status == GIT_DELTA_DELETED ? "deleted"
                                                                  : "modified"));
    }
    return files;
}

// Each change starts again from the same base commit and becomes a commit of its own, whose list
// from diff_trees must equal the whole comparison row for row, order included.
TEST(CheckpointTrees, TheFileListIsTheWholeComparisonsInATableOfChanges) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    const auto base_files = [&] {
        // Twenty small files with distinct contents, d2/f3 holding "23" for instance. Most stay
        // untouched in each case, so a list narrowed to the differing paths has something to leave
        // out.
        for (int folder = 0; folder < 4; ++folder)
            for (int n = 0; n < 5; ++n)
                write_file(wt / ("d" + std::to_string(folder)) / ("f" + std::to_string(n)), std::to_string(folder * 10 + n));
        // "a*" and "[x]" are real file names that a pathspec would read as patterns: "a*" would
        // also take in "ab", and "[x]" would match "x" instead of itself.
        for (const char* path : {"a*", "ab", "[x]", "dir/x", "dir/sub/y", "dirx/z", "run.sh", "plain"})
            write_file(wt / path, path);
        // A lone 0xE9 is not valid UTF-8. Here it stands in a folder's name, so the odd byte lies
        // in the middle of the path.
        write_file(wt / std::string("caf\xE9") / "inside", "odd name\n");
    };
    base_files();
    const std::string base = ws.commit_all(wt, "base");
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"one file edited", [&] { write_file(wt / "d1" / "f2", "edited"); }},
        {"a name read as a pattern edited", [&] { write_file(wt / "a*", "edited"); }},
        {"a bracketed name deleted", [&] { fs::remove(wt / "[x]"); }},
        {"a file turned folder", [&] {
             fs::remove(wt / "plain");
             write_file(wt / "plain" / "now", "inside");
         }},
        {"a folder turned file", [&] {
             fs::remove_all(wt / "dir");
             write_file(wt / "dir", "a file now");
         }},
        {"a file turned link", [&] {
             fs::remove(wt / "ab");
             // The old file must be removed first, as a link cannot be created over an existing
             // name.
             fs::create_symlink("a*", wt / "ab");
         }},
        {"a mode changed", [&] { fs::permissions(wt / "run.sh", fs::perms::owner_exec, fs::perm_options::add); }},
        {"a folder added and one emptied", [&] {
             write_file(wt / "new" / "deep" / "file", "new");
             // Git keeps no empty folders, so all five files of d3 are deleted and its entry
             // leaves the root tree.
             fs::remove_all(wt / "d3");
         }},
        {"a name that is not UTF-8 edited", [&] { write_file(wt / std::string("caf\xE9") / "inside", "edited"); }},
        {"a submodule link added", [&] {
             must_git({"update-index", "--add", "--cacheinfo",
                       "160000,0123456789abcdef0123456789abcdef01234567,d0/module"}, wt);
         }},
        {"nothing", [] {}},
    };
    auto repo = open_bare(ws.gitdir());
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // Detached, so the commits made in this loop move no branch, and each case has the base as
        // its parent rather than the case before it.
        must_git({"checkout", "-q", "--detach", base}, wt);
        // Clears what checkout leaves behind, ignored files and untracked folders included, so
        // that no change leaks into the next case.
        must_git({"clean", "-qfdx"}, wt);
        change();
        must_git({"add", "-A"}, wt);
        // The identity is given on the command line, so the commit does not depend on the
        // machine's git settings. --allow-empty is needed by the case that changes nothing, where
        // both trees are the same and the list must be empty.
        must_git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m", name}, wt);
        const std::string tip = must_git({"rev-parse", "HEAD"}, wt);
        const auto older = tree_at(repo.get(), base);
        const auto newer = tree_at(repo.get(), tip);
        auto listed = diff_trees(repo.get(), older.get(), newer.get());
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(*listed, whole_comparison(repo.get(), older.get(), newer.get()));
    }
}

}  // namespace narrowed_file_list
}  // namespace
