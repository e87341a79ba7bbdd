// The index parsed ahead on the helper thread against a fresh handle's own loading of the index:
// for a table of things done to the index file (and the repository's settings) after a
// checkpoint, the handle given the index parsed ahead holds, after its first refresh, exactly what
// a handle loading its index itself holds (every entry's every field, the capabilities, the
// checksum, the tree written from it) or fails alike; and a run of turns, checkpointed with the
// index parsed ahead and without, gives the same commits, file lists and an index git reads clean.
#include <git2/sys/odb_backend.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "platform/file_system_kind.h"
#include "support/few_descriptors.h"
#include "support/hook_override.h"
#include "support/files.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace index_ahead_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;
using checkpoint_fixture::put_back_index;
using checkpoint_fixture::SavedIndex;
using checkpoint_fixture::save_index;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

void fill(const fs::path& root, bool plain = true) {
    for (int folder = 0; folder < 4; ++folder)
        for (int file = 0; file < 15; ++file)
            write_file(root / ("d" + std::to_string(folder)) / ("f" + std::to_string(file) + ".txt"),
                       "folder " + std::to_string(folder) + " file " + std::to_string(file) + "\n");
    write_file(root / "Mixed.txt", "mixed case\n");
    write_file(root / "run.sh", "#!/bin/sh\n");
    if (!plain) return;
    write_file(root / std::string("odd \xFF\xFE name") / "inside.txt", "odd\n");
    fs::permissions(root / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("d0/f0.txt", root / "link");
}

// What a handle holds of its index after its first refresh, as the snapshot opens it.
struct Loaded {
    std::string failure;
    std::vector<std::string> entries;
    int caps = 0;
    std::string checksum;
    std::string tree;
    bool operator==(const Loaded&) const = default;
};

std::string entry_text(const git_index_entry& e) {
    std::ostringstream out;
    out << e.path << " mode=" << e.mode << " id=" << libgit::hex(e.id) << " size=" << e.file_size
        << " ctime=" << e.ctime.seconds << "." << e.ctime.nanoseconds << " mtime=" << e.mtime.seconds << "."
        << e.mtime.nanoseconds << " dev=" << e.dev << " ino=" << e.ino << " uid=" << e.uid << " gid=" << e.gid
        << " flags=" << e.flags << " ext=" << e.flags_extended;
    return out.str();
}

Loaded loaded_by(git_repository* repo) {
    Loaded out;
    git_index* raw = nullptr;
    int rc = git_repository_index(&raw, repo);
    const libgit::Index index(raw);
    if (rc == 0) rc = git_index_read(index.get(), 0);
    if (rc < 0) {
        out.failure = libgit::error_text(rc);
        return out;
    }
    for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i)
        out.entries.push_back(entry_text(*git_index_get_byindex(index.get(), i)));
    out.caps = git_index_caps(index.get());
    if (const git_oid* sum = git_index_checksum(index.get())) out.checksum = libgit::hex(*sum);
    git_oid tree{};
    rc = git_index_write_tree(&tree, index.get());
    out.tree = rc < 0 ? libgit::error_text(rc) : libgit::hex(tree);
    return out;
}

// The index file put in place anew (another inode, a later time) with `bytes`.
void replace_file(const fs::path& file, const std::string& bytes) {
    const fs::path next = file.string() + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << bytes;
    fs::rename(next, file);
}

// The file's time of change set `seconds` back, its bytes as they are.
void set_back(const fs::path& file, int seconds) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec -= seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The file's time of change moved by `nanoseconds` (back when negative), its bytes as they are.
void shift_time(const fs::path& file, long long nanoseconds) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    long long total = static_cast<long long>(times[1].tv_sec) * 1000000000LL + times[1].tv_nsec + nanoseconds;
    times[1].tv_sec = static_cast<time_t>(total / 1000000000LL);
    times[1].tv_nsec = static_cast<long>(total % 1000000000LL);
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct Case {
    std::string name;
    bool session = false;  // a session worktree's own index, else the folder's on the bare repository
    std::function<void(const Workspace& ws, const fs::path& worktree, const fs::path& index)> between;
    bool adopted = false;
};

