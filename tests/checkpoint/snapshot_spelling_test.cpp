// Paths listed under another spelling than the one that stands on a folder that folds case: a
// folder in the middle spelled otherwise, one file under three spellings, names that meet only
// under Unicode's folding (and names that a wider key than the folder's takes for one), names that
// are no UTF-8, `.git` spelled otherwise, links, ignored and hidden entries, and few descriptors.
// Each tree is git's `add -A` and `write-tree` for a copy of the folder on a plain folder (where
// each name is only itself) from the index as it stood, and so is the next snapshot's, on the
// whole walk, after the road's.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/command_call.h"
#include "support/few_descriptors.h"
#include "support/odd_folder.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {
namespace spelling {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::write_file;

using snapshot_helpers::Road;

const std::vector<Road>& roads() { return snapshot_helpers::three_roads(); }

constexpr int MANY = snapshot_helpers::MANY_CHANGED;

// git's tree for a copy of `folder` on a plain folder, from the index file as it stands now;
// `modes`: the folder keeps file modes (exFAT reads every file as 0777, and records none).
std::string git_tree_of_copy(const fs::path& gitdir, const fs::path& folder, bool modes = true) {
    testing_support::TempDir plain;
    const fs::path index = plain.path() / "index";
    fs::copy_file(gitdir / "index", index);
    snapshot_helpers::copy_work_tree(folder, plain.path() / "copy");
    testing_support::ScopedEnv env("GIT_INDEX_FILE", index.string());
    const std::string copy = (plain.path() / "copy").string();
    must_git({"-c", modes ? "core.fileMode=true" : "core.fileMode=false", "--git-dir", gitdir.string(), "--work-tree", copy,
              "add", "-A"});
    return must_git({"--git-dir", gitdir.string(), "--work-tree", copy, "write-tree"});
}

std::string listing_of(const fs::path& gitdir, const std::string& tree) {
    return must_git({"--git-dir", gitdir.string(), "ls-tree", "-r", tree});
}

struct Context {
    fs::path folder;  // the view
    fs::path source;  // the same folder behind the view, where every name is only itself
    fs::path gitdir;
};

struct SpellCase {
    const char* name;
    std::vector<std::string> files;  // written through the view, snapshotted before the change
    std::function<void(const Context&)> change;
    std::vector<std::string> listed;
};

// Pairs of names that the caseless key takes for one though the folder keeps them apart (its
// folding is a simple one, code point for code point, as exFAT's table is): `ß` and `SS`, and the
// dotted capital I and `i` with a combining dot. Many pairs, so that in some the name a program
// did not mean comes first in the folder's listing.
std::vector<std::string> wider_key_pairs() {
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        out.push_back("s" + n + "-stra\u00dfe.txt");
        out.push_back("s" + n + "-STRASSE.txt");
        out.push_back("t" + n + "-\u0130.txt");
        out.push_back("t" + n + "-i\u0307.txt");
    }
    return out;
}

// The same names as a program reaches the second of each pair: by another spelling of it.
std::vector<std::string> wider_key_listed() {
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        out.push_back("s" + n + "-strasse.txt");
        out.push_back("t" + n + "-I\u0307.txt");
    }
    return out;
}

