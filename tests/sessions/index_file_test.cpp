// The plain reading of an index file against libgit2's reading of the same file, on indexes real
// git wrote in every shape the Save meets and some it should never meet: where the plain reading
// answers, its facts must be libgit2's; where libgit2 refuses a file, the plain reading must not
// answer.
#include "sessions/index_file.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "libgit/libgit.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace index_file_test {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using sessions::index_file::Facts;
using testing_support::write_file;

// A repository of its own with a work tree, two files committed.
struct Repo {
    // Declared before dir, whose initialiser calls home.root(): members are built in declaration
    // order, so swapping the two would read an unbuilt home.
    testing_support::TempHome home;
    fs::path dir = home.root() / "repo";
    Repo() {
        fs::create_directories(dir);
        // The branch is named here because conflict() later checks out main by name, whatever
        // init.defaultBranch says on the machine.
        must_git({"init", "-q", "-b", "main"}, dir);
        write_file(dir / "a.txt", "a\n");
        write_file(dir / "sub" / "b.txt", "b\n");
        git({"add", "-A"});
        commit("first");
    }
    std::string git(const std::vector<std::string>& args) const { return must_git(args, dir); }
    void commit(const std::string& message) const {
        // The identity is passed with the command, so a commit works without a configured git
        // user.
        git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", message});
    }
    void commit_all(const std::string& message) const {
        git({"add", "-A"});
        commit(message);
    }
    fs::path index() const { return dir / ".git" / "index"; }
    // A blob holding `text`, for entries written with `update-index --cacheinfo`.
    std::string blob(const std::string& text) const {
        // The file lies beside the work tree, not in it, so a later `add -A` does not stage it.
        // The -w below stores the object, which a later write-tree needs to find.
        write_file(home.root() / "blob", text);
        return must_git({"hash-object", "-w", (home.root() / "blob").string()}, dir);
    }
};

// What libgit2 reads of the index file: none when it refuses it.
struct Libgit2Facts {
    std::size_t entries = 0;
    bool skip_worktree = false, intent_to_add = false, unmerged = false;
    std::optional<std::string> tree;  // the index written as a tree, when it can be
};
std::optional<Libgit2Facts> libgit2_facts(const Repo& repo) {
    libgit::init();
    git_index* raw = nullptr;
    // A file that does not exist opens as an empty index rather than failing, which is why the
    // "missing" case still has libgit2 facts to compare, with zero entries.
    if (git_index_open(&raw, repo.index().c_str()) < 0) return std::nullopt;
    const libgit::Index index(raw);
    Libgit2Facts facts;
    // Counts every stage of an unmerged path. After conflict(), a.txt stands three times (base,
    // ours, theirs) beside sub/b.txt, so the count is 4 though the repository has two files.
    facts.entries = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < facts.entries; ++i) {
        const git_index_entry* e = git_index_get_byindex(index.get(), i);
        // The flags are gathered with OR, so one marked entry among many sets the fact for the
        // whole index.
        facts.skip_worktree |= (e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0;
        facts.intent_to_add |= (e->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0;
        // Stage 0 is an ordinary entry; 1 to 3 are the sides of a conflict.
        facts.unmerged |= git_index_entry_stage(e) != 0;
    }
    git_repository* raw_repo = nullptr;
    if (git_repository_open(&raw_repo, repo.dir.c_str()) < 0) return facts;
    const libgit::Repository opened(raw_repo);
    git_oid tree{};
    // An unmerged index cannot be written as a tree, so it is not tried. The index was opened by
    // path and belongs to no repository, so the one to hold the tree objects is passed in.
    if (!facts.unmerged && git_index_write_tree_to(&tree, index.get(), opened.get()) == 0) facts.tree = libgit::hex(tree);
    return facts;
}

std::string hex_of(const std::array<unsigned char, 20>& id) {
    git_oid oid{};
    std::memcpy(oid.id, id.data(), id.size());
    return libgit::hex(oid);
}

// One shape of index file: make turns a fresh Repo into it, and the two flags are what the plain
// reading must then do. tree_known is compared only when there was an answer, so it has no effect
// where answers is false and the reading rightly declines.
struct Case {
    const char* name;
    std::function<void(Repo&)> make;
    bool answers;     // the plain reading vouches for the file
    bool tree_known;  // and its cache of trees names the whole index's tree
};

// A conflicted merge of `a.txt`, left unmerged.
void conflict(Repo& repo) {
    // The branch starts at the first commit, so both sides rewrite the single line of a.txt from
    // the same base and the merge has to stop. That merge is expected to fail, so it does not go
    // through must_git.
    repo.git({"checkout", "-q", "-b", "other"});
    write_file(repo.dir / "a.txt", "other\n");
    repo.commit_all("other");
    repo.git({"checkout", "-q", "main"});
    write_file(repo.dir / "a.txt", "mine\n");
    repo.commit_all("mine");
    (void)checkpoint_fixture::git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "merge", "-q", "other"},
                                  repo.dir);
}

