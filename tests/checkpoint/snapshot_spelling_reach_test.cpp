// Paths listed under another spelling than the one that stands on a folder that folds case, where
// the look goes past the plain ones: into a nested repository (a folder with its own `.git`),
// whose own folder may be spelled otherwise too, into folders nested too deep for the snapshot,
// and through folders that cannot be read. Each tree is git's `add -A` and `write-tree` for a copy
// of the folder on a plain folder (where each name is only itself) from the index as it stood,
// the copy holding what the snapshot records: a nested repository's files as plain files, and no
// folder past the depth it leaves out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/as_nobody.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {
namespace spelling_reach {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::write_file;

using snapshot_helpers::Road;

const std::vector<Road>& roads() { return snapshot_helpers::three_roads(); }

constexpr int MANY = snapshot_helpers::MANY_CHANGED;

// `folder`'s entries copied into `to` as the snapshot records them: a nested repository's `.git`
// left out (so git's add takes its files as plain files), and each folder past the depth the
// snapshot leaves out left out with all it holds.
void copy_as_recorded(const fs::path& folder, const fs::path& to) {
    snapshot_helpers::copy_work_tree(folder, to);
    std::vector<fs::path> gone;
    for (auto it = fs::recursive_directory_iterator(to); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code ec;
        if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
        if (it->path().filename() == ".git" || static_cast<std::size_t>(it.depth()) + 1 >= checkpoint::TOO_DEEP_FOLDER) {
            gone.push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    for (const fs::path& path : gone) fs::remove_all(path);
}

std::string git_tree_of_copy(const fs::path& gitdir, const fs::path& folder, const fs::path& index_before) {
    testing_support::TempDir plain;
    const fs::path index = plain.path() / "index";
    fs::copy_file(index_before, index);
    copy_as_recorded(folder, plain.path() / "copy");
    testing_support::ScopedEnv env("GIT_INDEX_FILE", index.string());
    const std::string copy = (plain.path() / "copy").string();
    must_git({"--git-dir", gitdir.string(), "--work-tree", copy, "add", "-A"});
    return must_git({"--git-dir", gitdir.string(), "--work-tree", copy, "write-tree"});
}

std::string listing_of(const fs::path& gitdir, const std::string& tree) {
    return must_git({"-c", "core.quotepath=false", "--git-dir", gitdir.string(), "ls-tree", "-r", tree});
}

// `n` levels of folders named `name`, joined by '/'.
std::string levels(const std::string& name, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + name;
    return out;
}

// A repository of its own at `at` (a real one, with a commit), holding what is there.
void make_nested(const fs::path& at) {
    fs::create_directories(at);
    must_git({"init", "-q", at.string()});
    must_git({"-C", at.string(), "add", "-A"});
    must_git({"-C", at.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "n"});
}

struct Context {
    fs::path folder;  // the view
    fs::path source;  // the same folder behind the view, where every name is only itself
    fs::path gitdir;
};

struct ReachCase {
    const char* name;
    std::vector<std::string> files;  // written through the view
    std::function<void(const Context&)> before;  // after the files, before the first snapshot
    std::function<void(const Context&)> change;
    std::vector<std::string> listed;
};

const std::string DEEP_KEPT = levels("d", checkpoint::TOO_DEEP_FOLDER - 1) + "/f.txt";   // the deepest file kept
const std::string DEEP_LEFT = levels("d", checkpoint::TOO_DEEP_FOLDER) + "/g.txt";       // in a folder left out
const std::string DEEP_KEPT_OTHER = levels("D", checkpoint::TOO_DEEP_FOLDER - 1) + "/F.txt";
const std::string DEEP_LEFT_OTHER = levels("D", checkpoint::TOO_DEEP_FOLDER) + "/G.txt";

const std::vector<ReachCase>& reach_cases() {
    static const std::vector<ReachCase> all{
        {"a file of a nested repository rewritten through another spelling", {"top.txt", "n/x.txt", "n/y.txt"},
         [](const Context& c) { make_nested(c.folder / "n"); },
         [](const Context& c) { write_file(c.folder / "n/X.txt", "rewritten\n"); },
         {"n/X.txt"}},
        {"a nested repository's folder spelled otherwise", {"top.txt", "n/x.txt", "n/y.txt"},
         [](const Context& c) { make_nested(c.folder / "n"); },
         [](const Context& c) {
             write_file(c.folder / "N/x.txt", "rewritten\n");
             write_file(c.folder / "N/new.txt", "new\n");
         },
         {"N/x.txt", "N/new.txt", "N/y.txt"}},
        {"a nested repository deeper down, each folder spelled otherwise", {"top.txt", "a/nested/sub/f.txt", "a/nested/g.txt"},
         [](const Context& c) { make_nested(c.folder / "a/nested"); },
         [](const Context& c) {
             write_file(c.folder / "A/NESTED/Sub/F.txt", "rewritten\n");
             write_file(c.folder / "A/Nested/G.TXT", "rewritten\n");
         },
         {"A/NESTED/Sub/F.txt", "A/Nested/G.txt", "a/NESTED"}},
        // Nothing stands under any spelling: the entry the index holds goes, as git's add takes it out.
        {"a file and a folder deleted, listed under other spellings", {"top.txt", "docs/x.txt", "docs/y.txt", "old/a.txt", "old/b/c.txt"},
         {},
         [](const Context& c) {
             fs::remove(c.folder / "docs/x.txt");
             fs::remove_all(c.folder / "old");
         },
         {"Docs/X.txt", "OLD", "Old/B/C.txt"}},
        {"a nested repository's .git spelled otherwise", {"top.txt", "n/x.txt"},
         [](const Context& c) { make_nested(c.folder / "n"); },
         [](const Context& c) { write_file(c.folder / "n/x.txt", "rewritten\n"); },
         {"n/.GIT/config", "N/.Git/HEAD", "N/.git/index", "N/X.txt"}},
        {"a nested repository made since, listed spelled otherwise", {"top.txt"}, {},
         [](const Context& c) {
             write_file(c.folder / "n2/a.txt", "a\n");
             write_file(c.folder / "n2/sub/b.txt", "b\n");
             make_nested(c.folder / "n2");
         },
         {"N2/A.txt", "n2/Sub/B.txt"}},
        {"a nested repository's folder renamed in case", {"top.txt", "n/x.txt"},
         [](const Context& c) { make_nested(c.folder / "n"); },
         [](const Context& c) { fs::rename(c.folder / "n", c.folder / "N"); },
         {"n/x.txt", "N/x.txt"}},
    };
    return all;
}

const std::vector<ReachCase>& deep_cases() {
    static const std::vector<ReachCase> all{
        {"files in and past the deepest folder kept, rewritten through other spellings", {"top.txt", DEEP_KEPT, DEEP_LEFT}, {},
         [](const Context& c) {
             write_file(c.folder / DEEP_KEPT_OTHER, "rewritten\n");
             write_file(c.folder / DEEP_LEFT_OTHER, "rewritten\n");
         },
         {DEEP_KEPT_OTHER, DEEP_LEFT_OTHER, DEEP_LEFT}},
        {"a folder too deep in a nested repository, listed spelled otherwise", {"top.txt", "n/" + DEEP_KEPT.substr(2)},
         [](const Context& c) { make_nested(c.folder / "n"); },
         [](const Context& c) {
             write_file(c.folder / ("N/" + DEEP_KEPT_OTHER.substr(2)), "rewritten\n");
             write_file(c.folder / ("N/" + DEEP_LEFT_OTHER.substr(2)), "rewritten\n");
         },
         {"N/" + DEEP_KEPT_OTHER.substr(2), "N/" + DEEP_LEFT_OTHER.substr(2)}},
    };
    return all;
}

class SnapshotSpellingReach : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
        std::string why;
        odd_ = testing_support::PassthroughFolder::mount(parent_.path(), {.fold_case = true}, why);
        ASSERT_TRUE(odd_) << why;
    }

public:
    // A folder of the view holding `files` (each holding its own path), with `many` more files,
    // laid out further by `before`, snapshotted once as a whole.
    Context lay_out(const std::vector<std::string>& files, const std::function<void(const Context&)>& before, bool many) {
        const std::string name = "folder-" + std::to_string(++run_);
        Context c{odd_->root() / name, odd_->source() / name, {}};
        workspaces_.push_back(std::make_unique<Workspace>(c.folder));
        c.gitdir = workspaces_.back()->gitdir();
        for (const std::string& file : files) write_file(c.folder / file, file.substr(file.rfind('/') + 1) + "\n");
        for (int i = 0; i < MANY && many; ++i) write_file(c.folder / ("m/f" + std::to_string(i) + ".txt"), "first\n");
        if (before) before(c);
        auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
        auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
        EXPECT_TRUE(settled.ok()) << settled.error();
        return c;
    }

protected:
    testing_support::TempDir parent_;
    std::unique_ptr<testing_support::PassthroughFolder> odd_;
    std::vector<std::unique_ptr<Workspace>> workspaces_;
    int run_ = 0;
};

// The snapshot `scope` asks for answers git's tree for a copy as recorded; so does a whole walk
// after it.
void answers_gits_tree(const Context& c, const checkpoint::SnapshotScope& scope) {
    auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
    for (const bool next : {false, true}) {
        SCOPED_TRACE(next ? "the whole walk after it" : "the road's snapshot");
        testing_support::TempDir saved;
        fs::copy_file(c.gitdir / "index", saved.path() / "index");
        const auto outcome =
            snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, next ? checkpoint::SnapshotScope{} : scope);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        const std::string want = git_tree_of_copy(c.gitdir, c.folder, saved.path() / "index");
        const std::string tree = libgit::hex(outcome->tree);
        EXPECT_EQ(tree, want) << "the snapshot's:\n" << listing_of(c.gitdir, tree) << "git's:\n" << listing_of(c.gitdir, want);
    }
}