const std::vector<SpellCase>& cases() {
    static const std::vector<SpellCase> all{
        {"docs/sub/X.txt rewritten through Docs/Sub/x.txt", {"top.txt", "docs/sub/X.txt", "docs/sub/y.txt"},
         [](const Context& c) { write_file(c.folder / "Docs/Sub/x.txt", "rewritten\n"); },
         {"Docs/Sub/x.txt"}},
        {"README.md rewritten, listed under three spellings", {"top.txt", "README.md"},
         [](const Context& c) { write_file(c.folder / "Readme.md", "rewritten\n"); },
         {"readme.md", "Readme.md", "README.MD"}},
        {"readme.md and README.md side by side, both rewritten", {"top.txt"},
         [](const Context& c) {
             write_file(c.source / "readme.md", "lower\n");
             write_file(c.source / "README.md", "upper\n");
         },
         {"readme.md", "README.md"}},
        {"a file named with the Kelvin sign rewritten as kelvin.txt", {"top.txt", "\u212aelvin.txt"},
         [](const Context& c) { write_file(c.folder / "kelvin.txt", "rewritten\n"); },
         {"kelvin.txt", "KELVIN.TXT"}},
        {"\u03bb\u03bf\u03b3\u03bf\u03c2.txt rewritten through a non-final sigma", {"top.txt", "\u03bb\u03bf\u03b3\u03bf\u03c2.txt"},
         [](const Context& c) { write_file(c.folder / "\u03bb\u03bf\u03b3\u03bf\u03c3.txt", "rewritten\n"); },
         {"\u03bb\u03bf\u03b3\u03bf\u03c3.txt"}},
        {"a name that is no UTF-8 rewritten in other case", {"top.txt", "a\xff/Name\xfe.txt"},
         [](const Context& c) { write_file(c.folder / "A\xff/NAME\xfe.txt", "rewritten\n"); },
         {"A\xff/NAME\xfe.txt"}},
        {"names the caseless key takes for one, the folder not", wider_key_pairs(),
         [](const Context& c) {
             for (const std::string& path : wider_key_listed()) write_file(c.folder / path, "rewritten\n");
         },
         wider_key_listed()},
        {".git listed under other spellings", {"top.txt"},
         [](const Context& c) { write_file(c.folder / "top.txt", "rewritten\n"); },
         {".GIT/config", ".Git/HEAD", ".gIt/index", "top.txt"}},
        {"Docs/x.txt listed where docs is a link to a folder of the work tree", {"top.txt", "real/x.txt"},
         [](const Context& c) { fs::create_directory_symlink("real", c.folder / "docs"); },
         {"Docs/x.txt", "Docs", "docs"}},
        {"Build/out.o listed where build/ is ignored", {"top.txt", "build/out.o"},
         [](const Context& c) {
             write_file(c.folder / ".gitignore", "build/\n");
             write_file(c.folder / "build/new.o", "new\n");
         },
         {"Build/out.o", "BUILD/new.o", ".gitignore"}},
        {"README.md hidden (skip-worktree), rewritten through Readme.md", {"top.txt", "README.md"},
         [](const Context& c) {
             must_git({"--git-dir", c.gitdir.string(), "--work-tree", c.folder.string(), "update-index", "--skip-worktree",
                       "README.md"});
             write_file(c.folder / "Readme.md", "rewritten\n");
         },
         {"Readme.md", "readme.md"}},
        {"names that start with -, hold a newline or a control byte, rewritten in other case",
         {"top.txt", "-rf/-n.txt", "new\nline.txt", "ctl\x01" "bell.txt"},
         [](const Context& c) {
             write_file(c.folder / "-RF/-N.txt", "rewritten\n");
             write_file(c.folder / "NEW\nLINE.txt", "rewritten\n");
             write_file(c.folder / "CTL\x01" "BELL.TXT", "rewritten\n");
         },
         {"-RF/-N.txt", "NEW\nLINE.txt", "CTL\x01" "BELL.TXT"}},
        {"docs/ swapped for a link to a folder of the work tree, listed in other case", {"top.txt", "docs/x.txt", "real/x.txt"},
         [](const Context& c) {
             fs::remove_all(c.folder / "docs");
             fs::create_directory_symlink("real", c.folder / "docs");
         },
         {"Docs/X.txt", "DOCS"}},
        {"docs/x.txt deleted, listed as Docs/X.txt, where the index's first entries have no letter or are hidden",
         {"0/1.txt", "A.txt", "_/2.txt", "docs/x.txt", "top.txt"},
         [](const Context& c) {
             must_git({"--git-dir", c.gitdir.string(), "--work-tree", c.folder.string(), "update-index", "--skip-worktree",
                       "A.txt"});
             fs::remove(c.folder / "A.txt");
             fs::remove_all(c.folder / "docs");
         },
         {"Docs/X.txt"}},
        {"a file notes where NOTES/ is now a folder", {"top.txt", "notes"},
         [](const Context& c) {
             fs::remove(c.folder / "notes");
             write_file(c.folder / "NOTES/a.txt", "a\n");
         },
         {"notes", "notes/a.txt"}},
    };
    return all;
}