TEST(IndexParsedAhead, AHandleHoldsWhatItsOwnLoadingReads) {
    const auto nothing = [](const Workspace&, const fs::path&, const fs::path&) {};
    const std::vector<Case> cases = {
        {"nothing between", false, nothing, true},
        {"nothing between, a session's index", true, nothing, true},
        {"git staged a file", false,
         [](const Workspace& ws, const fs::path& worktree, const fs::path&) {
             write_file(worktree / "new.txt", "new\n");
             must_git({"--git-dir", ws.gitdir().string(), "--work-tree", worktree.string(), "add", "new.txt"});
         },
         false},
        {"git staged a file in the session", true,
         [](const Workspace&, const fs::path& worktree, const fs::path&) {
             write_file(worktree / "new.txt", "new\n");
             must_git({"-C", worktree.string(), "add", "new.txt"});
         },
         false},
        // The same bytes with another time: libgit2 judges a file changed at or after the index
        // file's time as possibly changed, and an index parsed ahead judges by the time of the
        // parse (its refresh reads the file again only for another checksum). A later time only
        // has it read more files; an earlier one would hide an edit, so the handle reads its own.
        {"the same bytes in a new file", false,
         [](const Workspace&, const fs::path&, const fs::path& index) { replace_file(index, read_file(index)); }, true},
        {"the same bytes, their time set back", false,
         [](const Workspace&, const fs::path&, const fs::path& index) { set_back(index, 5); }, false},
        // Within the second, where only a file system of fine times tells (libgit2 compares them).
        {"the same bytes, their time set back a nanosecond", false,
         [](const Workspace&, const fs::path&, const fs::path& index) { shift_time(index, -1); }, false},
        {"the same bytes, their time set later in place", false,
         [](const Workspace&, const fs::path&, const fs::path& index) { shift_time(index, 3000000000LL); }, true},
        {"a byte changed in place, size and time kept", false,
         [](const Workspace&, const fs::path&, const fs::path& index) {
             struct stat st {};
             ASSERT_EQ(::stat(index.c_str(), &st), 0);
             std::string bytes = read_file(index);
             bytes[40] = static_cast<char>(bytes[40] ^ 0x01);
             std::fstream(index, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), 64);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
         },
         false},
        {"the checksum changed in place", false,
         [](const Workspace&, const fs::path&, const fs::path& index) {
             std::string bytes = read_file(index);
             bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
             std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
         },
         false},
        {"cut short", false,
         [](const Workspace&, const fs::path&, const fs::path& index) {
             const std::string bytes = read_file(index);
             replace_file(index, bytes.substr(0, bytes.size() / 2));
         },
         false},
        {"emptied", false, [](const Workspace&, const fs::path&, const fs::path& index) { replace_file(index, ""); },
         false},
        {"removed", false, [](const Workspace&, const fs::path&, const fs::path& index) { fs::remove(index); }, false},
        {"a link to its copy in its place", false,
         [](const Workspace&, const fs::path&, const fs::path& index) {
             const fs::path copy = index.string() + ".copy";
             fs::copy_file(index, copy);
             fs::remove(index);
             fs::create_symlink(copy, index);
         },
         false},
        {"a large sparse file in its place", false,
         [](const Workspace&, const fs::path&, const fs::path& index) {
             fs::remove(index);
             checkpoint_fixture::sparse_file(index, MOST_KEPT_BYTES + 1);
         },
         false},
        {"case folding turned on", false,
         [](const Workspace& ws, const fs::path&, const fs::path&) {
             ws.git_dir({"config", "core.ignorecase", "true"});
         },
         true},
        {"file modes distrusted", false,
         [](const Workspace& ws, const fs::path&, const fs::path&) {
             ws.git_dir({"config", "core.filemode", "false"});
         },
         true},
        {"links not kept", false,
         [](const Workspace& ws, const fs::path&, const fs::path&) {
             ws.git_dir({"config", "core.symlinks", "false"});
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keep_indexes_parsed_ahead(true);
        Workspace ws;
        fill(ws.folder());
        const fs::path worktree = c.session ? ws.add_session() : ws.folder();
        write_file(worktree / "d1" / "f1.txt", "a turn's edit\n");
        auto taken = create_checkpoint(worktree.string(), ws.gitdir(), {}, "Changes");
        ASSERT_TRUE(taken.ok()) << taken.error();
        ASSERT_TRUE(taken->checkpoint.has_value());
        settle_index_helper();
        const auto open = [&] { return c.session ? open_worktree(worktree) : open_folder(ws.gitdir(), worktree); };
        git_buf path = GIT_BUF_INIT;
        {
            auto repo = open();
            ASSERT_EQ(git_repository_item_path(&path, repo.get(), GIT_REPOSITORY_ITEM_INDEX), 0);
        }
        const fs::path index(std::string(path.ptr, path.size));
        git_buf_dispose(&path);
        c.between(ws, worktree, index);

        auto fast = open();
        EXPECT_EQ(adopt_index_parsed_ahead(fast.get()), c.adopted);
        const Loaded ahead = loaded_by(fast.get());
        auto slow = open();
        const Loaded own = loaded_by(slow.get());
        EXPECT_EQ(ahead, own);
        if (c.adopted) {
            EXPECT_TRUE(own.failure.empty()) << own.failure;
        }
        // Handed out once: the next handle loads its own.
        auto again = open();
        EXPECT_FALSE(adopt_index_parsed_ahead(again.get()));
        // The teardown's `git fsck` reads the index: a damaged one goes (a missing one is empty).
        if (!own.failure.empty()) fs::remove(index);
    }
}

// A file edited to the same size with its time put back (as a tool that keeps times does) reads
// as its entry records it; git still reads it when it changed at or after the index file's time.
// Here the index file's time is set back past it after the helper parsed the file: the snapshot
// must judge by the time the file has, and take the edit, as git does.
TEST(IndexParsedAhead, AnEditHiddenByItsTimeIsTakenWhenTheIndexFileWasDatedBackAfterItsParse) {
    keep_indexes_parsed_ahead(true);
    Workspace ws;
    fill(ws.folder());
    // Only the time of content tells, as with exFAT's files, which keep no time of status change.
    ws.git_dir({"config", "core.trustctime", "false"});
    {
        auto repo = open_folder(ws.gitdir(), ws.folder());
        ASSERT_FALSE(tree_of(snapshot_tree(repo.get())).empty());
    }
    settle_index_helper();
    const fs::path file = ws.folder() / "d0" / "f1.txt";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    write_file(file, "folder 0 FILE 1\n");
    const struct timespec kept_times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), kept_times, 0), 0);
    const fs::path index = ws.gitdir() / "index";
    struct stat index_st {};
    ASSERT_EQ(::stat(index.c_str(), &index_st), 0);
    set_back(index, static_cast<int>(index_st.st_mtim.tv_sec - before.st_mtim.tv_sec) + 1);

    auto repo = open_folder(ws.gitdir(), ws.folder());
    const std::string tree = tree_of(snapshot_tree(repo.get()));
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(ws.git_dir({"rev-parse", tree + ":d0/f1.txt"}),
              must_git({"hash-object", file.string()}));
}

