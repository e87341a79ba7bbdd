// The comparison in parts answers, record for record, what one libgit2 comparison of the whole tree
// answers: the same paths, statuses and modes in the same order, whatever the parts' names are and
// however many there are. Every case forces the parts on a small folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_compare.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/files.h"

namespace {
namespace reconcile_parts_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using testing_support::write_file;

using Step = std::function<void(const fs::path& folder)>;
// `git` on the folder's repository (its index), with the given arguments; what it printed.
using OuterGit = std::function<std::string(const std::vector<std::string>& args)>;

// A case runs in the order `before`, first snapshot, `staged`, `change`, `in_memory`, which is not
// the order of the fields: `staged` still sees the files as `before` left them. `before` and
// `change` are called without a test, so they need a callable; the other two may stay empty.
struct Case {
    const char* name;
    Step before;  // the folder as the last snapshot saw it
    Step change;  // what happened since
    // What git itself put in the index after that snapshot.
    std::function<void(const OuterGit& git, const fs::path& folder)> staged = {};
    // What the reconcile's index holds in memory only (a conflict).
    std::function<void(git_index* index)> in_memory = {};
};

// A relative `target` resolves from the folder that holds `at`. symlink does not replace an
// existing name, so a step that turns a file or folder into a link removes it first.
void link(const fs::path& target, const fs::path& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at; }

// Stands in for `before` where a case starts from a folder with nothing laid out. An empty
// std::function would throw when called.
void nothing(const fs::path&) {}

// The identity goes in as `-c` options ahead of the subcommand, where git takes its global
// options, so that commits work on a machine with no user configured.
std::string git_in(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    return checkpoint_fixture::must_git(all, repo);
}

// "<status> <index mode> <work tree mode> <path>" per record, for a readable difference.
std::vector<std::string> lines(const tolvane::Result<std::vector<WorkTreeDelta>>& deltas) {
    // A failed comparison is reported here and then gives an empty list. Two failures would
    // therefore compare equal, which is why the test also requires that the whole comparison's
    // list is not empty.
    EXPECT_TRUE(deltas.ok()) << (deltas.ok() ? "" : deltas.error());
    std::vector<std::string> out;
    if (!deltas.ok()) return out;
    // Records keep the order they came in, with no sorting, so a wrong merge order fails as a
    // wrong record does. Modes print in decimal: a changed plain file a.txt of mode 0100644 reads
    // "M 33188 33188 a.txt".
    for (const WorkTreeDelta& d : *deltas)
        out.push_back(std::string(1, git_diff_status_char(static_cast<git_delta_t>(d.status))) + " " + std::to_string(d.index_mode) + " " +
                      std::to_string(d.worktree_mode) + " " + d.path);
    return out;
}

// A folder that holds most of the tree's files: the comparison splits it by its children.
void big_folder(const fs::path& f) {
    // Makes 4 subfolders of 6 files, and with top.c 25 tracked files in all. Cases rely on these
    // names: s0 to s3, f0.c to f5.c, each file holding "int x;" and a line feed.
    for (int sub = 0; sub < 4; ++sub)
        for (int file = 0; file < 6; ++file)
            write_file(f / "big" / ("s" + std::to_string(sub)) / ("f" + std::to_string(file) + ".c"), "int x;\n");
    // A file directly in `big`, beside the subfolders, so that a split by children has to account
    // for a child that is no folder.
    write_file(f / "big" / "top.c", "int top;\n");
}

// Names libgit2's pattern reader would change, each as an untracked folder, an ignored one (the
// caller ignores `*.ign/`) and a repository of its own, the last two answered as one record each.
void odd_names(const fs::path& at) {
    // Fourteen names, three folders for each. Several are traps in pairs: `!x` read as a negation
    // would speak of `x`, which is there too, and `#hash` read as a comment would name nothing.
    for (const std::string name : {"d*", "[ab]", "q?", "a\\b", "#hash", "!x", "x", "line\nbreak", "tab\tin", "trailing ",
                                   " leading", "cr\r", ":(glob)g", "-x"}) {
        write_file(at / name / "in.txt", "n\n");
        // The suffix moves a trailing space or carriage return away from the end: "trailing "
        // becomes "trailing .ign". Ignored folders and repositories whose names really end in a
        // space have a case of their own further down.
        write_file(at / (name + ".ign") / "in.txt", "i\n");
        fs::create_directories(at / (name + ".repo") / ".git");
        write_file(at / (name + ".repo") / "in.txt", "r\n");
    }
}

// For each case the whole comparison is taken once as the reference, and the comparison in parts
// must then repeat it for 2, 3 and 8 parts, narrowed or not. The expected records are not written
// out, so a case shows that the two agree, not that a given status is right.
TEST(ReconcileInParts, TheMergedPartsAreTheOneComparison) {
    const Case cases[] = {
        {"a nested repository inside an untracked folder", nothing,
         [](const fs::path& f) {
             // The repository sits two levels down, beside the plain file u/a/y.txt. The untracked
             // folder `u` thus holds both ordinary content and a repository, and neither may hide
             // the other.
             fs::create_directories(f / "u" / "a" / "r" / ".git");
             write_file(f / "u" / "a" / "r" / "x.txt", "x\n");
             write_file(f / "u" / "a" / "y.txt", "y\n");
         }},
        {"a nested repository inside a tracked folder",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / "t" / "t.txt", "t\n");
         },
         [](const fs::path& f) {
             // Three places for a repository to appear: in a folder that already has a tracked
             // file, below a tracked child of the split folder, and as a new child of the split
             // folder itself.
             fs::create_directories(f / "t" / ".git");
             write_file(f / "t" / "u.txt", "u\n");
             fs::create_directories(f / "big" / "s1" / "r" / ".git");
             write_file(f / "big" / "s1" / "r" / "x.txt", "x\n");
             fs::create_directories(f / "big" / "nested" / ".git");
             write_file(f / "big" / "nested" / "x.txt", "x\n");
         }},
        {"ignored folders, whole and with tracked files in them",
         [](const fs::path& f) {
             write_file(f / ".gitignore", "build/\n*.o\n");
             write_file(f / "build" / "out.bin", "o\n");
             write_file(f / "m" / "a.c", "a\n");
         },
         [](const fs::path& f) {
             write_file(f / "build" / "more" / "deep.bin", "d\n");
             write_file(f / "m" / "a.o", "o\n");
             // `build/` has no slash before its end, so it matches at any depth: this folder is
             // ignored inside the tracked `m`, just as the one at the top is.
             write_file(f / "m" / "build" / "x", "x\n");
             write_file(f / "m" / "b.c", "b\n");
             // No ignore file names `*.local`; the rule is given to the handle at run time further
             // down. A part whose handle lacks it would report this file as untracked, and the
             // lists would differ.
             write_file(f / "m" / "x.local", "in-memory rule\n");
         }},
        {"untracked folders several deep", nothing,
         [](const fs::path& f) {
             write_file(f / "new" / "a" / "b" / "c" / "d.txt", "d\n");
             write_file(f / "new" / "a" / "e.txt", "e\n");
             fs::create_directories(f / "new" / "empty" / "empty2");
         }},
        {"links to folders and files",
         [](const fs::path& f) {
             write_file(f / "target" / "t.txt", "t\n");
             link("target/t.txt", f / "tracked-link");
         },
         [](const fs::path& f) {
             link("target", f / "folder-link");
             link("target/t.txt", f / "file-link");
             link("missing", f / "dangling");
             // The tracked link pointed at a file and now points at a folder. What changes is the
             // link's own text; a comparison that followed it would meet a folder in place of a
             // tracked file.
             fs::remove(f / "tracked-link");
             link("target", f / "tracked-link");
         }},
        {"a folders-only ignore pattern beside links",
         [](const fs::path& f) {
             write_file(f / "x" / "in.txt", "x\n");
             write_file(f / "y.txt", "y\n");
             // The leading slash ties the pattern to `sub` and the trailing one restricts it to
             // folders. `d` matches. By git's rules a link is not a folder whatever it points to,
             // so `l1`, which leads to a folder, is the name to watch beside `l2`, which leads to
             // a file.
             write_file(f / "sub" / ".gitignore", "/*/\n");
         },
         [](const fs::path& f) {
             write_file(f / "sub" / "d" / "f.txt", "f\n");
             link("../x", f / "sub" / "l1");
             link("../y.txt", f / "sub" / "l2");
         }},
        {"a folder with most files, and new files directly in it", big_folder,
         [](const fs::path& f) {
             // Changes at both levels of the split: a new file, a new folder and a deleted file
             // directly in `big`, then an edit inside s0 and the whole of s3 gone.
             write_file(f / "big" / "new.c", "new\n");
             write_file(f / "big" / "newdir" / "n.c", "n\n");
             write_file(f / "big" / "s0" / "f0.c", "changed\n");
             fs::remove_all(f / "big" / "s3");
             fs::remove(f / "big" / "top.c");
         }},
        {"an empty tree", nothing,
         [](const fs::path& f) {
             // Nothing was laid out before the snapshot, so both files are new to the index. Their
             // names can be learned from the work tree alone.
             write_file(f / "a.txt", "a\n");
             write_file(f / "b" / "c.txt", "c\n");
         }},
        {"a deleted tracked file and folder",
         [](const fs::path& f) {
             write_file(f / "gone.txt", "g\n");
             write_file(f / "gone-dir" / "g.txt", "g\n");
             write_file(f / "kept.txt", "k\n");
         },
         [](const fs::path& f) {
             // After this, gone.txt and gone-dir exist in the index but not on disk. Parts drawn
             // up from a directory listing alone would leave these names to nobody and lose the
             // deletions.
             fs::remove(f / "gone.txt");
             fs::remove_all(f / "gone-dir");
         }},
        {"type changes: file to folder, folder to file, file to link",
         [](const fs::path& f) {
             // Neighbours chosen for their byte order, in which `-` is 0x2d, `.` is 0x2e and `/`
             // is 0x2f. As a file, `a` sorts before `a-b` and `a.c`; once it is a folder, a/x
             // sorts after both. The parts have to merge into the right place for the old and the
             // new kind alike.
             write_file(f / "a", "a\n");
             write_file(f / "a.c", "ac\n");
             write_file(f / "a-b", "ab\n");
             write_file(f / "d" / "in.txt", "d\n");
             write_file(f / "l", "l\n");
         },
         [](const fs::path& f) {
             fs::remove(f / "a");
             write_file(f / "a" / "x", "x\n");
             write_file(f / "a.c", "changed\n");
             fs::remove_all(f / "d");
             write_file(f / "d", "now a file\n");
             fs::remove(f / "l");
             link("a.c", f / "l");
         }},
        {"names that are patterns, spaces and bytes that are not UTF-8",
         [](const fs::path& f) {
             // Read as patterns, `*` would match everything and `[ab].txt` would match a.txt and
             // b.txt but not itself. a.txt is tracked here and b.txt appears later, so a name
             // misread this way would pull in a neighbour's records.
             write_file(f / "*", "star\n");
             write_file(f / "[ab].txt", "brackets\n");
             write_file(f / "a.txt", "a\n");
         },
         [](const fs::path& f) {
             write_file(f / "*", "star changed\n");
             write_file(f / "b.txt", "b\n");
             write_file(f / "with space" / "?", "q\n");
             // The single byte 0xe9 is no complete UTF-8 sequence, so the name has to be carried
             // and compared as bytes.
             write_file(f / std::string("caf\xe9"), "latin-1\n");
         }},
        {"odd names at the top: wildcards, escapes, comment and negation marks, control bytes",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / "x" / "tracked.txt", "x\n");
             write_file(f / ".gitignore", "*.ign/\n");
         },
         [](const fs::path& f) {
             odd_names(f);
             write_file(f / "x" / "new.txt", "x\n");
         }},
        {"odd names one level into a split folder",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / "x" / "tracked.txt", "x\n");
             write_file(f / ".gitignore", "*.ign/\n");
         },
         [](const fs::path& f) {
             // The same names one level down. Here they are children of the folder that gets
             // split, so they pass through the split by children and not through the listing of
             // the top.
             odd_names(f / "big");
             write_file(f / "x" / "new.txt", "x\n");
         }},
        {"a submodule link, skip-worktree and intent-to-add entries and a conflict one level into a split folder",
         [](const fs::path& f) {
             big_folder(f);
             fs::create_directories(f / "big" / "sub");
             git_in(f / "big" / "sub", {"init", "-q"});
             write_file(f / "big" / "sub" / "s.txt", "s\n");
             git_in(f / "big" / "sub", {"add", "-A"});
             // The commit gives the inner repository a HEAD, which the `rev-parse HEAD` in the
             // staging step needs to name the commit for the submodule link.
             git_in(f / "big" / "sub", {"commit", "-q", "-m", "sub"});
         },
         [](const fs::path& f) {
             write_file(f / "big" / "sub" / "s.txt", "changed\n");
             fs::remove(f / "big" / "s1" / "f2.c");
             write_file(f / "big" / "s1" / "f3.c", "changed\n");
             write_file(f / "big" / "s3" / "ita.c", "more\n");
         },
         [](const OuterGit& git, const fs::path& f) {
             // The entries at and below big/sub leave the index first, because git does not let
             // one index hold both a path and paths beneath it. `--cached` keeps the files on
             // disk. Mode 160000 is then a submodule link, with the commit as its id.
             git({"rm", "-r", "-q", "--cached", "big/sub"});
             git({"update-index", "--add", "--cacheinfo", "160000," + git_in(f / "big" / "sub", {"rev-parse", "HEAD"}) + ",big/sub"});
             // The flags are set while both files are still as tracked. The later change deletes
             // f2.c and edits f3.c, so the parts have to treat a missing and an altered
             // skip-worktree file as the whole comparison does.
             git({"update-index", "--skip-worktree", "big/s1/f2.c", "big/s1/f3.c"});
             write_file(f / "big" / "s3" / "ita.c", "ita\n");
             git({"add", "-N", "big/s3/ita.c"});
         },
         [](git_index* index) {
             const git_index_entry* held = git_index_get_bypath(index, "big/s2/f1.c", 0);
             ASSERT_NE(held, nullptr);
             // The entry is copied because adding the conflict takes the ordinary entry out of the
             // index, and with it what `held` points to. The copy's path would still point into
             // the old entry, so it is set to a literal. The same content then fills all three
             // stages: ancestor, ours and theirs.
             git_index_entry ours = *held;
             ours.path = "big/s2/f1.c";
             ASSERT_EQ(git_index_conflict_add(index, &ours, &ours, &ours), 0);
         }},
        {"ignore files at the top and outside the folder reaching into a split folder, negations re-including",
         [](const fs::path& f) {
             big_folder(f);
             // The last matching line wins. big/s2/new.c stops at the second line, while
             // big/s2/keep1.c also matches the third and is brought back. big/s1/f0.c lies in an
             // ignored folder but is tracked, so its edit still counts.
             write_file(f / ".gitignore", "big/s1/\nbig/s2/*.c\n!big/s2/keep*.c\n");
         },
         [](const fs::path& f) {
             write_file(f / "big" / "s1" / "new.c", "n\n");
             write_file(f / "big" / "s1" / "f0.c", "tracked, changed\n");
             write_file(f / "big" / "s2" / "new.c", "n\n");
             write_file(f / "big" / "s2" / "keep1.c", "k\n");
             write_file(f / "big" / "s0" / "x.tmp", "t\n");
             write_file(f / "big" / "s3" / "deep" / "x.tmp", "t\n");
             write_file(f / "big" / "s3" / "deep" / "y.c", "y\n");
             write_file(f / "big" / "s3" / "out" / "z.c", "z\n");
         },
         [](const OuterGit& git, const fs::path& f) {
             // The file lies beside the folder, not in it, and is reached through the
             // configuration alone. Its rules cover x.tmp in s0 and in s3/deep, and the folder
             // s3/out, while s3/deep/y.c matches none of them.
             write_file(f.parent_path() / "excludes-outside", "*.tmp\nout/\n");
             git({"config", "core.excludesFile", (f.parent_path() / "excludes-outside").string()});
         }},
        {"line ends: attribute files in a split folder, one only on disk, with autocrlf",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / "big" / "s0" / ".gitattributes", "*.c text eol=crlf\n*.bin -text\n");
             write_file(f / "big" / "s0" / "w.bin", "a\r\nb\r\n");
         },
         [](const fs::path& f) {
             // Four files named f1.c, differing in what decides their line ends. In s0 the tracked
             // attribute file does, in s2 only autocrlf; with either, CRLF is the same text as the
             // stored LF. In s3 the new attribute file switches conversion off, so CRLF is a real
             // change. In s1 the text itself differs.
             write_file(f / "big" / "s0" / "f1.c", "int x;\r\n");
             write_file(f / "big" / "s0" / "w.bin", "a\nb\n");
             write_file(f / "big" / "s2" / "f1.c", "int x;\r\n");
             write_file(f / "big" / "s3" / ".gitattributes", "*.c -text\n");
             write_file(f / "big" / "s3" / "f1.c", "int x;\r\n");
             write_file(f / "big" / "s1" / "f1.c", "int y;\n");
         },
         [](const OuterGit& git, const fs::path&) { git({"config", "core.autocrlf", "true"}); }},
        {"type changes one level into a split folder, links in place of tracked folders",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / "t" / "a.txt", "a\n");
         },
         [](const fs::path& f) {
             fs::remove_all(f / "big" / "s0");
             write_file(f / "big" / "s0", "now a file\n");
             fs::remove(f / "big" / "top.c");
             write_file(f / "big" / "top.c" / "in.c", "in\n");
             fs::remove_all(f / "big" / "s1");
             // Read from `big`, the link leads to s2, which also holds f0.c to f5.c. The tracked
             // paths of s1 can thus still be opened through it, although the folder they belong to
             // is gone.
             link("s2", f / "big" / "s1");
             link("s3", f / "big" / "to-s3");
             fs::remove_all(f / "t");
             link("big/s2", f / "t");
         }},
        {"names differing in case only, names one is a prefix of, names like .git",
         [](const fs::path& f) {
             big_folder(f);
             // Byte order places big-x/y and big.c before everything in `big/`, and big0/z after
             // it, as `-`, `.`, `/` and `0` follow one another in ASCII. Taking `big` as a bare
             // prefix would claim all of them. `BIG` as a file beside the folder `big` needs a
             // file system that tells case apart.
             for (const char* name : {"Big/x.c", "BIG", "big.c", "big-x/y", "big0/z", ".gitx/a", ".GIT/b", ".git-like",
                                      "big/S0/u.c", "big/s0.c", "big/s0-x/v"})
                 write_file(f / name, "p\n");
         },
         [](const fs::path& f) {
             // big0/z, .gitx/a, .git-like and big/s0.c are left out of this list and stay
             // unchanged. They should add no records, even though their names lie close to ones
             // that do.
             for (const char* name : {"Big/x.c", "BIG", "big.c", "big-x/y", ".GIT/b", "big/S0/u.c", "big/s0-x/v"})
                 write_file(f / name, "changed\n");
             write_file(f / "bIg" / "new.c", "n\n");
             write_file(f / "big" / ".gitx" / "n", "n\n");
             write_file(f / "big" / "S1" / "n", "n\n");
         }},
        {"a split folder emptied, another deleted, empty folders",
         [](const fs::path& f) {
             big_folder(f);
             // Twenty files beside the 25 in `big`, so that there are two large folders: one is
             // emptied but stays on disk, the other is left in the index alone.
             for (int file = 0; file < 20; ++file) write_file(f / "gone" / ("g" + std::to_string(file)), "g\n");
         },
         [](const fs::path& f) {
             fs::remove_all(f / "big");
             fs::create_directories(f / "big" / "empty");
             fs::remove_all(f / "gone");
             fs::create_directories(f / "empty" / "empty2");
         }},
        {"the repository's own exclude and attribute files, and a submodule whose changes .gitmodules ignores",
         [](const fs::path& f) {
             big_folder(f);
             fs::create_directories(f / "big" / "s2" / "mod");
             git_in(f / "big" / "s2" / "mod", {"init", "-q"});
             write_file(f / "big" / "s2" / "mod" / "m.txt", "m\n");
             git_in(f / "big" / "s2" / "mod", {"add", "-A"});
             git_in(f / "big" / "s2" / "mod", {"commit", "-q", "-m", "mod"});
             write_file(f / ".gitmodules", "[submodule \"mod\"]\n\tpath = big/s2/mod\n\turl = ./mod\n\tignore = all\n");
         },
         [](const fs::path& f) {
             write_file(f / "big" / "s2" / "mod" / "m.txt", "changed\n");
             // The submodule link was staged before this step, so it names the first commit while
             // HEAD now names the second. Without that difference `ignore = all` would have
             // nothing to suppress.
             git_in(f / "big" / "s2" / "mod", {"commit", "-q", "-a", "-m", "moved"});
             write_file(f / "big" / "s0" / "x.excluded", "x\n");
             write_file(f / "big" / "s1" / "f1.c", "int x;\r\n");
             write_file(f / "big" / "s3" / "f2.c", "changed\n");
         },
         [](const OuterGit& git, const fs::path& f) {
             git({"rm", "-r", "-q", "--cached", "big/s2/mod"});
             git({"update-index", "--add", "--cacheinfo",
                  "160000," + git_in(f / "big" / "s2" / "mod", {"rev-parse", "HEAD"}) + ",big/s2/mod"});
             std::string common = git({"rev-parse", "--git-common-dir"});
             // Cuts the line feed git prints after the path. Left in place, it would become part
             // of the folder name built from it.
             common.erase(common.find_last_not_of('\n') + 1);
             // git may print the path relative to the folder it ran in or as an absolute one.
             // Joining handles both, since `f / common` is just `common` when that is absolute. A
             // session worktree shares the `info` folder of this common directory.
             const fs::path info = fs::absolute(f / common) / "info";
             write_file(info / "exclude", "*.excluded\n");
             write_file(info / "attributes", "*.c text eol=crlf\n");
             git({"config", "core.autocrlf", "true"});
         }},
        {"a .git file one level into a split folder, and a .git folder in the folder that would be split",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / "other" / "o.txt", "o\n");
         },
         [](const fs::path& f) {
             write_file(f / "big" / "s1" / ".git", "gitdir: /nowhere\n");
             write_file(f / "big" / "s1" / "new.c", "n\n");
             write_file(f / "big" / "s2" / "f0.c", "changed\n");
             // `big` holds most of the files and is the natural one to split, but it now looks
             // like a repository of its own. other/o.txt changes outside it, so the comparison
             // also has ordinary work to answer.
             fs::create_directories(f / "big" / ".git");
             write_file(f / "big" / "new.c", "n\n");
             write_file(f / "other" / "o.txt", "changed\n");
         }},
        {"spaces at either end of folders answered as one record",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / ".gitignore", "ign*/\n");
             write_file(f / "x" / "tracked.txt", "x\n");
         },
         [](const fs::path& f) {
             for (const fs::path& at : {f, f / "big"}) {
                 for (const std::string name : {"trailing ", " leading", "in side", " ", "x "}) {
                     fs::create_directories(at / name / ".git");
                     write_file(at / name / "in.txt", "r\n");
                 }
                 // Two ignored folders that differ in nothing but one or two trailing spaces.
                 // Trimming the names would turn them into one.
                 write_file(at / "ign " / "in.txt", "i\n");
                 write_file(at / "ign  " / "in.txt", "i\n");
             }
         }},
        {"names libgit2 takes literally as folders answered as one record: bytes not UTF-8, leading spaces, magic-like",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / ".gitignore", "ign*/\n");
             write_file(f / "x" / "tracked.txt", "x\n");
         },
         [](const fs::path& f) {
             // Each name is tried at the top and inside the split folder, once as a repository and
             // once behind `ign` as an ignored folder. `:(glob)g` looks like pathspec magic, `-x`
             // like an option and `%20` like an escaped space, yet all are plain folder names.
             for (const fs::path& at : {f, f / "big"}) {
                 for (const std::string& name : {std::string("caf\xe9"), std::string("\xff\xfe"), std::string(" leading"),
                                                std::string("in side"), std::string(":(glob)g"), std::string("-x"),
                                                std::string("a.b"), std::string("%20")}) {
                     fs::create_directories(at / name / ".git");
                     write_file(at / name / "in.txt", "r\n");
                     write_file(at / ("ign" + name) / "in.txt", "i\n");
                 }
             }
         }},
        {"ignore and attribute files inside the split folder, the attribute file in conflict",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / "big" / ".gitignore", "s1/\n*.o\n!s2/keep.o\n/s3/*.c\n");
             write_file(f / "big" / ".gitattributes", "*.c text eol=crlf\n");
         },
         [](const fs::path& f) {
             write_file(f / "big" / "s1" / "new.c", "n\n");
             write_file(f / "big" / "s2" / "a.o", "o\n");
             write_file(f / "big" / "s2" / "keep.o", "k\n");
             write_file(f / "big" / "s3" / "new.c", "n\n");
             write_file(f / "big" / "s0" / "f1.c", "int x;\r\n");
             write_file(f / "big" / "s0" / "f2.c", "int y;\r\n");
         },
         {},
         [](git_index* index) {
             const git_index_entry* held = git_index_get_bypath(index, "big/.gitattributes", 0);
             ASSERT_NE(held, nullptr);
             git_index_entry side = *held;
             side.path = "big/.gitattributes";
             // Ancestor and ours are given, theirs is null: one side deleted the file. The index
             // then has no ordinary entry for the attribute file, though it is still on disk, and
             // f1.c and f2.c in s0 depend on what is read from it.
             ASSERT_EQ(git_index_conflict_add(index, &side, &side, nullptr), 0);
         }},
        {"a submodule whose .gitmodules is in the index only, and a .gitattributes turned into a folder",
         [](const fs::path& f) {
             big_folder(f);
             fs::create_directories(f / "big" / "s2" / "mod");
             git_in(f / "big" / "s2" / "mod", {"init", "-q"});
             write_file(f / "big" / "s2" / "mod" / "m.txt", "m\n");
             git_in(f / "big" / "s2" / "mod", {"add", "-A"});
             git_in(f / "big" / "s2" / "mod", {"commit", "-q", "-m", "mod"});
             write_file(f / ".gitmodules", "[submodule \"mod\"]\n\tpath = big/s2/mod\n\turl = ./mod\n\tignore = all\n");
             write_file(f / "big" / "s1" / ".gitattributes", "*.c text eol=crlf\n");
         },
         [](const fs::path& f) {
             write_file(f / "big" / "s2" / "mod" / "m.txt", "changed\n");
             git_in(f / "big" / "s2" / "mod", {"commit", "-q", "-a", "-m", "moved"});
             write_file(f / "big" / "s2" / "mod" / "dirty.txt", "d\n");
             // .gitmodules leaves the disk after the staging step has added it, so `ignore = all`
             // can be learned from the index alone. The submodule has both a newer commit and an
             // untracked file.
             fs::remove(f / ".gitmodules");
             fs::remove(f / "big" / "s1" / ".gitattributes");
             // The tracked attribute file becomes a folder of the same name, so its text is no
             // longer on disk, while f1.c beside it has CRLF ends whose meaning depends on that
             // text.
             write_file(f / "big" / "s1" / ".gitattributes" / "x", "x\n");
             write_file(f / "big" / "s1" / "f1.c", "int x;\r\n");
         },
         [](const OuterGit& git, const fs::path& f) {
             git({"rm", "-r", "-q", "--cached", "big/s2/mod"});
             git({"update-index", "--add", "--cacheinfo",
                  "160000," + git_in(f / "big" / "s2" / "mod", {"rev-parse", "HEAD"}) + ",big/s2/mod"});
             git({"add", ".gitmodules"});
         }},
        {"a split folder that the top ignore file ignores, one child brought back, and a conflict at the top",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / "c.txt", "c\n");
         },
         [](const fs::path& f) {
             write_file(f / ".gitignore", "big/*\n!big/s1/\nbig/s2/\n");
             write_file(f / "big" / "new.c", "n\n");
             write_file(f / "big" / "newdir" / "n.c", "n\n");
             write_file(f / "big" / "s1" / "new.c", "n\n");
             write_file(f / "big" / "s2" / "new.c", "n\n");
             write_file(f / "big" / "s0" / "f0.c", "changed\n");
             write_file(f / "c.txt", "ours\n");
         },
         {},
         [](git_index* index) {
             const git_index_entry* held = git_index_get_bypath(index, "c.txt", 0);
             ASSERT_NE(held, nullptr);
             git_index_entry side = *held;
             side.path = "c.txt";
             // With no ancestor this is a file that both sides added. It lies outside the split
             // folder, so the conflict has to come through at the top level too.
             ASSERT_EQ(git_index_conflict_add(index, nullptr, &side, &side), 0);
         }},
        {"a split folder ignored whole while its files are tracked, new names in it",
         [](const fs::path& f) {
             big_folder(f);
             write_file(f / "c.txt", "c\n");
         },
         [](const fs::path& f) {
             write_file(f / ".gitignore", "big/\n");
             write_file(f / "big" / "new.c", "n\n");
             write_file(f / "big" / "newdir" / "n.c", "n\n");
             write_file(f / "big" / "s1" / "new.c", "n\n");
             write_file(f / "big" / "s0" / "f0.c", "changed\n");
         }},
        {"a submodule link in the index and attribute files, one only in the index",
         [](const fs::path& f) {
             write_file(f / ".gitattributes", "*.txt text eol=crlf\n");
             write_file(f / "d" / ".gitattributes", "*.c ident\n");
             write_file(f / "d" / "a.c", "$Id$\n");
             write_file(f / "a.txt", "one\n");
             fs::create_directories(f / "lib" / "sub");
             git_in(f / "lib" / "sub", {"init", "-q"});
             write_file(f / "lib" / "sub" / "s.txt", "s\n");
             git_in(f / "lib" / "sub", {"add", "-A"});
             git_in(f / "lib" / "sub", {"commit", "-q", "-m", "sub"});
         },
         [](const fs::path& f) {
             // The attribute file is now in the index alone, while the edited a.txt it speaks of
             // is still on disk.
             fs::remove(f / ".gitattributes");
             write_file(f / "lib" / "sub" / "s.txt", "changed\n");
             write_file(f / "a.txt", "two\n");
             // Under the `ident` attribute git stores `$Id: x$` as `$Id$`, which is what the index
             // already holds. The bytes on disk differ, the filtered content does not, so the
             // answer hangs on d/.gitattributes being found.
             write_file(f / "d" / "a.c", "$Id: x$\n");
         },
         [](const OuterGit& git, const fs::path& f) {
             git({"rm", "-r", "-q", "--cached", "lib/sub"});
             git({"update-index", "--add", "--cacheinfo", "160000," + git_in(f / "lib" / "sub", {"rev-parse", "HEAD"}) + ",lib/sub"});
         }},
    };
    for (const bool session : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (session ? " (session worktree)" : " (the user's folder)"));
            checkpoint_fixture::Workspace ws;
            const fs::path folder = session ? ws.add_session("parts-x") : ws.folder();
            c.before(folder);
            {
                // The block closes this handle before git writes to the index or the
                // configuration. The comparison further down opens a new one, which starts from
                // what those steps left behind.
                auto repo = session ? open_worktree(folder) : open_folder(ws.gitdir(), folder);
                tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{}));
            }
            if (c.staged) {
                // A session worktree is found by git from the folder it runs in. The user's folder
                // has no repository of its own, so both the git directory and the work tree are
                // named, ahead of the subcommand as git requires.
                const OuterGit git = [&](const std::vector<std::string>& args) {
                    std::vector<std::string> all;
                    if (!session) all = {"--git-dir", ws.gitdir().string(), "--work-tree", folder.string()};
                    all.insert(all.end(), args.begin(), args.end());
                    return checkpoint_fixture::must_git(all, folder);
                };
                c.staged(git, folder);
            }
            c.change(folder);

            auto repo = session ? open_worktree(folder) : open_folder(ws.gitdir(), folder);
            ASSERT_TRUE(repo);
            // An in-memory rule reaches every part's handle.
            const std::vector<std::string> rules{"*.local"};
            ASSERT_EQ(git_ignore_add_rule(repo.get(), rules[0].c_str()), 0);
            git_index* raw = nullptr;
            ASSERT_EQ(read_index_stamped(&raw, repo.get()), 0);
            const libgit::Index index(raw);
            // The conflict goes into the index object after it is read and is not written back
            // here. The comparisons therefore have to work from the index they are handed; reading
            // it from disk again would miss the conflict.
            if (c.in_memory) c.in_memory(index.get());
            // Taken after the rule and the in-memory changes are in place, so the reference and
            // the parts start from the same state.
            const auto whole = lines(compare_in_one_piece(repo.get(), index.get()));
            EXPECT_FALSE(whole.empty());
            for (const bool narrow : {false, true}) {
                for (const std::size_t parts : {2u, 3u, 8u}) {
                    SCOPED_TRACE(std::to_string(parts) + (narrow ? " threads looking first" : " parts"));
                    // These folders hold a few dozen files at most, so the size limits are set as
                    // low as they go and `max_parts` is left to vary the split.
                    const CompareSplit forced{.min_entries = 0, .entries_per_part = 1, .max_parts = parts, .narrow = narrow};
                    EXPECT_EQ(lines(compare_index_to_workdir(repo.get(), index.get(), rules, forced)), whole);
                }
            }
        }
    }
}