// `paths_alone`: only the paths road, without the many other files (a folder 100 deep costs the
// passthrough's caseless look a listing of every folder on the way, for each look).
void each_road(SnapshotSpellingReach& t, const std::vector<ReachCase>& cases, bool paths_alone = false) {
    for (const ReachCase& rc : cases) {
        for (const Road& road : roads()) {
            if (paths_alone && std::string_view(road.name) != "paths") continue;
            for (const bool many : {false, true}) {
                if (paths_alone && many) continue;
                SCOPED_TRACE(std::string(rc.name) + ", " + road.name + (many ? ", among many changed files" : ""));
                const Context c = t.lay_out(rc.files, rc.before, many);
                rc.change(c);
                std::vector<std::string> listed = rc.listed;
                for (int i = 0; i < MANY && many; ++i) {
                    listed.push_back("m/f" + std::to_string(i) + ".txt");
                    write_file(c.folder / listed.back(), "second\n");
                }
                answers_gits_tree(c, road.scope(listed));
            }
        }
    }
}

TEST_F(SnapshotSpellingReach, IntoNestedRepositoriesEachRoadAnswersGitsTree) { each_road(*this, reach_cases()); }

TEST_F(SnapshotSpellingReach, IntoFoldersTooDeepEachRoadAnswersGitsTree) { each_road(*this, deep_cases(), true); }

