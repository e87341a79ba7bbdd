// The History's reads straight from the object store: a commit's row facts taken from its bytes
// are libgit2's for every commit git writes, and any other commit (odd headers, odd signatures, a
// NUL, a damaged object) is left to libgit2, whose answer or failure `row_facts` then gives; the
// helpers' comparison of trees read raw is `entries_that_differ`'s for every pair of trees git
// writes, and gives way on any tree git would not write. Objects are written byte for byte with
// `git hash-object --literally` into a real repository.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/history.h"
#include "checkpoint/history_helpers.h"
#include "checkpoint/history_memory.h"
#include "checkpoint/history_trees.h"
#include "checkpoint/trees.h"
#include "process/process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;

// The id of an object of `type` holding exactly `bytes`, written into the store of `gitdir` as
// it is (`scratch`: a folder for the bytes on their way).
std::string write_object(const fs::path& gitdir, const fs::path& scratch, const std::string& type,
                         const std::string& bytes) {
    const fs::path input = scratch / "object-input";
    std::ofstream(input, std::ios::binary) << bytes;
    auto run = process::run(process::Options{
        .argv = {"sh", "-c", "git --git-dir \"$0\" hash-object -t \"$1\" --literally -w \"$2\"", gitdir.string(),
                 type, input.string()}});
    EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error());
    return run.ok() ? run->out.substr(0, run->out.find('\n')) : std::string();
}

// A bare repository to write objects into, byte for byte (some of them damaged or odd on purpose,
// so no check of the store's soundness follows).
struct Store {
    testing_support::TempDir temp;
    fs::path gitdir = temp.path() / "store.git";

    Store() { checkpoint_fixture::must_git({"init", "-q", "--bare", gitdir.string()}); }

    // The id of an object of `type` holding exactly `bytes`.
    std::string write(const std::string& type, const std::string& bytes) const {
        return write_object(gitdir, temp.path(), type, bytes);
    }
    std::string blob(const std::string& content) const { return write("blob", content); }
};

std::string raw_id(const std::string& hex) {
    const git_oid id = history_helpers::oid_of(hex);
    return std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
}

// A tree's bytes from (mode as written, name, hex id) entries, in the order given.
struct Entry {
    std::string mode;
    std::string name;
    std::string id;
};
std::string tree_bytes(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) out += e.mode + " " + e.name + std::string(1, '\0') + raw_id(e.id);
    return out;
}

void expect_same_facts(const RowFacts& fast, const RowFacts& slow) {
    EXPECT_TRUE(git_oid_equal(&fast.tree, &slow.tree));
    EXPECT_EQ(fast.parent_count, slow.parent_count);
    if (slow.parent_count > 0) {
        EXPECT_TRUE(git_oid_equal(&fast.first_parent, &slow.first_parent));
    }
    EXPECT_EQ(fast.timestamp, slow.timestamp);
    EXPECT_EQ(fast.body, slow.body);
    EXPECT_EQ(fast.file_count, slow.file_count);
    EXPECT_EQ(fast.hidden, slow.hidden);
}