class SnapshotSpelling : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
        std::string why;
        odd_ = testing_support::PassthroughFolder::mount(parent_.path(), {.fold_case = true}, why);
        ASSERT_TRUE(odd_) << why;
    }

    // A folder of the view holding `files` (each holding its own path), with `many` more files,
    // snapshotted once as a whole.
    Context lay_out(const std::vector<std::string>& files, bool many) {
        const std::string name = "folder-" + std::to_string(++run_);
        Context c{odd_->root() / name, odd_->source() / name, {}};
        workspaces_.push_back(std::make_unique<Workspace>(c.folder));
        c.gitdir = workspaces_.back()->gitdir();
        for (const std::string& file : files) write_file(c.folder / file, file + "\n");
        for (int i = 0; i < MANY && many; ++i) write_file(c.folder / ("m/f" + std::to_string(i) + ".txt"), "first\n");
        auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
        auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
        EXPECT_TRUE(settled.ok()) << settled.error();
        return c;
    }

    testing_support::TempDir parent_;
    std::unique_ptr<testing_support::PassthroughFolder> odd_;
    std::vector<std::unique_ptr<Workspace>> workspaces_;
    int run_ = 0;
};

// The snapshot `scope` asks for answers git's tree for a copy; so does a whole walk after it.
void answers_gits_tree(const Context& c, const checkpoint::SnapshotScope& scope, bool modes = true) {
    auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
    for (const bool next : {false, true}) {
        SCOPED_TRACE(next ? "the whole walk after it" : "the road's snapshot");
        const std::string want = git_tree_of_copy(c.gitdir, c.folder, modes);
        const auto outcome =
            snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, next ? checkpoint::SnapshotScope{} : scope);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        const std::string tree = libgit::hex(outcome->tree);
        EXPECT_EQ(tree, want) << "the snapshot's:\n" << listing_of(c.gitdir, tree) << "git's:\n" << listing_of(c.gitdir, want);
    }
}

TEST_F(SnapshotSpelling, OnACaseFoldingFolderEachRoadAnswersGitsTreeForHostileSpellings) {
    for (const SpellCase& sc : cases()) {
        for (const Road& road : roads()) {
            for (const bool many : {false, true}) {
                SCOPED_TRACE(std::string(sc.name) + ", " + road.name + (many ? ", among many changed files" : ""));
                const Context c = lay_out(sc.files, many);
                sc.change(c);
                std::vector<std::string> listed = sc.listed;
                for (int i = 0; i < MANY && many; ++i) {
                    listed.push_back("m/f" + std::to_string(i) + ".txt");
                    write_file(c.folder / listed.back(), "second\n");
                }
                answers_gits_tree(c, road.scope(listed));
            }
        }
    }
}

// Few descriptors left while a path listed under another spelling is looked up: each snapshot
// answers the tree it answers with plenty, or fails naming the shortage; it never keeps the
// spelling that does not stand, nor drops the file.
TEST_F(SnapshotSpelling, WithFewDescriptorsAPathListedUnderAnotherSpellingIsRightOrTheSnapshotFails) {
    for (const Road& road : roads()) {
        for (std::size_t left = 0; left <= 10; ++left) {
            SCOPED_TRACE(std::string(road.name) + ", " + std::to_string(left) + " descriptor(s) left");
            const Context c = lay_out({"top.txt", "docs/sub/X.txt", "docs/y.txt"}, false);
            write_file(c.folder / "Docs/Sub/x.txt", "rewritten\n");
            const std::string want = git_tree_of_copy(c.gitdir, c.folder);
            auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
            const auto scope = road.scope({"Docs/Sub/x.txt", "DOCS/Y.TXT"});
            std::optional<tolvane::Result<checkpoint::SnapshotOutcome>> outcome;
            checkpoint::settle_index_helper();
            {
                testing_support::FewDescriptors few(left);
                outcome.emplace(snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, scope));
                checkpoint::settle_index_helper();
                EXPECT_TRUE(few.ok());
            }
            if (!outcome->ok()) {
                EXPECT_TRUE(testing_support::names_the_shortage(outcome->error())) << outcome->error();
                continue;
            }
            const std::string tree = libgit::hex((*outcome)->tree);
            EXPECT_EQ(tree, want) << "the snapshot's:\n" << listing_of(c.gitdir, tree) << "git's:\n" << listing_of(c.gitdir, want);
        }
    }
}

