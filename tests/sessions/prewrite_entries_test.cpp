// The folder-against-trees scan takes the entries at the delta's paths from the delta git's raw
// diff made, and shares its first looks at many paths among threads; both must answer exactly as
// the scan that reads every entry from the two trees on one thread. Each case builds two commits
// on a real repository (git's own commits, and trees git's `mktree` writes with modes git itself
// would not), puts the first commit's files in a real folder, changes the folder as a user or a
// program might, and compares the two scans, each answer also against what the case expects.
#include <fcntl.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/repo.h"
#include "sessions/folder_write.h"
#include "sessions/merge_state.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace prewrite_entries_test {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using testing_support::write_file;

// One entry of a commit as the case writes it.
struct Entry {
    enum class Kind { file, executable, link } kind = Kind::file;
    std::string content;  // a file's bytes, a link's target
};
Entry file(std::string content) { return {Entry::Kind::file, std::move(content)}; }
Entry executable(std::string content) { return {Entry::Kind::executable, std::move(content)}; }
Entry link(std::string target) { return {Entry::Kind::link, std::move(target)}; }
using Entries = std::map<std::string, Entry>;

void put(const fs::path& root, const std::string& path, const Entry& entry) {
    const fs::path at = root / path;
    fs::create_directories(at.parent_path());
    if (entry.kind == Entry::Kind::link) {
        fs::create_symlink(entry.content, at);
        return;
    }
    write_file(at, entry.content);
    fs::permissions(at, entry.kind == Entry::Kind::executable ? fs::perms(0755) : fs::perms(0644));
}

void put_all(const fs::path& root, const Entries& entries) {
    for (const auto& [path, entry] : entries) put(root, path, entry);
}

// Everything a scan answers, in one text per path, so two answers compare whole.
std::map<std::string, std::string> answer_of(const sessions::FolderScan& scan) {
    std::map<std::string, std::string> out;
    for (const auto& [path, seen] : scan.seen)
        out[path] = "kind " + std::to_string(int(seen.kind)) + " dev " + std::to_string(seen.device) + " ino " +
                    std::to_string(seen.inode) + " size " + std::to_string(seen.size) + " mode " +
                    std::to_string(seen.mode) + " mtime " + std::to_string(seen.modified_s) + "." +
                    std::to_string(seen.modified_ns) + " ctime " + std::to_string(seen.changed_s) + "." +
                    std::to_string(seen.changed_ns) + " content " + seen.content + " alias " + seen.alias +
                    " folds " + std::to_string(seen.folds_with_others);
    for (const std::string& path : scan.differing) out[path] = "differs";
    return out;
}

std::set<std::string> differing_of(const sessions::FolderScan& scan) {
    return {scan.differing.begin(), scan.differing.end()};
}

// A repository whose work tree is the user's folder; commits are built in a scratch folder beside
// it, so the folder holds only what a case puts there.
class Scene {
public:
    explicit Scene(fs::path folder = {}) : folder_(folder.empty() ? tmp_.path() / "folder" : std::move(folder)) {
        fs::create_directories(folder_);
        fs::create_directories(scratch_);
        must_git({"init", "-q", "--bare", gitdir_.string()});
    }