TEST(HistoryRawReads, ACommitsRowFactsAreLibgit2sAndOddCommitsAreLeftToIt) {
    Store store;
    const std::string tree = store.write("tree", tree_bytes({{"100644", "a.txt", store.blob("a\n")}}));
    const std::string empty_tree = store.write("tree", "");
    const std::string parent = store.write("commit", "tree " + tree + "\nauthor A <a@x> 1 +0000\ncommitter C <c@x> 1 +0000\n\nroot\n");
    const std::string other = store.write("commit", "tree " + tree + "\nparent " + parent +
                                                        "\nauthor A <a@x> 2 +0000\ncommitter C <c@x> 2 +0000\n\nsecond\n");
    const std::string head = "tree " + tree + "\nparent " + parent + "\n";
    const std::string author = "author A U Thor <a@example.invalid> 1700000000 +0100\n";
    const std::string committer = "committer C O Mitter <c@example.invalid> 1700000123 -0230\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool as_git_writes_it;  // the fast way takes it
    };
    const std::vector<Case> cases = {
        {"a checkpoint with a files line", head + author + committer + "\nChanged a\n\nFiles: 3", true},
        {"a merge", head + "parent " + other + "\n" + author + committer + "\nUpdated from Published Workspace\n", true},
        {"line ends before the message", head + author + committer + "\n\n\n\nAfter blank lines\n", true},
        {"trailing white space", head + author + committer + "\nBody \t\n\n  \n", true},
        {"a files line without a number", head + author + committer + "\nBody\n\nFiles: many\n", true},
        {"an empty message", head + author + committer + "\n", true},
        {"a housekeeping commit", head + author + committer + "\nSync folder state\n", true},
        {"a message that is not UTF-8", head + author + committer + "\nBad \xff\xfe bytes\n", true},
        {"a name with '>' in it", head + "author A>B <a@x> 5 +0000\ncommitter C>D <c@x> 6 +0000\n\nOdd names\n", true},
        {"a time of 18 digits", head + author + "committer C <c@x> 999999999999999999 +0000\n\nFar\n", true},
        {"no blank line and no message", head + author + committer, false},
        {"an encoding header", head + author + committer + "encoding ISO-8859-1\n\nCaf\xe9\n", false},
        {"a signature header",
         head + author + committer + "gpgsig -----BEGIN PGP SIGNATURE-----\n \n -----END PGP SIGNATURE-----\n\nSigned\n", false},
        {"two author lines", head + author + "author Second <s@x> 1 +0000\n" + committer + "\nTwo authors\n", false},
        {"a NUL in the message", head + author + committer + "\nBefore" + std::string(1, '\0') + "after\n", false},
        {"a committer without a zone", head + author + "committer C <c@x> 1700000000\n\nNo zone\n", false},
        {"a committer without a time", head + author + "committer C <c@x>\n\nNo time\n", false},
        {"a negative time", head + author + "committer C <c@x> -5 +0000\n\nBefore the epoch\n", false},
        {"two spaces before the time", head + author + "committer C <c@x>  1700000000 +0000\n\nSpaced\n", false},
        {"a zone of odd length", head + author + "committer C <c@x> 1700000000 +01\n\nShort zone\n", false},
        {"a time of 19 digits", head + author + "committer C <c@x> 1234567890123456789 +0000\n\nFar\n", false},
        {"an upper-case tree id", "tree " + [&] {
             std::string upper = tree;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }() + "\nparent " + parent + "\n" + author + committer + "\nUpper\n", false},
        {"no author", head + committer + "\nNo author\n", false},
        {"a tree line cut short", "tree " + tree.substr(0, 30) + "\nparent " + parent + "\n" + author + committer + "\nCut\n", false},
        {"no parent: the empty first commit", "tree " + empty_tree + "\n" + author + committer + "\nInitial\n", false},
        {"no parent, a tree with files", "tree " + tree + "\n" + author + committer + "\nFirst\n", false},
    };

    const libgit::Repository repo = history_helpers::open_bare(store.gitdir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const git_oid id = history_helpers::oid_of(store.write("commit", c.bytes));
        forget_history_memory();
        git_commit* raw = nullptr;
        const int slow_rc = git_commit_lookup(&raw, repo.get(), &id);
        const std::string slow_error = slow_rc < 0 ? libgit::error_text(slow_rc) : "";
        const libgit::Commit slow(raw);

        const auto fast = facts_of_written_commit(repo.get(), id);
        EXPECT_EQ(fast.has_value(), c.as_git_writes_it);
        RowFacts facts;
        const int rc = row_facts(facts, repo.get(), id);
        if (slow_rc < 0) {
            EXPECT_FALSE(fast.has_value());
            EXPECT_EQ(rc, slow_rc);
            EXPECT_EQ(libgit::error_text(rc), slow_error);
            continue;
        }
        ASSERT_EQ(rc, 0);
        const RowFacts reference = row_facts_of(slow.get());
        expect_same_facts(facts, reference);
        if (fast) expect_same_facts(*fast, reference);
    }
}

// A loose commit whose bytes are another commit's: libgit2's check of the hash refuses it on both
// ways, with the same failure.
TEST(HistoryRawReads, ACommitWhoseBytesDoNotMatchItsIdFailsAsLibgit2Fails) {
    Store store;
    const std::string tree = store.write("tree", tree_bytes({{"100644", "a.txt", store.blob("a\n")}}));
    const std::string root = store.write("commit", "tree " + tree + "\nauthor A <a@x> 1 +0000\ncommitter C <c@x> 1 +0000\n\nroot\n");
    const auto commit = [&](const std::string& message) {
        return store.write("commit", "tree " + tree + "\nparent " + root +
                                         "\nauthor A <a@x> 1 +0000\ncommitter C <c@x> 1 +0000\n\n" + message + "\n");
    };
    const std::string kept = commit("kept");
    const std::string damaged = commit("damaged");
    const auto loose = [&](const std::string& id) { return store.gitdir / "objects" / id.substr(0, 2) / id.substr(2); };
    fs::permissions(loose(damaged), fs::perms::owner_write, fs::perm_options::add);
    fs::copy_file(loose(kept), loose(damaged), fs::copy_options::overwrite_existing);

    const libgit::Repository repo = history_helpers::open_bare(store.gitdir);
    const git_oid id = history_helpers::oid_of(damaged);
    git_commit* raw = nullptr;
    const int slow_rc = git_commit_lookup(&raw, repo.get(), &id);
    ASSERT_LT(slow_rc, 0);
    const std::string slow_error = libgit::error_text(slow_rc);
    forget_history_memory();
    EXPECT_FALSE(facts_of_written_commit(repo.get(), id).has_value());
    RowFacts facts;
    const int rc = row_facts(facts, repo.get(), id);
    EXPECT_EQ(rc, slow_rc);
    EXPECT_EQ(libgit::error_text(rc), slow_error);
}