// A file of a nested repository deleted, on a plain folder, and listed: the paths road takes its
// entry out, as git's tree for a copy has none (so do the whole walk and the reconcile, which hands
// a folder with a nested repository to it: `SnapshotColdWalk.ANestedFileDeletedLater…`).
TEST(SnapshotNestedDeletion, AListedFileDeletedInANestedRepositoryLeavesTheTreeOnThePathsRoad) {
    for (const Road& road : roads()) {
        if (std::string_view(road.name) != "paths") continue;
        testing_support::TempDir parent;
        const Context c{parent.path() / "folder", {}, {}};
        Workspace ws(c.folder);
        const Context here{c.folder, {}, ws.gitdir()};
        write_file(c.folder / "top.txt", "top\n");
        write_file(c.folder / "a/nested/g.txt", "g\n");
        write_file(c.folder / "a/nested/sub/f.txt", "f\n");
        make_nested(c.folder / "a/nested");
        {
            auto repo = snapshot_helpers::open_folder(ws.gitdir(), c.folder);
            ASSERT_TRUE(snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET).ok());
        }
        fs::remove(c.folder / "a/nested/g.txt");
        answers_gits_tree(here, road.scope({"a/nested/g.txt"}));
    }
}


// Set in the child that runs the paths road as nobody, with the folder, its private repository
// and the listed paths (one a line).
constexpr const char* REACH_CHILD = "TOLVANE_SPELLING_REACH_CHILD";
constexpr const char* REACH_FOLDER = "TOLVANE_SPELLING_REACH_FOLDER";
constexpr const char* REACH_GITDIR = "TOLVANE_SPELLING_REACH_GITDIR";
constexpr const char* REACH_LISTED = "TOLVANE_SPELLING_REACH_LISTED";

struct LockedCase {
    const char* name;
    std::vector<std::string> files;  // written through the view before the first snapshot
    std::string locked;              // the folder nobody may not list, as it stands
    mode_t mode;                     // its mode after the first snapshot (root owns it)
    std::function<void(const fs::path& folder)> change;
    std::vector<std::string> listed;
    std::string stands;  // the file the listed paths reach, as it stands
};