// One snapshot from the same index file and folder on both roads: the same tree and the same
// index written, for an edit of the same size right after the checkpoint (racily clean by the
// index's time) among others, on a plain and on a case-insensitive folder (exFAT's times move in
// steps of seconds, so there the same-size edit keeps its time too).
TEST(IndexParsedAhead, OneSnapshotFromTheSameFileAnswersAlike) {
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(odd) << why;
    struct Edit {
        std::string name;
        std::function<void(const fs::path&)> edit;
    };
    const std::vector<Edit> edits = {
        {"the same size at once", [](const fs::path& f) { write_file(f / "d0" / "f1.txt", "EDITED\n"); }},
        {"another size", [](const fs::path& f) { write_file(f / "d0" / "f1.txt", "edited again\n"); }},
        {"nothing", [](const fs::path&) {}},
    };
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain folder" : "case-insensitive folder");
        keep_indexes_parsed_ahead(true);
        Workspace ws(plain ? parent.path() / "plain" : odd->root() / "folder");
        fill(ws.folder(), plain);
        for (const Edit& e : edits) {
            SCOPED_TRACE(e.name);
            write_file(ws.folder() / "d0" / "f1.txt", "edited\n");
            auto taken = create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "Changes");
            ASSERT_TRUE(taken.ok()) << taken.error();
            settle_index_helper();
            e.edit(ws.folder());
            // A snapshot gives an unchanged file its status only once the file is older than the
            // folder's time step: both roads come after that, however slow the machine, so they
            // judge each file alike.
            std::this_thread::sleep_for(platform::file_system_kind(ws.folder()).time_step + std::chrono::milliseconds(50));
            const fs::path index = ws.gitdir() / "index";
            const SavedIndex saved = save_index(index);
            std::string fast_tree, fast_index;
            {
                // The snapshot's own reading of the index takes the one parsed ahead.
                const std::size_t adopted_before = indexes_adopted();
                auto repo = open_folder(ws.gitdir(), ws.folder());
                fast_tree = tree_of(snapshot_tree(repo.get()));
                EXPECT_EQ(indexes_adopted(), adopted_before + 1);
                fast_index = read_file(index);
            }
            put_back_index(index, saved);
            auto repo = open_folder(ws.gitdir(), ws.folder());
            EXPECT_EQ(tree_of(snapshot_tree(repo.get())), fast_tree);
            EXPECT_EQ(read_file(index), fast_index);
        }
    }
}