// Every object of the store at `gitdir` into one pack, and no loose object (nor folder of them) left.
void pack_everything(const fs::path& gitdir) {
    auto packed = process::run(process::Options{
        .argv = {"sh", "-c",
                 "git --git-dir \"$0\" cat-file --batch-all-objects --batch-check='%(objectname)' | "
                 "git --git-dir \"$0\" pack-objects -q \"$0/objects/pack/pack\" >/dev/null && "
                 "git --git-dir \"$0\" prune-packed && ! find \"$0/objects\" -path '*/objects/[0-9a-f][0-9a-f]' | grep -q .",
                 gitdir.string()}});
    ASSERT_TRUE(packed.ok() && packed->status.success()) << (packed.ok() ? packed->err : packed.error());
}

TEST(HistoryRawReads, TreesReadRawCompareAsLibgit2sTreesAndOddTreesGiveWay) {
    Store store;
    const std::string a = store.blob("a\n"), b = store.blob("b\n"), c = store.blob("c\n");
    const std::string link = store.blob("target");
    const std::string submodule(40, 'e'), other_submodule(40, 'f');
    const auto tree = [&](const std::vector<Entry>& entries) { return store.write("tree", tree_bytes(entries)); };
    const std::string empty = tree({});
    const std::string inner = tree({{"100644", "x.txt", a}, {"100644", "y.txt", b}});
    const std::string inner_changed = tree({{"100644", "x.txt", a}, {"100644", "y.txt", c}});
    const std::string deep = tree({{"40000", "e", inner}, {"100755", "run.sh", b}});
    const std::string deep_changed = tree({{"40000", "e", inner_changed}, {"100755", "run.sh", b}});
    const std::string base = tree({{"100644", "a-b", a}, {"100644", "a.txt", a}, {"40000", "d", deep},
                                   {"100644", "f", b}, {"160000", "sub", submodule}});
    struct Case {
        const char* name;
        std::string older, newer;
        bool as_git_writes_them;
    };
    const std::vector<Case> cases = {
        {"the same tree", base, base, true},
        {"a file edited", base, tree({{"100644", "a-b", a}, {"100644", "a.txt", c}, {"40000", "d", deep},
                                     {"100644", "f", b}, {"160000", "sub", submodule}}), true},
        {"a file added and one deleted", base, tree({{"100644", "a-b", a}, {"40000", "d", deep}, {"100644", "f", b},
                                                     {"100644", "new", c}, {"160000", "sub", submodule}}), true},
        {"a file become a link, a mode changed, a submodule moved",
         base, tree({{"100644", "a-b", a}, {"120000", "a.txt", link}, {"40000", "d", deep},
                     {"100664", "f", b}, {"160000", "sub", other_submodule}}), true},
        {"a change deep in a folder", base, tree({{"100644", "a-b", a}, {"100644", "a.txt", a}, {"40000", "d", deep_changed},
                                                  {"100644", "f", b}, {"160000", "sub", submodule}}), true},
        {"a file become a folder and a folder a file",
         base, tree({{"100644", "a-b", a}, {"100644", "a.txt", a}, {"100644", "d", c},
                     {"40000", "f", inner}, {"160000", "sub", submodule}}), true},
        {"a folder deleted, an empty folder added",
         base, tree({{"100644", "a-b", a}, {"100644", "a.txt", a}, {"40000", "empty", empty},
                     {"100644", "f", b}, {"160000", "sub", submodule}}), true},
        {"from and to the empty tree", empty, base, true},
        {"names with odd bytes", tree({{"100644", "\x01odd", a}, {"100644", "\xff\xfe", b}}),
         tree({{"100644", "\x01odd", c}, {"100644", "\xff\xfe", a}, {"100644", "\xff\xff", a}}), true},
        {"a folder mode written with a leading zero", base,
         tree({{"100644", "a-b", a}, {"100644", "a.txt", a}, {"040000", "d", deep_changed},
               {"100644", "f", b}, {"160000", "sub", submodule}}), false},
        {"a mode git does not write", base, tree({{"100600", "a-b", a}}), false},
        {"entries out of order", base, tree({{"100644", "f", b}, {"100644", "a.txt", a}}), false},
        {"a file and a folder of one name", base, tree({{"100644", "d", a}, {"40000", "d", inner}}), false},
        {"a folder entry naming a file", base,
         tree({{"100644", "a-b", a}, {"100644", "a.txt", a}, {"40000", "d", a}, {"100644", "f", b},
               {"160000", "sub", submodule}}), false},
        {"a folder that is not in the store", base,
         tree({{"100644", "a-b", a}, {"100644", "a.txt", a}, {"40000", "d", std::string(40, '1')}, {"100644", "f", b},
               {"160000", "sub", submodule}}), false},
        {"a tree cut short", base, store.write("tree", tree_bytes({{"100644", "a.txt", a}}).substr(0, 20)), false},
        {"a file edited, then a folder that is not in the store", base,
         tree({{"100644", "a-b", c}, {"100644", "a.txt", a}, {"40000", "d", std::string(40, '1')}, {"100644", "f", b},
               {"160000", "sub", submodule}}), false},
        {"a file edited, then a folder holding a folder mode written with a leading zero", base,
         tree({{"100644", "a-b", c}, {"100644", "a.txt", a},
               {"40000", "d", tree({{"040000", "e", inner_changed}, {"100755", "run.sh", b}})}, {"100644", "f", b},
               {"160000", "sub", submodule}}), false},
    };

    const libgit::Repository repo = history_helpers::open_bare(store.gitdir);
    git_odb* raw_odb = nullptr;
    ASSERT_EQ(git_repository_odb(&raw_odb, repo.get()), 0);
    const libgit::Owned<git_odb, git_odb_free> odb(raw_odb);
    // The store's trees through libgit2, its loose files read by the comparer itself, and the
    // same once the store is packed (no loose file left: libgit2 reads the pack).
    const std::string objects = (store.gitdir / "objects").string() + "/";
    for (const int road : {0, 1, 2})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (road == 0 ? ", through libgit2" : road == 1 ? ", loose" : ", packed"));
        if (road == 2 && &c == &cases.front()) {
            pack_everything(store.gitdir);
        }
        RawTreeComparer comparer(odb.get(), road == 0 ? std::string() : objects);
        const auto fast = comparer.compare(history_helpers::oid_of(c.older), history_helpers::oid_of(c.newer));
        EXPECT_EQ(fast.has_value(), c.as_git_writes_them);
        // Held against the other side until the first file that differs, on a comparer of its
        // own: it gives way exactly when the whole comparison does, however early that file comes.
        RawTreeComparer first_comparer(odb.get(), road == 0 ? std::string() : objects);
        EXPECT_EQ(first_comparer.compare(history_helpers::oid_of(c.older), history_helpers::oid_of(c.newer), true).has_value(),
                  c.as_git_writes_them);
        if (!fast) continue;
        const libgit::Tree older = history_helpers::tree_at(repo.get(), c.older);
        const libgit::Tree newer = history_helpers::tree_at(repo.get(), c.newer);
        const auto slow = entries_that_differ(repo.get(), older.get(), newer.get());
        ASSERT_TRUE(slow.ok()) << slow.error();
        EXPECT_EQ(*fast, *slow);
        // The newer tree kept for the next comparison gives the same answer as one read afresh.
        const auto again = comparer.compare(history_helpers::oid_of(c.newer), history_helpers::oid_of(c.older));
        const auto slow_back = entries_that_differ(repo.get(), newer.get(), older.get());
        ASSERT_TRUE(again.has_value() && slow_back.ok());
        EXPECT_EQ(*again, *slow_back);
        // Held against one side until the first file that differs (that side kept from the call
        // before): nothing exactly when the two hold the same files, else the first path of the
        // whole answer.
        const auto first = comparer.compare(history_helpers::oid_of(c.newer), history_helpers::oid_of(c.older), true);
        ASSERT_TRUE(first.has_value());
        using Differing = std::vector<std::pair<std::string, MaybeEntry>>;
        EXPECT_EQ(*first, slow_back->empty() ? Differing{} : Differing{slow_back->front()});
    }
}