// A thread renames a file in case only, back and forth, while the paths road snapshots both
// spellings over and over: each snapshot ends (with a tree or a failure), and once the renames stop
// the reconcile and the whole walk answer git's tree for a copy.
TEST_F(SnapshotSpelling, ARenameInCaseRacingThePathsRoadLeavesTheNextReconcileRight) {
    const Context c = lay_out({"top.txt", "a/name.txt", "a/other.txt"}, false);
    auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
    std::atomic<bool> stop{false};
    std::atomic<long> renames{0};
    std::thread renamer([&] {
        const std::string lower = (c.folder / "a/name.txt").string();
        const std::string upper = (c.folder / "a/NAME.txt").string();
        for (bool up = true; !stop.load(); up = !up)
            if (::rename(up ? lower.c_str() : upper.c_str(), up ? upper.c_str() : lower.c_str()) == 0) ++renames;
    });
    for (int i = 0; i < 60; ++i) {
        write_file(c.folder / "a/other.txt", "round " + std::to_string(i) + "\n");
        const auto outcome = snapshot_helpers::snapshot_with(
            repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
            snapshot_helpers::paths_scope({"a/name.txt", "a/NAME.txt", "A/Name.txt", "a/other.txt"}));
        if (!outcome.ok()) ADD_FAILURE() << "round " << i << ": " << outcome.error();
    }
    stop = true;
    renamer.join();
    EXPECT_GT(renames.load(), 0);
    answers_gits_tree(c, snapshot_helpers::reconcile_scope());
}

// Names the caseless key takes for one on an exFAT image through exfat-fuse, whose spellings of
// one name each have an inode number of their own (so the inode number tells nothing there), each
// rewritten by another spelling: each road answers git's tree for a copy.
TEST(SnapshotSpellingOnExfat, EachRoadStagesTheFileALookReachesAmongNamesTheKeyTakesForOne) {
    if (const std::string why = testing_support::case_folding_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    std::string why;
    auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why, 64);
    ASSERT_TRUE(exfat) << why;
    int run = 0;
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        Context c{exfat->root() / ("folder-" + std::to_string(++run)), {}, {}};
        Workspace ws(c.folder);
        c.gitdir = ws.gitdir();
        for (const std::string& file : wider_key_pairs()) write_file(c.folder / file, file + "\n");
        {
            auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
            auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
            ASSERT_TRUE(settled.ok()) << settled.error();
        }
        for (const std::string& path : wider_key_listed()) write_file(c.folder / path, "rewritten " + path + "\n");
        answers_gits_tree(c, road.scope(wider_key_listed()), false);
    }
}

// On exFAT through exfat-fuse, a file turned into a folder of one name, the folder's file listed
// in other case beside the file's removal, where that other spelling was looked at while it was the
// file (the kernel keeps the entry a look found for each spelling, and a path below it is then not
// found): each road answers git's tree for a copy.
TEST(SnapshotSpellingOnExfat, AFileTurnedIntoAFolderWhoseFileIsListedInOtherCase) {
    if (const std::string why = testing_support::case_folding_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    std::string why;
    auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why, 64);
    ASSERT_TRUE(exfat) << why;
    int run = 0;
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        Context c{exfat->root() / ("folder-" + std::to_string(++run)), {}, {}};
        Workspace ws(c.folder);
        c.gitdir = ws.gitdir();
        for (const std::string file : {"README.md", "top.txt"}) write_file(c.folder / file, file + "\n");
        for (int i = 0; i < 2; ++i) {
            auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
            auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
            ASSERT_TRUE(settled.ok()) << settled.error();
        }
        struct stat looked {};
        ASSERT_EQ(::lstat((c.folder / "readme.MD").c_str(), &looked), 0);
        fs::remove(c.folder / "README.md");
        write_file(c.folder / "README.md/inside.txt", "inside\n");
        answers_gits_tree(c, road.scope({"README.md", "readme.MD/INSIDE.TXT"}), false);
    }
}