// Things in the index's place that libgit2 would wait on or that cannot be read: the handle is
// given nothing, at once, and loads its index itself.
TEST(IndexParsedAhead, NothingReadableInItsPlaceGivesNothing) {
    keep_indexes_parsed_ahead(true);
    Workspace ws;
    fill(ws.folder());
    const fs::path index = ws.gitdir() / "index";
    const auto checkpoint_now = [&](const std::string& edit) {
        write_file(ws.folder() / "d0" / "f0.txt", edit);
        auto taken = create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "Changes");
        ASSERT_TRUE(taken.ok()) << taken.error();
        settle_index_helper();
    };
    {
        SCOPED_TRACE("a FIFO");
        checkpoint_now("one\n");
        const std::string bytes = read_file(index);
        fs::remove(index);
        ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0);
        auto repo = open_folder(ws.gitdir(), ws.folder());
        EXPECT_FALSE(adopt_index_parsed_ahead(repo.get()));
        fs::remove(index);
        std::ofstream(index, std::ios::binary) << bytes;
    }
    {
        SCOPED_TRACE("no descriptor left");
        checkpoint_now("two\n");
        auto fast = open_folder(ws.gitdir(), ws.folder());
        auto slow = open_folder(ws.gitdir(), ws.folder());
        bool adopted = true;
        Loaded ahead, own;
        {
            testing_support::FewDescriptors few(0);
            ASSERT_TRUE(few.ok());
            adopted = adopt_index_parsed_ahead(fast.get());
            ahead = loaded_by(fast.get());
            own = loaded_by(slow.get());
        }
        EXPECT_FALSE(adopted);
        EXPECT_FALSE(own.failure.empty());
        EXPECT_EQ(ahead, own);
    }
}

// An index taken from the helper still lets the comparison narrow to what may differ, since the
// file's identity while it was parsed is the one libgit2 keeps; an index file touched since (the
// same bytes, a later time) is read again by libgit2, and the comparison then is libgit2's whole.
TEST(IndexParsedAhead, TheComparisonNarrowsOnAnIndexTakenFromTheHelperUntilItsFileIsTouched) {
    for (const bool touched : {false, true}) {
        SCOPED_TRACE(touched ? "index file touched" : "index file as parsed");
        keep_indexes_parsed_ahead(true);
        Workspace ws;
        // Enough files for the comparison to look at every status itself.
        for (int folder = 0; folder < 10; ++folder)
            for (int file = 0; file < 120; ++file)
                write_file(ws.folder() / ("d" + std::to_string(folder)) / ("f" + std::to_string(file) + ".txt"),
                           "file " + std::to_string(folder) + "/" + std::to_string(file) + "\n");
        ASSERT_TRUE(create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "First").ok());
        write_file(ws.folder() / "d3" / "f7.txt", "the first turn\n");
        ASSERT_TRUE(create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "Turn one").ok());
        settle_index_helper();
        if (touched) {
            const struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (ws.gitdir() / "index").c_str(), later, 0), 0);
        }
        write_file(ws.folder() / "d5" / "f9.txt", "the second turn, longer\n");
        std::optional<std::vector<std::string>> given;
        testing_support::HookOverride<void(const std::vector<std::string>&)> seen(
            on_narrowed_compare, [&](const std::vector<std::string>& paths) { given = paths; });
        const std::size_t adopted_before = indexes_adopted();
        auto taken = create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "Turn two");
        ASSERT_TRUE(taken.ok()) << taken.error();
        ASSERT_TRUE(taken->checkpoint.has_value());
        EXPECT_EQ(indexes_adopted(), adopted_before + 1);
        if (touched) {
            EXPECT_FALSE(given);
        } else {
            ASSERT_TRUE(given);
            EXPECT_EQ(*given, std::vector<std::string>{"d5/f9.txt"});
        }
        EXPECT_EQ(taken->checkpoint->files, std::vector<std::string>{"d5/f9.txt"});
        settle_index_helper();
        // A reconcile's handle takes the index the checkpoint left, parsed ahead, as well.
        write_file(ws.folder() / "d8" / "f1.txt", "the user's edit\n");
        given.reset();
        static const CancelFlag never{false};
        auto repo = open_folder(ws.gitdir(), ws.folder());
        auto reconciled = snapshot_tree_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET,
                                             SnapshotScope{SnapshotScope::Kind::reconcile, {}}, never, Progress{});
        ASSERT_TRUE(reconciled.ok()) << reconciled.error();
        EXPECT_EQ(indexes_adopted(), adopted_before + 2);
        ASSERT_TRUE(given);
        EXPECT_EQ(*given, std::vector<std::string>{"d8/f1.txt"});
        settle_index_helper();
        // And the next reconcile the index the reconcile left.
        write_file(ws.folder() / "d9" / "f2.txt", "the user's next edit\n");
        given.reset();
        auto again = open_folder(ws.gitdir(), ws.folder());
        ASSERT_TRUE(snapshot_tree_with(again.get(), DEFAULT_SNAPSHOT_BUDGET,
                                       SnapshotScope{SnapshotScope::Kind::reconcile, {}}, never, Progress{})
                        .ok());
        EXPECT_EQ(indexes_adopted(), adopted_before + 3);
        ASSERT_TRUE(given);
        EXPECT_EQ(*given, std::vector<std::string>{"d9/f2.txt"});
        settle_index_helper();
    }
}