// A comparer looks for loose files first only in the folders of loose objects its store had when
// it began: trees written loose after it, in folders made since, are in no pack, so they are
// looked for loose then and compare as libgit2's own trees; a store with alternates leaves them to
// the caller.
TEST(HistoryRawReads, TreesWrittenLooseAfterTheComparerBeganCompareAsLibgit2sTrees) {
    for (const bool alternates : {false, true}) {
        SCOPED_TRACE(alternates ? "with an alternate store" : "alone");
        Store store;
        const std::string a = store.blob("a\n");
        const std::string older = store.write("tree", tree_bytes({{"100644", "a.txt", a}}));
        pack_everything(store.gitdir);
        Store other;
        if (alternates)
            std::ofstream(store.gitdir / "objects" / "info" / "alternates") << (other.gitdir / "objects").string() << "\n";
        const libgit::Repository repo = history_helpers::open_bare(store.gitdir);
        git_odb* raw_odb = nullptr;
        ASSERT_EQ(git_repository_odb(&raw_odb, repo.get()), 0);
        const libgit::Owned<git_odb, git_odb_free> odb(raw_odb);
        RawTreeComparer comparer(odb.get(), (store.gitdir / "objects").string() + "/");

        const std::string inner = store.write("tree", tree_bytes({{"100644", "b.txt", store.blob("b\n")}}));
        const std::string newer = store.write("tree", tree_bytes({{"100644", "a.txt", store.blob("changed\n")}, {"40000", "d", inner}}));
        const auto fast = comparer.compare(history_helpers::oid_of(older), history_helpers::oid_of(newer));
        if (alternates) {
            EXPECT_FALSE(fast.has_value());
            continue;
        }
        ASSERT_TRUE(fast.has_value());
        const libgit::Tree old_tree = history_helpers::tree_at(repo.get(), older);
        const libgit::Tree new_tree = history_helpers::tree_at(repo.get(), newer);
        const auto slow = entries_that_differ(repo.get(), old_tree.get(), new_tree.get());
        ASSERT_TRUE(slow.ok()) << slow.error();
        EXPECT_EQ(*fast, *slow);
        EXPECT_EQ(fast->size(), 2u);
    }
}