// A folder large enough that the reconcile compares in parts on its own: its tree is the whole
// walk's after changes in several parts at once.
TEST(ReconcileInParts, ALargeFolderReconcilesToTheWholeWalksTree) {
    // 12 folders of 100 files, with .gitignore and top.c, make 1202 entries. No CompareSplit is
    // given here: the choice to compare in parts is left to the snapshot itself.
    checkpoint_fixture::Workspace ws;
    const fs::path f = ws.folder();
    for (int sub = 0; sub < 12; ++sub)
        for (int file = 0; file < 100; ++file)
            write_file(f / ("m" + std::to_string(sub)) / ("f" + std::to_string(file) + ".c"), std::to_string(file) + "\n");
    write_file(f / ".gitignore", "*.o\n");
    write_file(f / "top.c", "top\n");
    auto repo = open_folder(ws.gitdir(), f);
    tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));

    // The changes are spread over m0 to m4, m6 and the top, so that several parts have something
    // to report: an edit, a deletion, a folder gone, a new deep folder, an ignored file, a link
    // and a file turned into a folder.
    write_file(f / "m0" / "f0.c", "changed\n");
    fs::remove(f / "m1" / "f1.c");
    fs::remove_all(f / "m6");
    write_file(f / "m2" / "new" / "deep" / "n.c", "n\n");
    write_file(f / "m3" / "x.o", "ignored\n");
    link("../m0", f / "m4" / "to-m0");
    fs::remove(f / "top.c");
    write_file(f / "top.c" / "now-a-folder.c", "t\n");
    // The reconcile runs before the whole walk, while the changes are still new to both. The paths
    // are compared first because a differing tree id alone would not say which file is at fault.
    const std::string reconciled = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
    const std::string whole = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{}));
    EXPECT_EQ(tree_paths(ws.gitdir(), reconciled), tree_paths(ws.gitdir(), whole));
    EXPECT_EQ(reconciled, whole);

    // A repository appearing in a part's folder leaves the reconcile to the whole walk.
    fs::create_directories(f / "m5" / "r" / ".git");
    write_file(f / "m5" / "r" / "inner.c", "inner\n");
    const std::string with_nested = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
    const auto paths = tree_paths(ws.gitdir(), with_nested);
    // Looked for by name as well as by tree id: if both roads left the repository's files out,
    // their trees would still be equal.
    EXPECT_NE(std::find(paths.begin(), paths.end(), "m5/r/inner.c"), paths.end());
    EXPECT_EQ(with_nested, tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{})));
}