struct Turn {
    std::string name;
    std::function<void(const fs::path& folder)> edit;
    bool on_exfat = true;  // exFAT keeps no links, FIFOs, modes or names that are not UTF-8, nor fine times
};

// What one checkpoint answered, and the commit it made.
std::string answer_of(const Workspace& ws, const fs::path& folder) {
    auto taken = create_checkpoint(folder.string(), ws.gitdir(), {}, "Changes");
    if (!taken.ok()) return "failed: " + taken.error();
    std::ostringstream out;
    out << "over_budget=" << taken->over_budget;
    if (taken->checkpoint) {
        const Checkpoint& cp = *taken->checkpoint;
        out << " files=";
        for (const std::string& file : cp.files) out << file << ",";
        if (cp.changes)
            out << " created=" << cp.changes->created << " modified=" << cp.changes->modified
                << " deleted=" << cp.changes->deleted;
        out << " tree=" << ws.git_dir({"rev-parse", "HEAD^{tree}"});
    }
    const std::vector<std::string> at = {"--git-dir", ws.gitdir().string(), "--work-tree", folder.string()};
    std::vector<std::string> status = at;
    status.insert(status.end(), {"status", "--porcelain", "--ignored=no"});
    out << " status=[" << must_git(status) << "]";
    return out.str();
}

const std::vector<Turn> TURNS = {
    {"an edit", [](const fs::path& f) { write_file(f / "d0" / "f1.txt", "edited\n"); }},
    // On exFAT a file's time moves in steps of seconds, so whether git's rule for racily clean
    // entries reads this edit again depends on where in a step each folder's last checkpoint
    // fell, on either road: two folders checkpointed a moment apart may answer differently.
    {"the same size again at once (racy)", [](const fs::path& f) { write_file(f / "d0" / "f1.txt", "EDITED\n"); },
     false},
    {"nothing", [](const fs::path&) {}},
    {"a new file and a removed one",
     [](const fs::path& f) {
         write_file(f / "d2" / "new.txt", "new\n");
         fs::remove(f / "d3" / "f3.txt");
     }},
    {"a case-only rename", [](const fs::path& f) { fs::rename(f / "Mixed.txt", f / "mixed.txt"); }},
    {"a file swapped for a link",
     [](const fs::path& f) {
         fs::remove(f / "d1" / "f2.txt");
         fs::create_symlink("../d0/f0.txt", f / "d1" / "f2.txt");
     },
     false},
    {"a file swapped for a folder",
     [](const fs::path& f) {
         fs::remove(f / "d1" / "f3.txt");
         write_file(f / "d1" / "f3.txt" / "inside.txt", "inside\n");
     }},
    {"a file swapped for a FIFO",
     [](const fs::path& f) {
         fs::remove(f / "d1" / "f4.txt");
         ASSERT_EQ(::mkfifo((f / "d1" / "f4.txt").c_str(), 0644), 0);
     },
     false},
    {"a mode change",
     [](const fs::path& f) { fs::permissions(f / "d2" / "f0.txt", fs::perms::owner_exec, fs::perm_options::add); },
     false},
    {"an ignored file and the rule",
     [](const fs::path& f) {
         write_file(f / ".gitignore", "*.log\n");
         write_file(f / "d0" / "noise.log", "noise\n");
     }},
    {"a nested repository",
     [](const fs::path& f) {
         write_file(f / "nested" / "inner.txt", "inner\n");
         must_git({"init", "-q", (f / "nested").string()});
     }},
    {"an odd name edited",
     [](const fs::path& f) { write_file(f / std::string("odd \xFF\xFE name") / "inside.txt", "odder\n"); }, false},
};