// The store's folder of loose objects and its alternates as they stand when a comparer begins and
// as they change while it works, around the tree of a folder that changed (the one comparison
// reads it): the comparer answers as libgit2 reads the trees, or gives way where it cannot tell;
// it never answers otherwise, and it always returns (the bound below only catches a hang).
TEST(HistoryRawReads, OddFoldersOfLooseObjectsAnswerAsLibgit2OrGiveWay) {
    enum class Expect { answer, give_way, either };
    struct Shape {
        fs::path objects, elsewhere, other_objects;
        std::string tree;  // the changed folder's newer tree
        fs::path folder() const { return objects / tree.substr(0, 2); }
        fs::path file() const { return folder() / tree.substr(2); }
        fs::path other_file() const { return other_objects / tree.substr(0, 2) / tree.substr(2); }
    };
    using Step = std::function<void(const Shape&)>;
    const Step none = [](const Shape&) {};
    const auto cut = [](const fs::path& file) {
        const std::string bytes = testing_support::read_file(file);
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
    };
    const auto fifo = [](const fs::path& file) {
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    };
    const auto linked_elsewhere = [](const Shape& s) {
        fs::rename(s.folder(), s.elsewhere);
        fs::create_directory_symlink(s.elsewhere, s.folder());
    };
    const auto name_alternates = [](const Shape& s) {
        std::ofstream(s.objects / "info" / "alternates") << s.other_objects.string() << "\n";
    };
    struct Case {
        const char* name;
        bool packed;    // every object of the store in a pack, no loose one left
        bool in_other;  // the changed folder's tree only in an alternate store
        Step before, after;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"the tree's folder a link to the folder, moved elsewhere", false, false, linked_elsewhere, none, Expect::answer},
        {"a cut copy of the tree behind a link", false, false,
         [&](const Shape& s) { linked_elsewhere(s); cut(s.elsewhere / s.tree.substr(2)); }, none, Expect::give_way},
        {"the tree cut short in a folder there from the start", false, false, [&](const Shape& s) { cut(s.file()); },
         none, Expect::give_way},
        {"a FIFO in the tree's place", false, false, [&](const Shape& s) { fifo(s.file()); }, none, Expect::give_way},
        {"the tree cut short after the comparer began", false, false, none, [&](const Shape& s) { cut(s.file()); },
         Expect::give_way},
        {"the tree's folder a file, every object packed", true, false,
         [](const Shape& s) { testing_support::write_file(s.folder(), "not a folder\n"); }, none, Expect::either},
        {"the tree's folder gone after the comparer began, the tree in a pack too", false, false,
         [](const Shape& s) {
             const std::string kept = testing_support::read_file(s.file());
             pack_everything(s.objects.parent_path());
             testing_support::write_file(s.file(), kept);
         },
         [](const Shape& s) { fs::remove_all(s.folder()); }, Expect::answer},
        {"alternates named after the comparer began, every object packed", true, false, none, name_alternates,
         Expect::answer},
        {"alternates gone after the comparer began, the tree only in the other store", false, true, none,
         [](const Shape& s) { fs::remove(s.objects / "info" / "alternates"); }, Expect::give_way},
        {"a FIFO in the tree's place in a folder made after the comparer began", false, false,
         [](const Shape& s) { fs::remove_all(s.folder()); },
         [&](const Shape& s) { fs::create_directories(s.folder()); fifo(s.file()); }, Expect::give_way},
        {"the tree cut short in a folder made after the comparer began", false, false,
         [](const Shape& s) {
             testing_support::write_file(s.elsewhere, testing_support::read_file(s.file()));
             fs::remove_all(s.folder());
         },
         [&](const Shape& s) {
             testing_support::write_file(s.file(), testing_support::read_file(s.elsewhere));
             cut(s.file());
         },
         Expect::give_way},
        {"the tree whole in a folder made after the comparer began", false, false,
         [](const Shape& s) {
             testing_support::write_file(s.elsewhere, testing_support::read_file(s.file()));
             fs::remove_all(s.folder());
         },
         [](const Shape& s) { testing_support::write_file(s.file(), testing_support::read_file(s.elsewhere)); },
         Expect::answer},
        {"a FIFO in the tree's place in the alternate store", false, true,
         [&](const Shape& s) { fifo(s.other_file()); }, none, Expect::give_way},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store, other;
        Shape shape{store.gitdir / "objects", store.temp.path() / "elsewhere", other.gitdir / "objects", {}};
        const std::string a = store.blob("a\n"), b = store.blob("b\n"), changed = store.blob("changed\n");
        const std::string inner = store.write("tree", tree_bytes({{"100644", "b.txt", b}}));
        const std::string older = store.write("tree", tree_bytes({{"100644", "a.txt", a}, {"40000", "d", inner}}));
        const std::string newer_inner_bytes = tree_bytes({{"100644", "b.txt", changed}});
        shape.tree = (c.in_other ? other : store).write("tree", newer_inner_bytes);
        const std::string newer = store.write("tree", tree_bytes({{"100644", "a.txt", a}, {"40000", "d", shape.tree}}));
        if (c.in_other) name_alternates(shape);
        std::vector<std::pair<std::string, MaybeEntry>> slow;
        {
            const libgit::Repository repo = history_helpers::open_bare(store.gitdir);
            const libgit::Tree old_tree = history_helpers::tree_at(repo.get(), older);
            const libgit::Tree new_tree = history_helpers::tree_at(repo.get(), newer);
            auto differing = entries_that_differ(repo.get(), old_tree.get(), new_tree.get());
            ASSERT_TRUE(differing.ok()) << differing.error();
            slow = std::move(*differing);
            ASSERT_EQ(slow.size(), 1u);
        }
        if (c.packed) pack_everything(store.gitdir);
        c.before(shape);

        // Held by the comparing thread too, which a hang would leave to the process's end.
        struct Reader {
            libgit::Repository repo;
            libgit::Owned<git_odb, git_odb_free> odb{nullptr};
            std::unique_ptr<RawTreeComparer> comparer;
        };
        auto reader = std::make_shared<Reader>(Reader{history_helpers::open_bare(store.gitdir), {nullptr}, nullptr});
        git_odb* raw_odb = nullptr;
        ASSERT_EQ(git_repository_odb(&raw_odb, reader->repo.get()), 0);
        reader->odb.reset(raw_odb);
        reader->comparer = std::make_unique<RawTreeComparer>(raw_odb, shape.objects.string() + "/");
        c.after(shape);
        using Answer = std::optional<std::vector<std::pair<std::string, MaybeEntry>>>;
        auto promise = std::make_shared<std::promise<Answer>>();
        std::future<Answer> answer = promise->get_future();
        std::thread([reader, promise, older, newer] {
            promise->set_value(reader->comparer->compare(history_helpers::oid_of(older), history_helpers::oid_of(newer)));
        }).detach();
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the comparison never ended";  // its thread is left to the process's end
            continue;
        }
        const Answer fast = answer.get();
        if (fast) {
            EXPECT_EQ(*fast, slow);
        }
        if (c.expect != Expect::either) {
            EXPECT_EQ(fast.has_value(), c.expect == Expect::answer);
        }
    }
}