const std::vector<LockedCase>& locked_cases() {
    static const std::vector<LockedCase> all{
        {"locked/README.md rewritten through Readme.md, listed so", {"top.txt", "locked/README.md", "locked/other.txt"},
         "locked", 0711, [](const fs::path& f) { write_file(f / "locked/Readme.md", "rewritten\n"); },
         {"locked/Readme.md"}, "locked/README.md"},
        {"locked/README.md rewritten, listed as it stands", {"top.txt", "locked/README.md", "locked/other.txt"}, "locked", 0711,
         [](const fs::path& f) { write_file(f / "locked/README.md", "rewritten\n"); }, {"locked/README.md"},
         "locked/README.md"},
        {"the locked folder spelled otherwise", {"top.txt", "locked/README.md"}, "locked", 0711,
         [](const fs::path& f) { write_file(f / "Locked/README.md", "rewritten\n"); },
         {"Locked/README.md", "LOCKED/readme.md"}, "locked/README.md"},
        {"a folder past the locked one spelled otherwise", {"top.txt", "a/locked/sub/X.txt", "a/locked/y.txt"}, "a/locked",
         0711, [](const fs::path& f) { write_file(f / "A/Locked/Sub/x.txt", "rewritten\n"); }, {"A/Locked/Sub/x.txt"},
         "a/locked/sub/X.txt"},
        {"a folder nobody may enter", {"top.txt", "locked/README.md"}, "locked", 0700,
         [](const fs::path& f) { write_file(f / "locked/Readme.md", "rewritten\n"); },
         {"locked/Readme.md", "Locked/README.md", "locked/README.md"}, "locked/README.md"},
        {"a nested repository nobody may list", {"top.txt", "n/x.txt", "n/y.txt"}, "n", 0711,
         [](const fs::path& f) { write_file(f / "N/X.txt", "rewritten\n"); }, {"N/X.txt", "n/x.txt"}, "n/x.txt"},
    };
    return all;
}

std::string lines_of(const std::vector<std::string>& listed) {
    std::string out;
    for (const std::string& path : listed) out += path + "\n";
    return out;
}

// The child's part: the paths road on the folder the parent laid out, its tree printed.
void reach_child() {
    const fs::path folder = std::getenv(REACH_FOLDER);
    const fs::path gitdir = std::getenv(REACH_GITDIR);
    std::vector<std::string> listed;
    std::istringstream in(std::getenv(REACH_LISTED));
    for (std::string line; std::getline(in, line);) listed.push_back(line);
    auto repo = snapshot_helpers::open_folder(gitdir, folder);
    const auto outcome = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                         snapshot_helpers::paths_scope(listed));
    checkpoint::settle_index_helper();
    if (!outcome.ok()) std::printf("ANSWER[failed: %s]\n", outcome.error().c_str());
    else std::printf("ANSWER[%s]\n", libgit::hex(outcome->tree).c_str());
    std::fflush(stdout);
}

// Each folder from `top` (exclusive) down to `path` opened to all for reading and entering.
void open_to_all(const fs::path& top, const fs::path& path) {
    for (fs::path at = path; at != top && at.has_relative_path(); at = at.parent_path()) ::chmod(at.c_str(), 0755);
}

// `top` and everything in it given to the user and group `id`.
void own_all(const fs::path& top, uid_t id) {
    bool all = ::lchown(top.c_str(), id, id) == 0;
    for (const auto& entry : fs::recursive_directory_iterator(top)) all = ::lchown(entry.path().c_str(), id, id) == 0 && all;
    ASSERT_TRUE(all) << "could not give " << top << " to " << id;
}

// `git ls-tree -r` of a tree: path to "<mode> <id>".
std::map<std::string, std::string> entries_of(const fs::path& gitdir, const std::string& tree) {
    std::map<std::string, std::string> out;
    const std::string text = must_git({"--git-dir", gitdir.string(), "ls-tree", "-r", "-z", tree});
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(tab + 1)] = line.substr(0, line.find(' ')) + " " + line.substr(line.rfind(' ', tab) + 1, tab - line.rfind(' ', tab) - 1);
        at = end + 1;
    }
    return out;
}