// The same turns checkpointed in two like folders, one with the index parsed ahead and one without.
void turns_alike(const fs::path& with_folder, const fs::path& without_folder, bool plain) {
    Workspace with(with_folder), without(without_folder);
    fill(with.folder(), plain);
    fill(without.folder(), plain);
    const auto turn_on = [](const Workspace& ws, bool ahead) {
        keep_indexes_parsed_ahead(ahead);
        const std::string out = answer_of(ws, ws.folder());
        settle_index_helper();
        return out;
    };
    EXPECT_EQ(turn_on(with, true), turn_on(without, false));
    const std::size_t adopted_before = indexes_adopted();
    std::size_t taken = 0;
    for (const Turn& turn : TURNS) {
        if (!plain && !turn.on_exfat) continue;
        SCOPED_TRACE(turn.name);
        turn.edit(with.folder());
        turn.edit(without.folder());
        EXPECT_EQ(turn_on(with, true), turn_on(without, false));
        ++taken;
    }
    keep_indexes_parsed_ahead(true);
    // Every turn took the index parsed ahead after the one before.
    EXPECT_EQ(indexes_adopted() - adopted_before, taken);
    with.expect_fsck_clean();
    without.expect_fsck_clean();
}

TEST(IndexParsedAhead, TurnsCheckpointAsWithoutIt) {
    testing_support::TempDir parent;
    turns_alike(parent.path() / "with", parent.path() / "without", true);
}

TEST(IndexParsedAhead, TurnsCheckpointAsWithoutItInACaseInsensitiveFolder) {
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(odd) << why;
    turns_alike(odd->root() / "with", odd->root() / "without", false);
}


// What a fresh `git add -A && git write-tree` answers for the folder, on a copy of its repository;
// without `modes`, git keeps the modes the index holds (a folder whose files all read as 0777).
std::string tree_git_writes(const Workspace& ws, const fs::path& copy, bool modes = true) {
    fs::remove_all(copy);
    fs::copy(ws.gitdir(), copy, fs::copy_options::recursive);
    std::vector<std::string> at = {"--git-dir", copy.string(), "--work-tree", ws.folder().string()};
    if (!modes) at.insert(at.end(), {"-c", "core.filemode=false"});
    std::vector<std::string> add = at, write = at;
    add.insert(add.end(), {"add", "-A"});
    write.insert(write.end(), {"write-tree"});
    must_git(add);
    std::string out = must_git(write);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Reconciles after the index file was swapped under the helper's parse: each answers the tree
// git itself would write, whether the handle took the parse or read the file again.
TEST(IndexParsedAhead, AReconcileAfterTheIndexFileMovedAnswersWhatGitWrites) {
    const std::vector<std::pair<std::string, std::function<void(const fs::path& folder, const fs::path& index)>>>
        cases = {
            {"the same bytes on another inode",
             [](const fs::path&, const fs::path& index) { replace_file(index, read_file(index)); }},
            {"the same bytes, then a same-size edit at once",
             [](const fs::path& folder, const fs::path& index) {
                 replace_file(index, read_file(index));
                 write_file(folder / "d0" / "f1.txt", "FOLDER 0 FILE 1\n");
             }},
            {"a same-size edit at once",
             [](const fs::path& folder, const fs::path&) { write_file(folder / "d0" / "f1.txt", "FOLDER 0 FILE 1\n"); }},
            {"the index removed", [](const fs::path&, const fs::path& index) { fs::remove(index); }},
        };
    static const CancelFlag never{false};
    for (const auto& [name, between] : cases) {
        SCOPED_TRACE(name);
        keep_indexes_parsed_ahead(true);
        Workspace ws;
        fill(ws.folder());
        ASSERT_TRUE(create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "First").ok());
        {
            auto repo = open_folder(ws.gitdir(), ws.folder());
            ASSERT_TRUE(snapshot_tree_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET,
                                           SnapshotScope{SnapshotScope::Kind::reconcile, {}}, never, Progress{})
                            .ok());
        }
        settle_index_helper();
        between(ws.folder(), ws.gitdir() / "index");
        auto repo = open_folder(ws.gitdir(), ws.folder());
        auto answered = snapshot_tree_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET,
                                           SnapshotScope{SnapshotScope::Kind::reconcile, {}}, never, Progress{});
        ASSERT_TRUE(answered.ok()) << answered.error();
        EXPECT_EQ(libgit::hex(answered->tree), tree_git_writes(ws, fs::path(ws.gitdir().string() + ".copy")));
        settle_index_helper();
    }
}