// A long session (enough rows for the helpers) of commits and trees written byte for byte, some as
// git writes them and some not (an encoding header, a folder's mode with a leading zero, rows back
// at `main`'s files): every row's text, time, count and saved flag is what libgit2's own reads of
// the same commits and trees give.
TEST(HistoryRawReads, ALongSessionOfOddAndOrdinaryObjectsListsAsLibgit2ReadsIt) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    const std::string fork = ws.main_tip();
    const auto write = [&](const std::string& type, const std::string& bytes) {
        return write_object(ws.gitdir(), ws.root(), type, bytes);
    };
    const std::string main_tree = ws.git_dir({"rev-parse", fork + "^{tree}"});
    ASSERT_EQ(ws.git_dir({"cat-file", "-s", main_tree}), "0");  // so the empty folder sorts last
    std::string tip = fork;
    for (int i = 0; i < 150; ++i) {
        // Old rows back at `main`'s content (by its tree, or by its files and an empty folder), then
        // over a hundred rows judged afresh, enough for the helpers.
        std::string tree = main_tree;
        if (i == 45) {
            std::string listing = ws.git_dir({"cat-file", "tree", main_tree});
            tree = write("tree", listing + tree_bytes({{"40000", "zz-empty", write("tree", "")}}));
        } else if (i % 13 != 6 || i > 40) {
            const std::string blob = write("blob", "turn " + std::to_string(i % 40) + "\n");
            const std::string inner = write("tree", tree_bytes({{"100644", "f" + std::to_string(i % 3) + ".txt", blob}}));
            tree = write("tree", tree_bytes({{i % 11 == 4 ? "040000" : "40000", "d", inner}}));
        }
        const std::string when = std::to_string(1'700'000'000 + i);
        std::string commit = "tree " + tree + "\nparent " + tip + "\nauthor A <a@x> " + when + " +0000\ncommitter C <c@x> " +
                             when + " +0100\n";
        if (i % 7 == 3) commit += "encoding UTF-8\n";
        commit += "\n" + std::string(i % 5 == 0 ? "\n" : "") + "Turn " + std::to_string(i) + "\n\nFiles: " + std::to_string(i % 4) + "\n";
        tip = write("commit", commit);
    }
    ws.git_dir({"update-ref", "refs/heads/session/x-abc123", tip});

    forget_history_memory();
    auto rows = list_checkpoints(ws.gitdir(), worktree.string(), fork);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 151u);

    // The slow road: each commit read by libgit2, each row's tree compared with `main`'s by libgit2's
    // trees (here `main` is the fork point, so a row is saved when its files are `main`'s, or a newer
    // row was saved).
    const libgit::Repository repo = history_helpers::open_bare(ws.gitdir());
    const libgit::Tree main_side = history_helpers::tree_at(repo.get(), fork);
    git_oid at = history_helpers::oid_of(tip);
    bool saved = false;
    for (std::size_t i = 0; i + 1 < rows->size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        git_commit* raw = nullptr;
        ASSERT_EQ(git_commit_lookup(&raw, repo.get(), &at), 0);
        const libgit::Commit commit(raw);
        const RowFacts facts = row_facts_of(commit.get());
        const Checkpoint& row = (*rows)[i];
        EXPECT_EQ(row.id, libgit::short_id(at));
        EXPECT_EQ(row.message, facts.body);
        EXPECT_EQ(row.timestamp, facts.timestamp);
        EXPECT_EQ(row.file_count, facts.file_count);
        const libgit::Tree tree = history_helpers::tree_at(repo.get(), libgit::hex(at));
        const auto differing = entries_that_differ(repo.get(), main_side.get(), tree.get());
        ASSERT_TRUE(differing.ok());
        saved = saved || differing->empty();
        EXPECT_EQ(row.is_saved, saved);
        at = *git_commit_parent_id(commit.get(), 0);
    }
    EXPECT_TRUE(saved);
    EXPECT_FALSE(rows->front().is_saved);
    EXPECT_EQ(rows->back().message, "Session created");
}