// Root reads any folder: the road runs as nobody, in a child of this test binary, through a folder
// it may not list (or not enter), on a folder that folds case. The file a listed path reaches
// stands: the tree holds it under the spelling that stands or a listed one, with the bytes it held
// or holds now, never without it; everything outside the locked folder is git's tree for a copy.
TEST(SnapshotSpellingReachAsNobody, ThroughAFolderThatCannotBeReadAListedPathIsStagedAsSpelledOrLeftAsItWas) {
    if (std::getenv(REACH_CHILD)) {
        reach_child();
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock a folder against nobody and make the child";
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    ::chmod(parent.path().c_str(), 0755);
    std::string why;
    auto odd = testing_support::PassthroughFolder::mount(parent.path(), {.fold_case = true}, why);
    ASSERT_TRUE(odd) << why;
    ::chmod(odd->source().c_str(), 0755);
    int run = 0;
    for (const LockedCase& lc : locked_cases()) {
        for (const bool many : {false, true}) {
            SCOPED_TRACE(std::string(lc.name) + (many ? ", among many changed files" : ""));
            const std::string name = "folder-" + std::to_string(++run);
            const fs::path folder = odd->root() / name;
            Workspace ws(folder);
            for (const std::string& file : lc.files) write_file(folder / file, file + "\n");
            if (lc.locked == "n") make_nested(folder / "n");
            std::vector<std::string> listed = lc.listed;
            for (int i = 0; i < MANY && many; ++i) write_file(folder / ("m/f" + std::to_string(i) + ".txt"), "first\n");
            {
                auto repo = snapshot_helpers::open_folder(ws.gitdir(), folder);
                auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
                ASSERT_TRUE(settled.ok()) << settled.error();
            }
            lc.change(folder);
            for (int i = 0; i < MANY && many; ++i) {
                listed.push_back("m/f" + std::to_string(i) + ".txt");
                write_file(folder / listed.back(), "second\n");
            }
            const fs::path saved = ws.root() / "index-before";
            fs::copy_file(ws.gitdir() / "index", saved);
            const std::string want = git_tree_of_copy(ws.gitdir(), folder, saved);
            write_file(ws.root() / "probe", lc.stands + "\n");
            const std::string old_bytes = must_git({"hash-object", (ws.root() / "probe").string()});
            // The private repository is nobody's to write; the folder is open to all but the locked one.
            own_all(ws.gitdir(), 65534);
            open_to_all(ws.root().parent_path(), ws.gitdir());
            ::chmod((odd->source() / name / lc.locked).c_str(), lc.mode);

            auto env = ws.home().env();
            env[REACH_CHILD] = "1";
            env[REACH_FOLDER] = folder.string();
            env[REACH_GITDIR] = ws.gitdir().string();
            env[REACH_LISTED] = lines_of(listed);
            env["GIT_CONFIG_NOSYSTEM"] = "1";
            auto out = testing_support::rerun_as_nobody(
                "SnapshotSpellingReachAsNobody.ThroughAFolderThatCannotBeReadAListedPathIsStagedAsSpelledOrLeftAsItWas", env,
                std::chrono::seconds(120));
            ::chmod((odd->source() / name / lc.locked).c_str(), 0755);
            own_all(ws.gitdir(), 0);
            ASSERT_TRUE(out.ok()) << out.error();
            const auto answer = testing_support::printed_answer(out->out);
            ASSERT_TRUE(answer) << out->out << out->err;
            ASSERT_FALSE(answer->starts_with("failed")) << *answer;
            const auto got = entries_of(ws.gitdir(), *answer);
            const auto wanted = entries_of(ws.gitdir(), want);
            const std::string locked_prefix = lc.locked + "/";
            std::string wrong;
            for (const auto& [path, entry] : wanted)
                if (!path.starts_with(locked_prefix) && (!got.count(path) || got.at(path) != entry)) wrong += "lacks " + path + "\n";
            for (const auto& [path, entry] : got)
                if (!path.starts_with(locked_prefix) && !wanted.count(path)) wrong += "holds " + path + "\n";
            EXPECT_EQ(wrong, "") << "the snapshot's:\n" << listing_of(ws.gitdir(), *answer) << "git's:\n" << listing_of(ws.gitdir(), want);
            // The file the listed paths reach, under its spelling or a listed one, old bytes or new.
            const std::string now_bytes = wanted.count(lc.stands) ? wanted.at(lc.stands) : "";
            bool named = false;
            std::vector<std::string> spellings = lc.listed;
            spellings.push_back(lc.stands);
            for (const std::string& spelling : spellings)
                if (got.count(spelling) && (got.at(spelling) == now_bytes || got.at(spelling).ends_with(" " + old_bytes)))
                    named = true;
            EXPECT_TRUE(named) << lc.stands << " dropped: the snapshot's:\n" << listing_of(ws.gitdir(), *answer);
        }
    }
}

}  // namespace spelling_reach
}  // namespace