// The paths of `tree`, each as its bytes (a name may hold a newline).
std::set<std::string> paths_of(const fs::path& gitdir, const std::string& tree) {
    const std::string out = must_git({"--git-dir", gitdir.string(), "ls-tree", "-r", "-z", "--name-only", tree});
    std::set<std::string> paths;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\0', start);
        paths.insert(out.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return paths;
}

// A socket bound at `at`: made at a short name (a socket's name has room for little more than a
// hundred bytes) and moved there.
void bind_socket_at(const fs::path& at) {
    testing_support::TempDir shortdir;
    const fs::path made = shortdir.path() / "s";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(made.string().size(), sizeof(addr.sun_path));
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", made.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    std::error_code ec;
    fs::rename(made, at, ec);
    if (ec) {
        fs::copy_file(made, at, ec);  // another file system: no socket can be moved there
        GTEST_SKIP() << "could not move a socket into the work tree: " << ec.message();
    }
}

struct PlainCase {
    const char* name;
    bool ignore_case;                // core.ignorecase set, as a repository made on a folder that folds case has it
    std::vector<std::string> files;  // snapshotted before the change
    std::function<void(const fs::path& folder)> change;
    std::vector<std::string> listed;
    std::set<std::string> kept;  // stand after the change: each stays in the tree
    std::set<std::string> gone;  // no file stands there after the change: none is in the tree
};

const std::vector<PlainCase>& plain_cases() {
    const auto docs_gone = [](const fs::path& folder) { fs::remove_all(folder / "docs"); };
    const std::vector<std::string> docs_files{"A", "a", "Docs/x.txt", "docs/x.txt", "top.txt"};
    const std::set<std::string> docs_kept{"A", "a", "Docs/x.txt", "top.txt"};
    const auto odd_files = [](const fs::path& folder) {
        fs::remove(folder / "pipe.txt");
        ASSERT_EQ(::mkfifo((folder / "pipe.txt").c_str(), 0600), 0);
        fs::remove(folder / "sock");
        bind_socket_at(folder / "sock");
        fs::remove(folder / "Pipe");
        ASSERT_EQ(::mkfifo((folder / "Pipe").c_str(), 0600), 0);
    };
    static const std::vector<PlainCase> all{
        {"docs/x.txt deleted beside Docs/x.txt, docs/X.txt listed", false, docs_files, docs_gone, {"docs/X.txt"}, docs_kept, {}},
        {"docs/x.txt deleted beside Docs/x.txt, DOCS and docs listed", false, docs_files, docs_gone,
         {"DOCS/X.TXT", "DOCS", "docs"}, docs_kept, {"docs/x.txt"}},
        {"a fifo and a socket where listed files were", false, {"top.txt", "pipe.txt", "sock", "Pipe", "-pipe"}, odd_files,
         {"pipe.txt", "sock", "Pipe", "PIPE.txt", "-pipe"}, {"top.txt", "-pipe"}, {"pipe.txt", "sock", "Pipe"}},
    };
    return all;
}

// On a folder where each name is only itself, a listed path spelled otherwise than what stands
// takes nothing that stands out of the tree, and a fifo or a socket where a file was neither
// blocks a snapshot nor is staged.
TEST(SnapshotSpellingOnAPlainFolder, NothingThatStandsLeavesAndNoFifoOrSocketIsStaged) {
    for (const PlainCase& pc : plain_cases()) {
        for (const Road& road : roads()) {
            SCOPED_TRACE(std::string(pc.name) + ", " + road.name);
            Workspace ws;
            if (pc.ignore_case) must_git({"--git-dir", ws.gitdir().string(), "config", "core.ignorecase", "true"});
            for (const std::string& file : pc.files) write_file(ws.folder() / file, file + "\n");
            auto repo = snapshot_helpers::open_folder(ws.gitdir(), ws.folder());
            auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
            ASSERT_TRUE(settled.ok()) << settled.error();
            pc.change(ws.folder());
            if (::testing::Test::IsSkipped()) return;
            const auto outcome =
                snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, road.scope(pc.listed));
            ASSERT_TRUE(outcome.ok()) << outcome.error();
            const std::string tree = libgit::hex(outcome->tree);
            const std::set<std::string> paths = paths_of(ws.gitdir(), tree);
            for (const std::string& p : pc.kept) EXPECT_TRUE(paths.count(p)) << p << " left the tree:\n" << listing_of(ws.gitdir(), tree);
            for (const std::string& p : pc.gone) EXPECT_FALSE(paths.count(p)) << p << " is in the tree:\n" << listing_of(ws.gitdir(), tree);
        }
    }
}