// A name of `length` bytes: folders of 200 bytes down to a file, written only into the index.
std::string long_name(std::size_t length) {
    std::string name;
    // The strict comparison leaves at least one byte for the file's own name. For 4094 the loop
    // stops after 20 folders, at 4020 bytes, since 4020 + 201 is past 4094, and 74 bytes of 'f'
    // follow; for 4200 the same 20 folders are followed by 180.
    while (name.size() + 201 < length) {
        name.append(200, 'd');
        name.push_back('/');
    }
    name.append(length - name.size(), 'f');
    return name;
}

// Changes one byte, counted back from the end: 1 is the last byte, so at_from_end must lie between
// 1 and the file's size. XOR with a nonzero value is sure to alter the byte, whatever it held.
void corrupt(const fs::path& file, std::size_t at_from_end) {
    std::string bytes = testing_support::read_file(file);
    bytes[bytes.size() - at_from_end] ^= 0x5a;
    write_file(file, bytes);
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {"committed", [](Repo&) {}, true, true},
        {"a staged edit, the cache of trees no longer whole",
         [](Repo& r) {
             write_file(r.dir / "sub" / "b.txt", "edited\n");
             r.git({"add", "sub/b.txt"});
         },
         true, false},
        {"the cache written again", [](Repo& r) { r.git({"write-tree"}); }, true, true},
        {"skip-worktree", [](Repo& r) { r.git({"update-index", "--skip-worktree", "sub/b.txt"}); }, true, false},
        {"assume-unchanged", [](Repo& r) { r.git({"update-index", "--assume-unchanged", "a.txt"}); }, true, false},
        {"intent to add",
         [](Repo& r) {
             // The file must exist for `add -N`, which records the path without its content.
             write_file(r.dir / "new.txt", "new\n");
             r.git({"add", "-N", "new.txt"});
         },
         true, false},
        {"unmerged", conflict, true, false},
        {"a resolved conflict (resolve-undo records)",
         [](Repo& r) {
             // Adding the file replaces the three stages with one ordinary entry, so nothing is
             // unmerged any more; the records git keeps for undoing the resolution are what sets
             // this file apart.
             conflict(r);
             write_file(r.dir / "a.txt", "both\n");
             r.git({"add", "a.txt"});
         },
         false, false},
        {"version 4", [](Repo& r) { r.git({"update-index", "--index-version", "4"}); }, false, false},
        {"version 3 with no flag", [](Repo& r) { r.git({"update-index", "--index-version", "3"}); }, true, true},
        {"split index", [](Repo& r) { r.git({"update-index", "--split-index"}); }, false, false},
        {"untracked cache",
         [](Repo& r) {
             // The first command turns the cache on and the status run fills it.
             r.git({"update-index", "--untracked-cache"});
             r.git({"status", "--porcelain"});
         },
         true, true},
        {"end-of-entries and offset table",
         [](Repo& r) {
             // Settings given with -c hold for this one git run, so the run that sets them must
             // also be the one that writes the index.
             r.git({"-c", "index.recordEndOfIndexEntries=true", "-c", "index.recordOffsetTable=true", "-c",
                    "index.threads=2", "update-index", "--index-version", "3"});
         },
         true, true},
        {"names of 4094 to 4200 bytes and odd bytes",
         [](Repo& r) {
             // An entry's flags have 12 bits for the name's length, at most 4095; longer names
             // store 4095 and their end must be found by the closing NUL. The lengths stand just
             // below that limit, on it, just past it and well past it.
             const std::string blob = r.blob("long\n");
             for (std::size_t length : {4094u, 4095u, 4096u, 4200u})
                 r.git({"update-index", "--add", "--cacheinfo", "100644," + blob + "," + long_name(length)});
             // The name holds a byte that is not valid UTF-8, a control byte, a tab and a newline,
             // so a reading that treats names as text or lines would go wrong.
             r.git({"update-index", "--add", "--cacheinfo", "100644," + blob + ",odd/\xff\x01 tab\there\nline"});
             // Adding entries left the cache of trees incomplete; this makes it whole again, hence
             // the known tree.
             r.git({"write-tree"});
         },
         true, true},
        {"a gitlink and a link",
         [](Repo& r) {
             // A gitlink names a commit, and HEAD serves as one that exists. No write-tree follows
             // these additions, so the tree stays unknown.
             r.git({"update-index", "--add", "--cacheinfo", "160000," + r.git({"rev-parse", "HEAD"}) + ",module"});
             r.git({"update-index", "--add", "--cacheinfo", "120000," + r.blob("a.txt") + ",to-a"});
         },
         true, false},
        {"empty", [](Repo& r) { r.git({"read-tree", "--empty"}); }, true, true},
        {"missing", [](Repo& r) { fs::remove(r.index()); }, true, false},
        {"a damaged entry", [](Repo& r) { corrupt(r.index(), 200); }, false, false},
        {"a damaged checksum", [](Repo& r) { corrupt(r.index(), 1); }, false, false},
        {"cut short",
         [](Repo& r) {
             // The last 20 bytes are the checksum, so cutting 30 takes it and the 10 bytes before
             // it.
             const std::string bytes = testing_support::read_file(r.index());
             write_file(r.index(), bytes.substr(0, bytes.size() - 30));
         },
         false, false},
        {"a FIFO where the file should be",
         [](Repo& r) {
             // Opening a FIFO for reading normally waits for a writer, and there is none here: a
             // reading that opened it that way would hang the test instead of failing it.
             fs::remove(r.index());
             ASSERT_EQ(::mkfifo(r.index().c_str(), 0600), 0);
         },
         false, false},
        {"a link to the index",
         [](Repo& r) {
             // The link's target is relative to .git, so it resolves to the same sound index; the
             // reading must decline because of the link alone.
             fs::rename(r.index(), r.dir / ".git" / "elsewhere");
             fs::create_symlink("elsewhere", r.index());
         },
         false, false},
        {"a sparse file of a terabyte where the file should be",
         [](Repo& r) {
             fs::remove(r.index());
             // The file begins with the index signature, so a look at the first four bytes would
             // not turn it away. The resize then adds a hole, taking almost no disk, while a
             // reading that sized its buffer by the file would ask for 2^40 bytes.
             write_file(r.index(), "DIRC");
             fs::resize_file(r.index(), std::uintmax_t{1} << 40);
         },
         false, false},
        {"a folder where the file should be",
         [](Repo& r) {
             fs::remove(r.index());
             fs::create_directory(r.index());
         },
         false, false},
    };
    return table;
}