// A repository of its own whose name libgit2 would read as a pattern, appearing at the top of a
// folder large enough for the parts: the reconcile still leaves it to the whole walk, which adds
// its files.
TEST(ReconcileInParts, ARepositoryWithAPatternLikeNameReachesTheWholeWalk) {
    // Read as an ignore pattern, `[r]` would match `r` and not itself, `#r` would be a comment,
    // `!r` a negation, and `r ` would lose its space. `r*` does match itself, but other names too.
    for (const std::string name : {"[r]", "#r", "r ", "!r", "r*"}) {
        SCOPED_TRACE("\"" + name + "\"");
        checkpoint_fixture::Workspace ws;
        const fs::path f = ws.folder();
        // 4 folders of 300 files, 1200 in all, about the size of the large folder in the test
        // above but with fewer names at the top, where the repository is going to appear.
        for (int sub = 0; sub < 4; ++sub)
            for (int file = 0; file < 300; ++file)
                write_file(f / ("m" + std::to_string(sub)) / ("f" + std::to_string(file) + ".c"), std::to_string(file) + "\n");
        auto repo = open_folder(ws.gitdir(), f);
        tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));

        fs::create_directories(f / name / ".git");
        write_file(f / name / "inner.c", "inner\n");
        // A plain edit in a tracked folder, so that the reconcile has an ordinary change to find
        // besides the repository.
        write_file(f / "m1" / "f1.c", "changed\n");
        const std::string reconciled = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
        const auto paths = tree_paths(ws.gitdir(), reconciled);
        // The repository's file must be there under its exact name, spaces and marks included. The
        // tree comparison after it then covers the rest, the edit in m1 among it.
        EXPECT_NE(std::find(paths.begin(), paths.end(), name + "/inner.c"), paths.end());
        EXPECT_EQ(reconciled, tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{})));
    }
}

}  // namespace reconcile_parts_test
}  // namespace