// A commit in the middle of a long line whose bytes are another commit's: the listing fails with
// libgit2's refusal of that commit, as a listing always has, and names no row.
TEST(HistoryRawReads, ALongLineWithADamagedCommitFailsWithLibgit2sText) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    const std::string fork = ws.main_tip();
    const auto write = [&](const std::string& type, const std::string& bytes) {
        return write_object(ws.gitdir(), ws.root(), type, bytes);
    };
    std::vector<std::string> commits;
    std::string tip = fork;
    for (int i = 0; i < 120; ++i) {
        const std::string tree = write("tree", tree_bytes({{"100644", "f.txt", write("blob", std::to_string(i) + "\n")}}));
        tip = write("commit", "tree " + tree + "\nparent " + tip + "\nauthor A <a@x> 1 +0000\ncommitter C <c@x> 1 +0000\n\nTurn " +
                                  std::to_string(i) + "\n");
        commits.push_back(tip);
    }
    ws.git_dir({"update-ref", "refs/heads/session/x-abc123", tip});
    const auto loose = [&](const std::string& id) { return ws.gitdir() / "objects" / id.substr(0, 2) / id.substr(2); };
    const std::string damaged = commits[40];
    const fs::path kept = ws.root() / "kept-commit";
    fs::copy_file(loose(damaged), kept);
    fs::permissions(loose(damaged), fs::perms::owner_write, fs::perm_options::add);
    fs::copy_file(loose(commits[39]), loose(damaged), fs::copy_options::overwrite_existing);

    forget_history_memory();
    const auto rows = list_checkpoints(ws.gitdir(), worktree.string(), fork);
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().find("object hash mismatch"), std::string::npos) << rows.error();

    // Put back: the listing answers again, every row.
    fs::copy_file(kept, loose(damaged), fs::copy_options::overwrite_existing);
    const auto again = list_checkpoints(ws.gitdir(), worktree.string(), fork);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->size(), 121u);
}