TEST(IndexFacts, WhereThePlainReadingAnswersItIsLibgit2sReading) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Repo repo;
        c.make(repo);
        // Read before libgit2 touches the repository, so both see the file just as make left it.
        const std::optional<Facts> plain = sessions::index_file::read(repo.index());
        EXPECT_EQ(plain.has_value(), c.answers);
        // Skips on what was actually read, not on c.answers: an answer where none was expected
        // fails the line above and is still compared with libgit2.
        if (!plain) continue;
        const std::optional<Libgit2Facts> slow = libgit2_facts(repo);
        // An answer only ever stands where libgit2 reads the file, and says what libgit2 says.
        ASSERT_TRUE(slow.has_value());
        EXPECT_EQ(plain->entries, slow->entries);
        EXPECT_EQ(plain->skip_worktree, slow->skip_worktree);
        EXPECT_EQ(plain->intent_to_add, slow->intent_to_add);
        EXPECT_EQ(plain->unmerged, slow->unmerged);
        // Presence is checked against the table, not libgit2, which can build a tree from the
        // entries even when the cache is not whole: after the staged edit it has one and the plain
        // reading has none.
        EXPECT_EQ(plain->tree.has_value(), c.tree_known);
        if (plain->tree) {
            // The fallback can never equal a hex id, so a tree libgit2 could not write shows as a
            // failure.
            EXPECT_EQ(hex_of(*plain->tree), slow->tree.value_or("(none)"));
        }
    }
}

// The index the app's own snapshot writes (libgit2's writer) reads plainly, its cache whole.
TEST(IndexFacts, TheSnapshotsIndexReadsPlainly) {
    checkpoint_fixture::Workspace ws;
    write_file(ws.folder() / "a.txt", "a\n");
    write_file(ws.folder() / "deep" / "er" / "b.txt", "b\n");
    checkpoint::CancelFlag never{false};
    auto snapped = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                       checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                       [](std::uint64_t, std::optional<std::uint64_t>) {});
    ASSERT_TRUE(snapped.ok()) << snapped.error();
    const auto plain = sessions::index_file::read(ws.gitdir() / "index");
    ASSERT_TRUE(plain.has_value());
    // Only files are entries; the folders deep and er add none.
    EXPECT_EQ(plain->entries, 2u);
    ASSERT_TRUE(plain->tree.has_value());
    // The cached root tree must be the one the snapshot committed on main, not merely present.
    EXPECT_EQ(hex_of(*plain->tree), ws.git_dir({"rev-parse", "main^{tree}"}));
}

}  // namespace index_file_test
}  // namespace