// Many folders reconciled on threads at once, each after an edit: every answer is the tree git
// writes for its folder, whichever parse each handle took.
TEST(IndexParsedAhead, FoldersReconciledOnThreadsAtOnceAnswerWhatGitWrites) {
    keep_indexes_parsed_ahead(true);
    constexpr int FOLDERS = 8, ROUNDS = 20;
    std::vector<std::unique_ptr<Workspace>> spaces;
    for (int i = 0; i < FOLDERS; ++i) {
        spaces.push_back(std::make_unique<Workspace>());
        fill(spaces.back()->folder());
        ASSERT_TRUE(create_checkpoint(spaces.back()->folder().string(), spaces.back()->gitdir(), {}, "First").ok());
    }
    std::vector<std::string> failures(FOLDERS);
    std::vector<std::string> last(FOLDERS);
    std::vector<std::thread> threads;
    for (int i = 0; i < FOLDERS; ++i)
        threads.emplace_back([&, i] {
            static const CancelFlag never{false};
            const Workspace& ws = *spaces[i];
            for (int round = 0; round < ROUNDS; ++round) {
                write_file(ws.folder() / "d1" / "f1.txt", "round " + std::to_string(round % 10) + "\n");
                auto repo = open_folder(ws.gitdir(), ws.folder());
                auto answered = snapshot_tree_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET,
                                                   SnapshotScope{SnapshotScope::Kind::reconcile, {}}, never,
                                                   Progress{});
                if (!answered.ok()) {
                    failures[i] = answered.error();
                    return;
                }
                last[i] = libgit::hex(answered->tree);
            }
        });
    for (std::thread& t : threads) t.join();
    settle_index_helper();
    for (int i = 0; i < FOLDERS; ++i) {
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(last[i], tree_git_writes(*spaces[i], fs::path(spaces[i]->gitdir().string() + ".copy")));
    }
}

TEST(IndexParsedAhead, AReconcileAfterAPathsSnapshotAnswersWhatGitWrites) {
    keep_indexes_parsed_ahead(true);
    static const CancelFlag never{false};
    Workspace ws;
    fill(ws.folder());
    ASSERT_TRUE(create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "First").ok());
    write_file(ws.folder() / "d0" / "f1.txt", "FOLDER 0 FILE 1\n");
    write_file(ws.folder() / "d2" / "f2.txt", "FOLDER 2 FILE 2\n");
    {
        auto repo = open_folder(ws.gitdir(), ws.folder());
        ASSERT_TRUE(snapshot_tree_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET,
                                       SnapshotScope{SnapshotScope::Kind::paths, {"d0/f1.txt"}}, never, Progress{})
                        .ok());
    }
    settle_index_helper();
    auto repo = open_folder(ws.gitdir(), ws.folder());
    auto answered = snapshot_tree_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET,
                                       SnapshotScope{SnapshotScope::Kind::reconcile, {}}, never, Progress{});
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(libgit::hex(answered->tree), tree_git_writes(ws, fs::path(ws.gitdir().string() + ".copy")));
}