// A long line whose walk fails at an old commit (its bytes are another's), while the tip's tree is
// a loose file cut short: the listing fails with libgit2's refusal of that commit, as a listing
// that reads no tree before its walk ends always has. The helpers that compare trees while the
// line is walked never hand the cut tree to libgit2, whose reading of a loose file cut short never
// returns, and the listing waits for them when it ends: they read loose trees themselves, and a
// cut one gives way. (The bound below only catches a hang.)
TEST(HistoryRawReads, ALongLineFailingInItsWalkNeverWaitsOnACutTreeAhead) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    const std::string fork = ws.main_tip();
    const auto write = [&](const std::string& type, const std::string& bytes) {
        return write_object(ws.gitdir(), ws.root(), type, bytes);
    };
    std::vector<std::string> commits, trees;
    std::string tip = fork;
    for (int i = 0; i < 300; ++i) {
        trees.push_back(write("tree", tree_bytes({{"100644", "f.txt", write("blob", std::to_string(i) + "\n")}})));
        tip = write("commit", "tree " + trees.back() + "\nparent " + tip +
                                  "\nauthor A <a@x> 1 +0000\ncommitter C <c@x> 1 +0000\n\nTurn " + std::to_string(i) + "\n");
        commits.push_back(tip);
    }
    ws.git_dir({"update-ref", "refs/heads/session/x-abc123", tip});
    const auto loose = [&](const std::string& id) { return ws.gitdir() / "objects" / id.substr(0, 2) / id.substr(2); };
    std::vector<std::pair<fs::path, std::string>> kept;  // put back for the teardown's `git fsck`
    for (const std::string& id : {commits[5], trees[299], trees[298]}) {
        kept.emplace_back(loose(id), testing_support::read_file(loose(id)));
        fs::permissions(loose(id), fs::perms::owner_write, fs::perm_options::add);
    }
    fs::copy_file(loose(commits[4]), loose(commits[5]), fs::copy_options::overwrite_existing);
    for (std::size_t i = 1; i < kept.size(); ++i)
        std::ofstream(kept[i].first, std::ios::binary | std::ios::trunc) << kept[i].second.substr(0, kept[i].second.size() / 2);

    forget_history_memory();
    auto listed = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = listed->get_future();
    std::thread([gitdir = ws.gitdir(), worktree, fork, listed] {
        const auto rows = list_checkpoints(gitdir, worktree.string(), fork);
        listed->set_value(rows.ok() ? "listed" : rows.error());
    }).detach();
    const bool ended = answer.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    for (const auto& [file, bytes] : kept) std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_TRUE(ended) << "the listing never ended";  // its thread is left to the process's end
    EXPECT_NE(answer.get().find("object hash mismatch"), std::string::npos);
}

}  // namespace