    const fs::path& folder() const { return folder_; }
    tolvane_git::ProjectGit git() const { return {gitdir_, folder_}; }
    std::string g(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"--git-dir", gitdir_.string()};
        all.insert(all.end(), args.begin(), args.end());
        return must_git(all);
    }

    // A commit of exactly `entries` (and `gitlinks`, path to commit id), with git.
    std::string commit(const Entries& entries, const std::map<std::string, std::string>& gitlinks = {}) {
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
        put_all(scratch_, entries);
        const std::vector<std::string> tree{"--git-dir", gitdir_.string(), "--work-tree", scratch_.string()};
        auto with = [&](std::vector<std::string> args) {
            std::vector<std::string> all = tree;
            all.insert(all.end(), args.begin(), args.end());
            return must_git(all);
        };
        with({"read-tree", "--empty"});
        with({"add", "-A", "--force", "."});
        for (const auto& [path, id] : gitlinks) with({"update-index", "--add", "--cacheinfo", "160000," + id + "," + path});
        return commit_tree(with({"write-tree"}));
    }

    std::string commit_tree(const std::string& tree) const {
        return g({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit-tree", tree, "-m", "x"});
    }

    // `commit` with the top-level entries of `modes` rewritten to those modes (octal, as written),
    // through `git mktree`, which writes any mode it is given.
    std::string with_modes(const std::string& commit, const std::map<std::string, std::string>& modes) {
        const std::string listing = g({"ls-tree", "-z", commit});
        std::string rewritten;
        std::size_t at = 0;
        while (at < listing.size()) {
            const std::size_t end = listing.find('\0', at);
            std::string line = listing.substr(at, end - at);
            at = end == std::string::npos ? listing.size() : end + 1;
            const std::string name = line.substr(line.find('\t') + 1);
            if (const auto mode = modes.find(name); mode != modes.end()) line = mode->second + line.substr(line.find(' '));
            rewritten += line + '\0';
        }
        const fs::path in = tmp_.path() / "mktree.in";
        const fs::path out = tmp_.path() / "mktree.out";
        write_file(in, rewritten);
        const std::string command = "git --git-dir='" + gitdir_.string() + "' mktree -z < '" + in.string() + "' > '" +
                                    out.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::string tree = testing_support::read_file(out);
        while (!tree.empty() && tree.back() == '\n') tree.pop_back();
        return commit_tree(tree);
    }

    // Every non-folder entry of `commit` (`ls-tree -r`): its path to its mode and id.
    std::map<std::string, std::pair<std::uint32_t, std::string>, std::less<>> listed(const std::string& commit) const {
        std::map<std::string, std::pair<std::uint32_t, std::string>, std::less<>> out;
        const std::string listing = g({"ls-tree", "-r", "-z", commit});
        std::size_t at = 0;
        while (at < listing.size()) {
            const std::size_t end = listing.find('\0', at);
            const std::string line = listing.substr(at, end - at);
            at = end == std::string::npos ? listing.size() : end + 1;
            const std::size_t tab = line.find('\t');
            const std::size_t space = line.rfind(' ', tab);
            out[line.substr(tab + 1)] = {std::uint32_t(std::stoul(line.substr(0, line.find(' ')), nullptr, 8)),
                                         line.substr(space + 1, tab - space - 1)};
        }
        return out;
    }
    // What a listing holds at `path` as the diff names a side: git's canonical mode (any mode of
    // a regular file's type with the owner's executable bit reads as 0100755, without as 0100644,
    // any link's type as 0120000) and the id; 0 and git's null id where it holds nothing.
    static std::pair<std::uint32_t, std::string> side_of(
        const std::map<std::string, std::pair<std::uint32_t, std::string>, std::less<>>& listing,
        std::string_view path) {
        const auto at = listing.find(path);
        if (at == listing.end()) return {0, std::string(40, '0')};
        std::uint32_t mode = at->second.first;
        if ((mode & S_IFMT) == S_IFREG) mode = (mode & 0100) ? 0100755 : 0100644;
        else if ((mode & S_IFMT) == S_IFLNK) mode = 0120000;
        return {mode, at->second.second};
    }

    // The scan of the folder against `from` and `to` over `delta`, `parts` threads at most.
    sessions::FolderScan scan(const std::string& from, const std::string& to, const sessions::TreeDelta& delta,
                              std::size_t parts) const {
        sessions::most_scan_parts.set([parts] { return parts; });
        auto repo = checkpoint::open_repo(gitdir_, folder_.string());
        EXPECT_TRUE(repo.ok()) << repo.error();
        auto scanned = sessions::scan_against_trees(repo->get(), folder_, from, to, delta);
        sessions::most_scan_parts.reset();
        EXPECT_TRUE(scanned.ok()) << scanned.error();
        return scanned.ok() ? *scanned : sessions::FolderScan{};
    }

    // The two deltas of `from` to `to`, which must list the same paths, and the two scans, which
    // must answer alike; answers the scan (of the entries road).
    sessions::FolderScan compare(const std::string& from, const std::string& to) const {
        auto names = sessions::tree_delta_paths(git(), from, to);
        auto entries = sessions::tree_delta_entries(git(), from, to);
        EXPECT_TRUE(names.ok() && entries.ok());
        if (!names.ok() || !entries.ok()) return {};
        EXPECT_EQ(entries->changed, names->changed);
        EXPECT_EQ(entries->deleted, names->deleted);
        EXPECT_EQ(entries->from, from);
        EXPECT_EQ(entries->to, to);
        // Every path the diff named once has its two sides, as git lists them in the commits.
        const auto from_listed = listed(from);
        const auto to_listed = listed(to);
        for (const std::string_view path : entries->paths()) {
            const auto ends = entries->ends.find(path);
            EXPECT_NE(ends, entries->ends.end()) << path;
            if (ends == entries->ends.end()) continue;
            EXPECT_EQ(side_of(from_listed, path), std::pair(ends->second.from_mode, ends->second.from_id)) << path;
            EXPECT_EQ(side_of(to_listed, path), std::pair(ends->second.to_mode, ends->second.to_id)) << path;
        }
        const sessions::FolderScan trees = scan(from, to, *names, 1);
        const sessions::FolderScan fast = scan(from, to, *entries, sessions::MOST_SCAN_PARTS);
        EXPECT_EQ(answer_of(fast), answer_of(trees));
        return fast;
    }

private:
    testing_support::TempDir tmp_;
    fs::path folder_;
    fs::path scratch_ = tmp_.path() / "scratch";
    fs::path gitdir_ = tmp_.path() / "repo.git";
};

// Sets a file's times to those of `like` (same size and times: only its bytes tell).
void same_times(const fs::path& path, const struct stat& like) {
    const struct timespec times[2] = {like.st_atim, like.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct stat status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st;
}

struct EntriesCase {
    std::string name;
    Entries from;
    Entries to;
    // What the folder does after it took `from`'s files.
    std::function<void(Scene&)> after = [](Scene&) {};
    std::set<std::string> differing = {};
    // Top-level entries of `to` rewritten to odd modes (octal as written).
    std::map<std::string, std::string> to_modes = {};
    std::map<std::string, std::string> from_gitlinks = {};
    std::string config = {};  // "core.filemode=false"
};

std::vector<EntriesCase> entries_cases() {
    return {
        {"a changed file as `from` left it", {{"a.txt", file("one\n")}}, {{"a.txt", file("two\n")}}},
        {"a changed file the folder already holds as `to` has it",
         {{"a.txt", file("one\n")}},
         {{"a.txt", file("two\n")}},
         [](Scene& s) { write_file(s.folder() / "a.txt", "two\n"); }},
        {"a file the user edited", {{"a.txt", file("one\n")}}, {{"a.txt", file("two\n")}},
         [](Scene& s) { write_file(s.folder() / "a.txt", "mine, longer\n"); }, {"a.txt"}},
        {"an edit of the same size with the same times",
         {{"a.txt", file("one\n")}},
         {{"a.txt", file("two\n")}},
         [](Scene& s) {
             const struct stat before = status_of(s.folder() / "a.txt");
             write_file(s.folder() / "a.txt", "onE\n");
             same_times(s.folder() / "a.txt", before);
         },
         {"a.txt"}},
        {"an edit in the same moment the files were put there (racy)",
         {{"a.txt", file("one\n")}, {"b.txt", file("b\n")}},
         {{"a.txt", file("two\n")}, {"b.txt", file("b2\n")}},
         [](Scene& s) { write_file(s.folder() / "b.txt", "B\n"); },
         {"b.txt"}},
        {"a file swapped for a link to the same bytes' name",
         {{"a.txt", file("one\n")}},
         {{"a.txt", file("two\n")}},
         [](Scene& s) {
             fs::remove(s.folder() / "a.txt");
             fs::create_symlink("one\n", s.folder() / "a.txt");
         },
         {"a.txt"}},
        {"a file swapped for an empty folder", {{"a.txt", file("one\n")}}, {{"a.txt", file("two\n")}},
         [](Scene& s) {
             fs::remove(s.folder() / "a.txt");
             fs::create_directory(s.folder() / "a.txt");
         }},
        {"a file swapped for a folder holding a file of its own",
         {{"a.txt", file("one\n")}},
         {{"a.txt", file("two\n")}},
         [](Scene& s) {
             fs::remove(s.folder() / "a.txt");
             write_file(s.folder() / "a.txt" / "inside", "x\n");
         },
         {"a.txt"}},
        {"a file swapped for a FIFO", {{"a.txt", file("one\n")}}, {{"a.txt", file("two\n")}},
         [](Scene& s) {
             fs::remove(s.folder() / "a.txt");
             ASSERT_EQ(::mkfifo((s.folder() / "a.txt").c_str(), 0644), 0);
         },
         {"a.txt"}},
        {"a mode the merge changes, the folder still as `from`", {{"run.sh", file("echo\n")}},
         {{"run.sh", executable("echo\n")}}},
        {"a mode the user changed", {{"run.sh", file("echo\n")}, {"b", file("b\n")}},
         {{"run.sh", file("echo 2\n")}, {"b", file("c\n")}},
         [](Scene& s) { fs::permissions(s.folder() / "run.sh", fs::perms(0755)); }, {"run.sh"}},
        {"a mode the user changed on a repository that keeps no modes",
         {{"run.sh", file("echo\n")}},
         {{"run.sh", file("echo 2\n")}},
         [](Scene& s) { fs::permissions(s.folder() / "run.sh", fs::perms(0755)); },
         {},
         {},
         {},
         "core.filemode=false"},
        {"an executable the folder holds without its bit", {{"run.sh", executable("echo\n")}},
         {{"run.sh", executable("echo 2\n")}},
         [](Scene& s) { fs::permissions(s.folder() / "run.sh", fs::perms(0644)); }, {"run.sh"}},
        {"a link the merge turns into a file", {{"l", link("target")}}, {{"l", file("now a file\n")}}},
        {"a link the user pointed elsewhere", {{"l", link("target")}}, {{"l", link("other")}},
         [](Scene& s) {
             fs::remove(s.folder() / "l");
             fs::create_symlink("elsewhere", s.folder() / "l");
         },
         {"l"}},
        {"a file the merge turns into a folder", {{"a", file("file\n")}}, {{"a/b", file("inside\n")}}},
        {"a file the merge turns into a folder, edited by the user", {{"a", file("file\n")}},
         {{"a/b", file("inside\n")}}, [](Scene& s) { write_file(s.folder() / "a", "edited\n"); }, {"a", "a/b"}},
        {"a folder the merge turns into a file", {{"d/x", file("x\n")}, {"d/y", file("y\n")}},
         {{"d", file("now a file\n")}}},
        {"a folder the merge turns into a file, with a file the user added",
         {{"d/x", file("x\n")}},
         {{"d", file("now a file\n")}},
         [](Scene& s) { write_file(s.folder() / "d" / "mine", "m\n"); },
         {"d"}},
        {"a nested repository where the merge puts a file",
         {{"keep", file("k\n")}},
         {{"keep", file("k\n")}, {"nested", file("a file now\n")}},
         [](Scene& s) { must_git({"init", "-q", (s.folder() / "nested").string()}); },
         {"nested"}},
        {"a submodule the merge turns into a file",
         {{"keep", file("k\n")}},
         {{"keep", file("k\n")}, {"mod", file("a file now\n")}},
         [](Scene& s) { fs::create_directory(s.folder() / "mod"); },
         {},
         {},
         {{"mod", "0123456789abcdef0123456789abcdef01234567"}}},
        {"an ignored file the merge adds, which the folder holds otherwise",
         {{".gitignore", file("*.log\n")}},
         {{".gitignore", file("*.log\n")}, {"x.log", file("from the session\n")}},
         [](Scene& s) { write_file(s.folder() / "x.log", "the user's log\n"); },
         {"x.log"}},
        {"names with odd bytes",
         {{"sp ace", file("1\n")}, {"tab\there", file("2\n")}, {"line\nfeed", file("3\n")},
          {"\xc3\xbcml\xc3\xa4ut", file("4\n")}, {"not utf-8 \xff\xfe", file("5\n")}},
         {{"sp ace", file("1b\n")}, {"tab\there", file("2b\n")}, {"line\nfeed", file("3b\n")},
          {"\xc3\xbcml\xc3\xa4ut", file("4b\n")}, {"not utf-8 \xff\xfe", file("5b\n")}},
         [](Scene& s) { write_file(s.folder() / "not utf-8 \xff\xfe", "edited\n"); },
         {"not utf-8 \xff\xfe"}},
        // Modes git reads as a link's and a regular file's, libgit2 as an executable's and a file's:
        // the folder's executable holding the entry's bytes is the merge's to libgit2.
        {"entries with modes git does not write",
         {{"oddlink", file("plain\n")}, {"oddfile", file("a\n")}},
         {{"oddlink", file("target")}, {"oddfile", file("b\n")}},
         [](Scene& s) {
             write_file(s.folder() / "oddlink", "target");
             fs::permissions(s.folder() / "oddlink", fs::perms(0755));
             write_file(s.folder() / "oddfile", "b\n");
         },
         {},
         {{"oddlink", "120755"}, {"oddfile", "100664"}}},
        {"a link where git reads a link's odd mode",
         {{"oddlink", file("plain\n")}},
         {{"oddlink", file("target")}},
         [](Scene& s) {
             fs::remove(s.folder() / "oddlink");
             fs::create_symlink("target", s.folder() / "oddlink");
         },
         {"oddlink"},
         {{"oddlink", "120755"}}},
        {"a deleted file the user removed already, another edited",
         {{"gone", file("g\n")}, {"kept", file("k\n")}},
         {},
         [](Scene& s) {
             fs::remove(s.folder() / "gone");
             write_file(s.folder() / "kept", "edited\n");
         },
         {"kept"}},
    };
}

TEST(PrewriteEntries, TheDeltasEntriesAnswerAsTheTreesDo) {
    for (const EntriesCase& c : entries_cases()) {
        SCOPED_TRACE(c.name);
        Scene scene;
        if (!c.config.empty()) {
            const std::size_t eq = c.config.find('=');
            scene.g({"config", c.config.substr(0, eq), c.config.substr(eq + 1)});
        }
        const std::string from = scene.commit(c.from, c.from_gitlinks);
        std::string to = scene.commit(c.to);
        if (!c.to_modes.empty()) to = scene.with_modes(to, c.to_modes);
        put_all(scene.folder(), c.from);
        c.after(scene);
        const sessions::FolderScan scan = scene.compare(from, to);
        EXPECT_EQ(differing_of(scan), c.differing);
    }
}

// Enough paths for the first looks to be shared among threads, with something changed in the
// folder in each part of them.
TEST(PrewriteEntries, ManyPathsLookedAtOnThreadsAnswerAsOneThreadDoes) {
    Scene scene;
    Entries from, to;
    constexpr int PATHS = 2600;
    for (int i = 0; i < PATHS; ++i) {
        const std::string path = "f" + std::to_string(i % 3) + "/n" + std::to_string(i) + ".txt";
        from[path] = i % 7 == 0 ? executable("old " + std::to_string(i) + "\n") : file("old " + std::to_string(i) + "\n");
        to[path] = file("new " + std::to_string(i) + "\n");
    }
    from["f0/big"] = file(std::string((1u << 20) + 5, 'b'));
    to["f0/big"] = file("small now\n");
    const std::string from_commit = scene.commit(from);
    const std::string to_commit = scene.commit(to);
    put_all(scene.folder(), from);
    const fs::path folder = scene.folder();
    std::set<std::string> expected;
    for (int i = 0; i < PATHS; i += 97) {
        const std::string path = "f" + std::to_string(i % 3) + "/n" + std::to_string(i) + ".txt";
        const fs::path at = folder / path;
        switch ((i / 97) % 7) {
            case 0:  // edited
                write_file(at, "mine " + std::to_string(i) + "\n");
                expected.insert(path);
                break;
            case 1:  // already as the merge has it
                write_file(at, "new " + std::to_string(i) + "\n");
                fs::permissions(at, fs::perms(0644));
                break;
            case 2:  // a FIFO
                fs::remove(at);
                ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
                expected.insert(path);
                break;
            case 3:  // a link
                fs::remove(at);
                fs::create_symlink("old " + std::to_string(i) + "\n", at);
                expected.insert(path);
                break;
            case 4:  // its executable bit flipped
                fs::permissions(at, i % 7 == 0 ? fs::perms(0644) : fs::perms(0755));
                expected.insert(path);
                break;
            case 5:  // gone
                fs::remove(at);
                break;
            case 6: {  // same size and times, other bytes
                const struct stat before = status_of(at);
                std::string bytes = testing_support::read_file(at);
                bytes[0] = 'O';
                write_file(at, bytes);
                same_times(at, before);
                expected.insert(path);
                break;
            }
        }
    }
    const sessions::FolderScan scan = scene.compare(from_commit, to_commit);
    EXPECT_EQ(differing_of(scan), expected);
    EXPECT_EQ(scan.seen.size() + scan.differing.size(), std::size_t(PATHS + 1));
}

// Threads that find no descriptor for their looks leave them to the comparison, which answers as
// the one thread does under the same shortage.
TEST(PrewriteEntries, LooksWithoutDescriptorsAreLeftToTheComparison) {
    Scene scene;
    Entries from, to;
    for (int i = 0; i < 2600; ++i) {
        const std::string path = "f" + std::to_string(i % 3) + "/n" + std::to_string(i) + ".txt";
        from[path] = file("old " + std::to_string(i) + "\n");
        to[path] = file("new " + std::to_string(i) + "\n");
    }
    const std::string from_commit = scene.commit(from);
    const std::string to_commit = scene.commit(to);
    put_all(scene.folder(), from);
    write_file(scene.folder() / "f1" / "n1.txt", "mine\n");
    auto entries = sessions::tree_delta_entries(scene.git(), from_commit, to_commit);
    ASSERT_TRUE(entries.ok()) << entries.error();
    auto repo = checkpoint::open_repo(scene.git().gitdir, scene.folder().string());
    ASSERT_TRUE(repo.ok()) << repo.error();
    for (const std::size_t left : {std::size_t(6), std::size_t(9), std::size_t(14)}) {
        SCOPED_TRACE(left);
        std::map<std::string, std::string> one, shared;
        {
            testing_support::FewDescriptors few(left);
            ASSERT_TRUE(few.ok());
            sessions::most_scan_parts.set([] { return std::size_t(1); });
            auto alone = sessions::scan_against_trees(repo->get(), scene.folder(), from_commit, to_commit, *entries);
            sessions::most_scan_parts.set([] { return sessions::MOST_SCAN_PARTS; });
            auto parts = sessions::scan_against_trees(repo->get(), scene.folder(), from_commit, to_commit, *entries);
            sessions::most_scan_parts.reset();
            ASSERT_TRUE(alone.ok()) << alone.error();
            ASSERT_TRUE(parts.ok()) << parts.error();
            one = answer_of(*alone);
            shared = answer_of(*parts);
            EXPECT_EQ(differing_of(*parts), std::set<std::string>{"f1/n1.txt"});
        }
        EXPECT_EQ(shared, one);
    }
}

// On a folder that does not tell upper from lower case, with enough paths for threads: a
// case-only rename and a file the user renamed by case.
TEST(PrewriteEntries, ACaseFoldingFolderAnswersAsTheTreesDo) {
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(odd) << why;
    Scene scene(odd->root() / "folder");
    Entries from, to;
    for (int i = 0; i < 2100; ++i) {
        const std::string path = "d" + std::to_string(i % 2) + "/n" + std::to_string(i);
        from[path] = file("old\n");
        to[path] = file("new " + std::to_string(i) + "\n");
    }
    from["Readme.md"] = file("read me\n");
    to["README.md"] = file("read me\n");
    from["Notes.txt"] = file("notes\n");
    to["Notes.txt"] = file("notes 2\n");
    to["NOTES.txt"] = file("other\n");
    const std::string from_commit = scene.commit(from);
    const std::string to_commit = scene.commit(to);
    put_all(scene.folder(), from);
    write_file(scene.folder() / "d0" / "n10", "mine\n");
    const sessions::FolderScan scan = scene.compare(from_commit, to_commit);
    EXPECT_EQ(differing_of(scan), (std::set<std::string>{"NOTES.txt", "d0/n10"}));
    ASSERT_TRUE(scan.seen.count("README.md"));
    EXPECT_EQ(scan.seen.at("README.md").alias, "Readme.md");
}

// Entries stand for the trees only for the commits they were made between, named so that nothing
// can make them name others later.
TEST(PrewriteEntries, EntriesOnlyForCommitsNamedByTheirIds) {
    Scene scene;
    const std::string from = scene.commit({{"a", file("1\n")}});
    const std::string to = scene.commit({{"a", file("2\n")}, {"b", file("3\n")}});
    scene.g({"update-ref", "refs/heads/main", to});
    auto by_name = sessions::tree_delta_entries(scene.git(), from, "main");
    ASSERT_TRUE(by_name.ok()) << by_name.error();
    EXPECT_EQ(by_name->changed, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(by_name->from.empty());
    EXPECT_TRUE(by_name->ends.empty());
    auto abbreviated = sessions::tree_delta_entries(scene.git(), from.substr(0, 12), to);
    ASSERT_TRUE(abbreviated.ok()) << abbreviated.error();
    EXPECT_TRUE(abbreviated->ends.empty());

    // A delta of two commits scanned against two others: the trees answer, not the entries.
    put_all(scene.folder(), {{"a", file("2\n")}, {"b", file("3\n")}});
    auto made = sessions::tree_delta_entries(scene.git(), from, to);
    ASSERT_TRUE(made.ok()) << made.error();
    const std::string other = scene.commit({{"a", file("9\n")}, {"b", file("9\n")}});
    const sessions::FolderScan against_other = scene.scan(from, other, *made, 1);
    EXPECT_EQ(differing_of(against_other), (std::set<std::string>{"a", "b"}));
}

}  // namespace prewrite_entries_test
}  // namespace