// A folder that folds case below a top folder that tells case apart (a mount, or an ext4 folder
// made with casefold): a file deleted there and listed under another spelling leaves the tree on
// each road, as it does where the top folder folds; the top folder alone tells nothing of it.
TEST(SnapshotSpellingBelowAPlainTop, AFileDeletedInAFoldingFolderAndListedOtherwiseLeavesTheTree) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        Workspace ws;
        fs::create_directories(ws.folder() / "mnt");
        std::string why;
        auto odd = testing_support::PassthroughFolder::mount(ws.folder() / "mnt", {.fold_case = true}, why);
        ASSERT_TRUE(odd) << why;
        // The folder behind the view lies in the work tree too; git leaves it out.
        write_file(ws.folder() / ".gitignore", "/mnt/" + odd->source().filename().string() + "/\n");
        const std::string view = "mnt/" + odd->root().filename().string();
        for (const std::string file : {"top.txt", "zz.txt"}) write_file(ws.folder() / file, file + "\n");
        write_file(ws.folder() / view / "docs/x.txt", "x\n");
        write_file(ws.folder() / view / "docs/y.txt", "y\n");
        auto repo = snapshot_helpers::open_folder(ws.gitdir(), ws.folder());
        auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
        ASSERT_TRUE(settled.ok()) << settled.error();
        ASSERT_TRUE(paths_of(ws.gitdir(), libgit::hex(settled->tree)).count(view + "/docs/x.txt"));
        fs::remove(ws.folder() / view / "docs/x.txt");
        const auto outcome = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                             road.scope({view + "/Docs/X.txt"}));
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        const std::string tree = libgit::hex(outcome->tree);
        const std::set<std::string> paths = paths_of(ws.gitdir(), tree);
        EXPECT_FALSE(paths.count(view + "/docs/x.txt")) << listing_of(ws.gitdir(), tree);
        EXPECT_TRUE(paths.count(view + "/docs/y.txt")) << listing_of(ws.gitdir(), tree);
        repo = {};
    }
}

// A listed file that goes between the snapshot's look and libgit2's read of it (on exFAT over FUSE,
// a file removed under another spelling is still found by the look from the kernel's cached entry,
// and the read then finds nothing): it leaves the tree, on each road that stages listed paths one
// by one, as a file the look found gone does.
TEST(SnapshotSpellingOnAPlainFolder, AListedFileGoneAsItIsReadLeavesTheTree) {
    for (const Road& road : roads()) {
        if (std::string(road.name) == "whole walk") continue;
        SCOPED_TRACE(road.name);
        Workspace ws;
        for (const std::string file : {"notes.txt", "top.txt"}) write_file(ws.folder() / file, file + "\n");
        auto repo = snapshot_helpers::open_folder(ws.gitdir(), ws.folder());
        auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
        ASSERT_TRUE(settled.ok()) << settled.error();
        write_file(ws.folder() / "notes.txt", "changed\n");
        int reached = 0;
        testing_support::HookOverride<void(std::string_view)> gone(checkpoint::on_listed_add, [&](std::string_view path) {
            if (path != "notes.txt") return;
            ++reached;
            fs::remove(ws.folder() / "notes.txt");
        });
        const auto outcome = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                             road.scope({"notes.txt"}));
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(reached, 1);
        const std::string tree = libgit::hex(outcome->tree);
        const std::set<std::string> paths = paths_of(ws.gitdir(), tree);
        EXPECT_FALSE(paths.count("notes.txt")) << listing_of(ws.gitdir(), tree);
        EXPECT_TRUE(paths.count("top.txt")) << listing_of(ws.gitdir(), tree);
        repo = {};
    }
}

// On exFAT through exfat-fuse, notes.txt looked at, then removed as Notes.txt: a look at notes.txt
// may still find the file from the entry the kernel kept, and the read then finds nothing. Listed
// as notes.txt, it leaves the tree on each road.
TEST(SnapshotSpellingOnExfat, AFileRemovedUnderAnotherSpellingLeavesTheTreeThoughALookStillFindsIt) {
    if (const std::string why = testing_support::case_folding_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    std::string why;
    auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why, 64);
    ASSERT_TRUE(exfat) << why;
    int run = 0;
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        Context c{exfat->root() / ("folder-" + std::to_string(++run)), {}, {}};
        Workspace ws(c.folder);
        c.gitdir = ws.gitdir();
        for (const std::string file : {"notes.txt", "top.txt"}) write_file(c.folder / file, file + "\n");
        {
            auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
            auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
            ASSERT_TRUE(settled.ok()) << settled.error();
        }
        struct stat looked {};
        ASSERT_EQ(::lstat((c.folder / "notes.txt").c_str(), &looked), 0);
        fs::remove(c.folder / "Notes.txt");
        auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
        const auto outcome = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                             road.scope({"notes.txt"}));
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        const std::string tree = libgit::hex(outcome->tree);
        const std::set<std::string> paths = paths_of(c.gitdir, tree);
        EXPECT_FALSE(paths.count("notes.txt")) << listing_of(c.gitdir, tree);
        EXPECT_TRUE(paths.count("top.txt")) << listing_of(c.gitdir, tree);
    }
}

}  // namespace spelling
}  // namespace