// A run as the app makes one: turns checkpointed, reconciles, a paths snapshot, a Save's refresh
// of the index and turns after it. Each answer is the tree git writes; each snapshot takes the
// index parsed after the one before it, and only the first after the refresh (which parses none
// ahead) reads its own: refusing a file whose time went back costs no adoption where the time
// stayed, on a plain and on a case-insensitive folder with coarse times.
void run_takes_every_parse(const fs::path& folder, bool plain) {
    keep_indexes_parsed_ahead(true);
    Workspace ws(folder);
    fill(ws.folder(), plain);
    static const CancelFlag never{false};
    const fs::path copy(ws.gitdir().string() + ".copy");
    ASSERT_TRUE(create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "First").ok());
    settle_index_helper();
    const auto turn = [&](const std::string& content) {
        write_file(ws.folder() / "d1" / "f1.txt", content);
        auto taken = create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "Changes");
        ASSERT_TRUE(taken.ok()) << taken.error();
        settle_index_helper();
        const std::string git_tree = tree_git_writes(ws, copy, plain);
        EXPECT_EQ(ws.git_dir({"rev-parse", "HEAD^{tree}"}), git_tree)
            << must_git({"--git-dir", copy.string(), "diff-tree", "-r", ws.git_dir({"rev-parse", "HEAD^{tree}"}), git_tree});
    };
    const auto snapshot = [&](SnapshotScope scope) {
        auto repo = open_folder(ws.gitdir(), ws.folder());
        auto answered = snapshot_tree_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, scope, never, Progress{});
        ASSERT_TRUE(answered.ok()) << answered.error();
        settle_index_helper();
        EXPECT_EQ(libgit::hex(answered->tree), tree_git_writes(ws, copy, plain));
    };
    const std::size_t start = indexes_adopted();
    turn("turn one\n");
    turn("turn two, longer\n");
    snapshot(SnapshotScope{SnapshotScope::Kind::reconcile, {}});
    write_file(ws.folder() / "d2" / "f2.txt", "by the agent\n");
    snapshot(SnapshotScope{SnapshotScope::Kind::paths, {"d2/f2.txt"}});
    snapshot(SnapshotScope{SnapshotScope::Kind::reconcile, {}});
    EXPECT_EQ(indexes_adopted() - start, 5u);
    // The Save writes the folder's files and refreshes its index to the commit it published.
    write_file(ws.folder() / "d3" / "f3.txt", "saved\n");
    const std::string filemode = plain ? "core.filemode=true" : "core.filemode=false";
    ws.git_dir({"--work-tree=" + ws.folder().string(), "-c", filemode, "add", "-A"});
    std::string tree = ws.git_dir({"--work-tree=" + ws.folder().string(), "write-tree"});
    while (!tree.empty() && tree.back() == '\n') tree.pop_back();
    std::string saved = ws.git_dir({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit-tree",
                                    tree, "-p", "HEAD", "-m", "saved"});
    while (!saved.empty() && saved.back() == '\n') saved.pop_back();
    ASSERT_TRUE(refresh_index_to(ws.gitdir(), ws.folder(), saved, {"d3/f3.txt"}).ok());
    const std::size_t after_save = indexes_adopted();
    turn("turn three\n");
    turn("turn four, longer\n");
    snapshot(SnapshotScope{SnapshotScope::Kind::reconcile, {}});
    EXPECT_EQ(indexes_adopted() - after_save, 2u);
}

TEST(IndexParsedAhead, ARunOfTurnsReconcilesAndASaveTakesEveryParseThatHolds) {
    testing_support::TempDir parent;
    {
        SCOPED_TRACE("a plain folder");
        run_takes_every_parse(parent.path() / "plain", true);
    }
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(odd) << why;
    SCOPED_TRACE("a case-insensitive folder");
    run_takes_every_parse(odd->root() / "folder", false);
}

}  // namespace index_ahead_test
}  // namespace

namespace {

// An object store part whose teardown waits until the test lets it go: a handle's free held
// inside, as libgit2 holds its lock of every open pack while it closes a handle's packs.
struct HeldTeardown {
    git_odb_backend parent;
    std::atomic<bool>* entered;
    std::atomic<bool>* let_go;
    std::atomic<bool>* done;
};

void held_teardown(git_odb_backend* backend) {
    auto* self = reinterpret_cast<HeldTeardown*>(backend);
    self->entered->store(true);
    while (!self->let_go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    self->done->store(true);
    delete self;
}

}  // namespace

// A fork made while the helper thread frees a handle waits for that free to end: the child never
// starts with the parent's half-done teardown (and libgit2's locks held in it).
TEST(IndexParsedAhead, AForkMadeWhileAHandleIsFreedWaitsForTheFreeToEnd) {
    checkpoint_fixture::Workspace ws;
    checkpoint::settle_index_helper();
    auto repo = open_folder(ws.gitdir(), ws.folder());
    ASSERT_TRUE(repo);
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, repo.get()), 0);
    static std::atomic<bool> entered{false}, let_go{false}, done{false};
    entered = let_go = done = false;
    auto* part = new HeldTeardown{};
    part->parent.version = GIT_ODB_BACKEND_VERSION;
    part->parent.free = held_teardown;
    part->entered = &entered;
    part->let_go = &let_go;
    part->done = &done;
    const int added = git_odb_add_backend(odb, &part->parent, 0);
    git_odb_free(odb);  // the handle's reference alone is left
    ASSERT_EQ(added, 0);

    checkpoint::free_repository_later(std::move(repo));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!entered.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered.load()) << "the helper never began the free";
    std::thread letting_go([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        let_go.store(true);
    });
    const pid_t child = ::fork();
    if (child == 0) ::_exit(done.load() ? 0 : 1);
    letting_go.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child began before the free ended";
    checkpoint::settle_index_helper();
}
