// The private repository's upkeep: a store past its thresholds is repacked at a quiet moment, the
// temporaries a dead writer left are removed while a live writer's stay, a repack killed half-way
// loses nothing, and no upkeep runs while an operation or another program holds the repository.
#include <gtest/gtest.h>
#include <git2.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "checkpoint/blob_store.h"
#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/history.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot.h"
#include "libgit/libgit.h"
#include "platform/processes.h"
#include "platform/working_processes.h"
#include "process/process.h"
#include "runtime/git.h"
#include "support/command_call.h"
#include "support/git_in_hook.h"
#include "support/poll.h"
#include "tolvane_git/lock_owners.h"
#include "tolvane_git/locks.h"
#include "tolvane_git/stale_locks.h"
#include "tolvane_git/upkeep.h"

namespace {

namespace fs = std::filesystem;
namespace tg = tolvane_git;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A moment long after any operation a test ran: the quiet time has passed.
Clock::time_point well_after() { return Clock::now() + 1h; }

// The tests drive the quiet-moment entry themselves: the check an operation's end sets on a timer
// is put off past the test's end.
class Upkeep : public ::testing::Test {
protected:
    testing_support::ScopedEnv quiet_{"TOLVANE_UPKEEP_QUIET_MS", "999999999"};
};

std::size_t packs_of(const fs::path& gitdir) { return tg::count_store(gitdir).packs; }

// `turns` checkpoints of the session, each of 100 new files: one pack each, as a turn writes it.
std::vector<std::string> turns_of_new_packs(const fs::path& worktree, const fs::path& gitdir, int turns) {
    std::vector<std::string> ids;
    for (int turn = 0; turn < turns; ++turn) {
        fs::create_directories(worktree / ("t" + std::to_string(turn)));
        for (int i = 0; i < 100; ++i)
            std::ofstream(worktree / ("t" + std::to_string(turn)) / ("f" + std::to_string(i))) << turn << " " << i << "\n";
        auto made = checkpoint::create_checkpoint(worktree.string(), gitdir, {}, "Turn " + std::to_string(turn));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
        if (made.ok() && made->checkpoint) ids.push_back(made->checkpoint->id);
    }
    return ids;
}

// Every checkpoint listed, and every object of every commit readable.
void expect_every_checkpoint_readable(const checkpoint_fixture::Workspace& ws, const fs::path& worktree,
                                      std::size_t turns) {
    auto rows = checkpoint::list_checkpoints(ws.gitdir(), worktree.string(), ws.main_tip());
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(rows->size(), turns);
    const auto listed = checkpoint_fixture::git({"--git-dir", ws.gitdir().string(), "rev-list", "--objects", "--all"});
    ASSERT_TRUE(listed.ok) << listed.err;
    ws.expect_fsck_clean();
}

struct Store {
    const char* name;
    int turns;            // checkpoints of 100 new files each (a pack each)
    int loose;            // loose objects added beside them
    tg::UpkeepOutcome outcome;
    std::size_t packs_after_at_most;
};

TEST_F(Upkeep, AStorePastItsThresholdsIsRepackedAtAQuietMomentAndOnlyThen) {
    const Store stores[] = {
        {"60 packs", 60, 0, tg::UpkeepOutcome::repacked, 1},
        {"6,000 loose objects", 1, 6000, tg::UpkeepOutcome::repacked, 1},
        {"50 packs and a few loose objects", 50, 200, tg::UpkeepOutcome::not_due, 50},
    };
    for (const Store& store : stores) {
        SCOPED_TRACE(store.name);
        checkpoint_fixture::Workspace ws;
        const fs::path worktree = ws.add_session();
        const auto ids = turns_of_new_packs(worktree, ws.gitdir(), store.turns);
        if (store.loose > 0) {
            std::string paths;
            for (int i = 0; i < store.loose; ++i) {
                const fs::path file = ws.root() / "loose" / std::to_string(i);
                fs::create_directories(file.parent_path());
                std::ofstream(file) << "loose " << i << "\n";
                paths += file.string() + "\n";
            }
            process::Options hash{.argv = {"git", "--git-dir", ws.gitdir().string(), "hash-object", "-w", "--stdin-paths"}};
            hash.stdin_mode = process::Stdio::pipe;
            auto hashed = process::run(std::move(hash), std::nullopt, paths);
            ASSERT_TRUE(hashed.ok() && hashed->status.success());
        }
        const auto before = tg::count_store(ws.gitdir());
        EXPECT_GE(before.packs, static_cast<std::size_t>(store.turns));

        {
            // An operation that has just ended: no quiet moment yet.
            tg::PathLockGuard held(tg::main_txn_lock(ws.gitdir()));
        }
        EXPECT_EQ(tg::run_upkeep_if_due(ws.gitdir(), Clock::now(), 10s), tg::UpkeepOutcome::not_quiet);
        EXPECT_EQ(packs_of(ws.gitdir()), before.packs);

        EXPECT_EQ(tg::run_upkeep_if_due(ws.gitdir(), Clock::now() + 11s, 10s), store.outcome);
        const auto after = tg::count_store(ws.gitdir());
        EXPECT_LE(after.packs, store.packs_after_at_most);
        if (store.outcome == tg::UpkeepOutcome::repacked) {
            EXPECT_EQ(after.loose_estimate, 0u);
        }
        expect_every_checkpoint_readable(ws, worktree, ids.size() + 1);
        const auto count = checkpoint_fixture::git({"--git-dir", ws.gitdir().string(), "count-objects", "-v"});
        if (store.loose > 0) {
            EXPECT_NE(count.out.find("in-pack: "), std::string::npos);
        }
    }
}

// A file's modification time set `age` into the past.
void age_by(const fs::path& file, std::chrono::seconds age) {
    const auto then = std::chrono::system_clock::now() - age;
    const auto since = then.time_since_epoch();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(Upkeep, TemporariesADeadWriterLeftGoWhileALiveWritersStay) {
    checkpoint_fixture::Workspace ws;
    const fs::path objects = ws.gitdir() / "objects";
    fs::create_directories(objects / "pack");
    fs::create_directories(objects / "ab");
    const fs::path dead[] = {objects / "pack" / "tmp_pack_dead01", objects / "pack" / "tmp_idx_dead02",
                             objects / "tmp_obj_dead03", objects / "ab" / "tmp_obj_dead04",
                             objects / "pack" / ".tmp-4242-pack-0123.pack"};
    for (const fs::path& file : dead) {
        std::ofstream(file) << std::string(1000, 'x');
        age_by(file, 2h);
    }
    // Unheld but written a moment ago: a git child or libgit2 may be writing it.
    const fs::path young = objects / "pack" / "tmp_pack_young1";
    std::ofstream(young) << "y";

    // A live snapshot's pack, as the blob store writes it, however old its last write.
    libgit::init();
    libgit::Repository repo;
    {
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, ws.gitdir().c_str()), 0);
        repo.reset(raw);
    }
    auto writer = checkpoint::BlobStore::open(repo.get(), 500);
    ASSERT_TRUE(writer.ok()) << writer.error();
    std::vector<fs::path> live;
    for (const auto& entry : fs::directory_iterator(objects / "pack"))
        if (entry.path().filename().string().rfind("tmp_pack_", 0) == 0 && entry.path() != young &&
            entry.path() != dead[0])
            live.push_back(entry.path());
    ASSERT_EQ(live.size(), 1u);
    age_by(live[0], 2h);

    // The quiet-moment upkeep removes them (the store is not due for a repack).
    EXPECT_EQ(tg::run_upkeep_if_due(ws.gitdir(), well_after(), 10s), tg::UpkeepOutcome::not_due);
    for (const fs::path& file : dead) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(live[0]));

    // Once the writer is gone (as a killed one would be), its file goes too.
    (*writer)->abandon();
    writer->reset();
    std::ofstream(live[0]) << "left by a killed snapshot";
    age_by(live[0], 2h);
    EXPECT_EQ(tg::remove_abandoned_temporaries(ws.gitdir(), std::chrono::system_clock::now()), 1u);
    EXPECT_FALSE(fs::exists(live[0]));
    EXPECT_TRUE(fs::exists(young));
    ws.expect_fsck_clean();
}

// A git sitting in `folder` until it is dropped (reading its input, which never ends).
process::Child git_sitting_in(const fs::path& folder) {
    auto started = process::start({.argv = {"git", "hash-object", "--stdin"}, .cwd = folder, .stdin_mode = process::Stdio::pipe});
    EXPECT_TRUE(started.ok()) << (started ? "" : started.error());
    process::Child git = std::move(started).value();
    EXPECT_TRUE(testing_support::poll_until([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(git.pid()) + "/cwd", ec) == fs::canonical(folder);
    }));
    return git;
}

// A git receiving a pack (`git index-pack --stdin`, as an agent's fetch in a session runs it)
// writes it to a temporary file of git's name and takes no hold of the blob store's kind: while it
// lives the file stays, however old its last write. Git closes a loose object's temporary file
// before it renames it into place, so one of git's names stays while any live git works in the
// repository; libgit2's own name (its writers keep theirs open) does not wait for one.
TEST_F(Upkeep, TemporariesALiveGitWritesStay) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    turns_of_new_packs(worktree, ws.gitdir(), 1);
    const fs::path pack_folder = ws.gitdir() / "objects" / "pack";
    auto packed = process::run({.argv = {"sh", "-c",
                                         "git --git-dir \"$0\" rev-list --objects --all | git --git-dir \"$0\" pack-objects -q --stdout",
                                         ws.gitdir().string()}});
    ASSERT_TRUE(packed.ok() && packed->status.success()) << (packed ? packed->err : packed.error());
    ASSERT_GT(packed->out.size(), 1000u);

    // Half the pack through a pipe, the rest held back.
    auto started = process::start({.argv = {"git", "index-pack", "--stdin"},
                                   .env_set = {{"GIT_DIR", ws.gitdir().string()}},
                                   .cwd = ws.root(),
                                   .stdin_mode = process::Stdio::pipe});
    ASSERT_TRUE(started.ok()) << started.error();
    process::Child receiving = std::move(started).value();
    const std::string half = packed->out.substr(0, packed->out.size() / 2);
    ASSERT_EQ(::write(receiving.stdin_fd(), half.data(), half.size()), static_cast<ssize_t>(half.size()));
    fs::path receiving_pack;
    ASSERT_TRUE(testing_support::poll_until([&] {
        std::error_code ec;
        for (auto it = fs::directory_iterator(pack_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->path().filename().string().rfind("tmp_pack_", 0) == 0 && fs::file_size(it->path(), ec) >= half.size()) {
                receiving_pack = it->path();
                return true;
            }
        return false;
    }));
    age_by(receiving_pack, 2h);
    EXPECT_EQ(tg::remove_abandoned_temporaries(ws.gitdir(), std::chrono::system_clock::now()), 0u);
    EXPECT_TRUE(fs::exists(receiving_pack));
    receiving.close_stdin();
    ASSERT_TRUE(receiving.wait().ok());

    // Closed temporaries beside a live git at work in the session: git's name stays, libgit2's goes.
    const fs::path gits = ws.gitdir() / "objects" / "tmp_obj_closed1";
    const fs::path libgit2s = ws.gitdir() / "objects" / "tmp_object_git2_closed2";
    for (const fs::path& file : {gits, libgit2s}) {
        std::ofstream(file) << "half an object";
        age_by(file, 2h);
    }
    {
        process::Child at_work = git_sitting_in(worktree);
        EXPECT_EQ(tg::remove_abandoned_temporaries(ws.gitdir(), std::chrono::system_clock::now()), 1u);
        EXPECT_TRUE(fs::exists(gits));
        EXPECT_FALSE(fs::exists(libgit2s));
        (void)at_work.kill();
        (void)at_work.wait();
    }
    // Once no git works there, it goes too, and so does what the cut-short receiver left.
    const std::size_t left_by_the_receiver = fs::exists(receiving_pack) ? 1 : 0;
    EXPECT_EQ(tg::remove_abandoned_temporaries(ws.gitdir(), std::chrono::system_clock::now()), 1u + left_by_the_receiver);
    EXPECT_FALSE(fs::exists(gits));
    EXPECT_FALSE(fs::exists(receiving_pack));
}

TEST_F(Upkeep, ARepackKilledHalfWayLosesNothing) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    const auto ids = turns_of_new_packs(worktree, ws.gitdir(), 60);
    const fs::path pack = ws.gitdir() / "objects" / "pack";
    const std::size_t packs = packs_of(ws.gitdir());

    // Two moments to kill git's repack (SIGKILL to its whole group): while it writes the new pack,
    // and once the new pack is named but the old ones not yet deleted.
    auto writing = [&] {
        for (const auto& entry : fs::directory_iterator(pack))
            if (entry.path().filename().string().rfind("tmp_", 0) == 0 ||
                entry.path().filename().string().rfind(".tmp-", 0) == 0)
                return true;
        return false;
    };
    auto named = [&] { return packs_of(ws.gitdir()) > packs; };
    int killed = 0;
    for (const auto& moment : std::vector<std::function<bool()>>{writing, named}) {
        std::atomic<bool> stop{false};
        tolvane::Status result;
        std::thread repacking([&] { result = tg::repack(ws.gitdir(), &stop); });
        testing_support::poll_until([&] { return moment() || packs_of(ws.gitdir()) <= 1; }, 60s, 0ms);
        stop = true;
        repacking.join();
        if (!result) {
            EXPECT_EQ(result.error(), "git repack stopped");
            ++killed;
        }
        expect_every_checkpoint_readable(ws, worktree, ids.size() + 1);
        if (packs_of(ws.gitdir()) <= 1) break;  // a repack that was done before the kill
    }
    EXPECT_GE(killed, 1);
    // A later repack finishes the work.
    EXPECT_TRUE(tg::repack(ws.gitdir()).ok());
    EXPECT_EQ(packs_of(ws.gitdir()), 1u);
    expect_every_checkpoint_readable(ws, worktree, ids.size() + 1);
}

TEST_F(Upkeep, NoUpkeepWhileAnOperationOrAnotherProgramHoldsTheRepository) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    turns_of_new_packs(worktree, ws.gitdir(), 52);
    const std::size_t packs = packs_of(ws.gitdir());
    ASSERT_GT(packs, tg::MAX_PACKS);

    struct Holder {
        const char* name;
        std::function<std::shared_ptr<void>()> hold;
        tg::UpkeepOutcome outcome;
    };
    const fs::path gitdir = ws.gitdir();
    const Holder holders[] = {
        {"the folder's operation (the main lock)",
         [&] { return std::make_shared<tg::PathLockGuard>(tg::main_txn_lock(gitdir)); }, tg::UpkeepOutcome::busy},
        {"a session's operation (its worktree lock)",
         [&] { return std::make_shared<tg::PathLockGuard>(tg::worktree_index_lock(worktree)); },
         tg::UpkeepOutcome::busy},
        {"a git child of the runner",
         [&] { return std::make_shared<tg::RepositoryBusy>(gitdir); }, tg::UpkeepOutcome::busy},
        // Git keeps the commit's index in the lock, closed, while its hook runs: however old it
        // reads, a live git owns it (a lock nobody owns holds nothing: see below).
        {"the index lock of the agent's git commit, its hook running",
         [&] {
             std::ofstream(worktree / "agent.txt") << "the agent's\n";
             EXPECT_EQ(std::system(("git -C '" + worktree.string() + "' add agent.txt").c_str()), 0);
             auto git = std::make_shared<testing_support::GitInHook>(testing_support::GitInHook::Start{.cwd = worktree});
             EXPECT_TRUE(git->in_hook());
             age_by(gitdir / "worktrees" / worktree.filename() / "index.lock", 2h);
             return std::shared_ptr<void>(git.get(), [git](void*) { EXPECT_EQ(git->release().code, 0); });
         },
         tg::UpkeepOutcome::held_elsewhere},
        {"an old ref lock another program has open",
         [&] {
             const fs::path lock = gitdir / "refs" / "heads" / "main.lock";
             std::ofstream(lock) << "";
             age_by(lock, 2h);
             auto started = process::start(process::Options{.argv = {"sh", "-c", "exec 3<\"$0\"; exec sleep 60", lock.string()}});
             EXPECT_TRUE(started.ok());
             auto child = std::make_shared<process::Child>(std::move(started).value());
             EXPECT_TRUE(testing_support::poll_until([&] { return platform::file_open_in_a_process(lock); }));
             return std::shared_ptr<void>(child.get(), [child, lock](void*) {
                 (void)child->kill();
                 (void)child->wait();
                 fs::remove(lock);
             });
         },
         tg::UpkeepOutcome::held_elsewhere},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        {
            auto held = holder.hold();
            EXPECT_EQ(tg::run_upkeep_if_due(gitdir, well_after(), 10s), holder.outcome);
            EXPECT_EQ(packs_of(gitdir), packs);
        }
        // Let go, the quiet time passes: the first such moment repacks, so put packs back.
        if (holder.outcome == tg::UpkeepOutcome::busy) {
            EXPECT_EQ(tg::run_upkeep_if_due(gitdir, Clock::now(), 10s), tg::UpkeepOutcome::not_quiet);
        }
    }
    EXPECT_EQ(tg::run_upkeep_if_due(gitdir, well_after(), 10s), tg::UpkeepOutcome::repacked);
    EXPECT_EQ(packs_of(gitdir), 1u);
}

// A run killed while its clock ran fast leaves its locks dated ahead of the corrected clock; no
// process owns them, so they hold no repack (and the upkeep leaves them for the sweeps).
TEST_F(Upkeep, ALockDatedAheadThatNoProcessOwnsHoldsNoRepack) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    turns_of_new_packs(worktree, ws.gitdir(), 52);
    ASSERT_GT(packs_of(ws.gitdir()), tg::MAX_PACKS);
    const fs::path lock = ws.gitdir() / "worktrees" / worktree.filename() / "index.lock";
    std::ofstream(lock) << "";
    age_by(lock, -5h);

    EXPECT_EQ(tg::lock_held_elsewhere(ws.gitdir()), fs::path());
    EXPECT_EQ(tg::run_upkeep_if_due(ws.gitdir(), well_after(), 10s), tg::UpkeepOutcome::repacked);
    EXPECT_EQ(packs_of(ws.gitdir()), 1u);
    EXPECT_TRUE(fs::exists(lock));
}

// The upkeep's own repack runs for as long as the store takes and names the repository, but takes
// none of its locks: a lock a killed run left is swept while it runs. (Its git here waits before it
// packs, so the sweep surely meets it.)
TEST_F(Upkeep, TheUpkeepsOwnRepackOwnsNoLockOfItsRepository) {
    checkpoint_fixture::Workspace ws;
    const fs::path slow = ws.root() / "slow-git" / "git";
    fs::create_directories(slow.parent_path());
    std::ofstream(slow) << "#!/bin/sh\ncase \" $* \" in *\" repack \"*) sleep 600 ;; esac\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(slow, fs::perms::owner_all);
    runtime::store_resolved_git(runtime::Resolved{slow, {}, {}});
    std::atomic<bool> stop{false};
    tolvane::Status result;
    std::thread repacking([&] { result = tg::repack(ws.gitdir(), &stop); });
    auto repack_git_runs = [&] {
        for (const auto& p : platform::working_processes([](std::string_view name) { return name == "git"; }))
            if (std::find(p.arguments.begin(), p.arguments.end(), "repack") != p.arguments.end() &&
                std::find(p.arguments.begin(), p.arguments.end(), ws.gitdir().string()) != p.arguments.end())
                return true;
        return false;
    };
    EXPECT_TRUE(testing_support::poll_until(repack_git_runs));

    const fs::path lock = ws.gitdir() / "refs" / "heads" / "main.lock";
    std::ofstream(lock) << "";
    EXPECT_EQ(tg::lock_holder(lock), std::nullopt);
    EXPECT_TRUE(tg::sweep_lock_if_orphaned(lock));
    EXPECT_FALSE(fs::exists(lock));

    stop = true;
    repacking.join();
    runtime::store_resolved_git(std::nullopt);
    EXPECT_EQ(result.ok() ? "" : result.error(), "git repack stopped");
}

TEST_F(Upkeep, AStoppedRepackEndsAtOnceAndQuittingDoesNotWaitForIt) {
    checkpoint_fixture::Workspace ws;
    // A git whose repack would take a minute.
    const fs::path slow = ws.root() / "slow-git";
    std::ofstream(slow) << "#!/bin/sh\nfor a; do [ \"$a\" = repack ] && exec sleep 60; done\nexec git \"$@\"\n";
    fs::permissions(slow, fs::perms::owner_all);
    const auto chosen = runtime::resolved_git();
    runtime::store_resolved_git(runtime::Resolved{slow, {}, {}});
    std::atomic<bool> stop{false};
    tolvane::Status result;
    const auto started = Clock::now();
    std::thread repacking([&] { result = tg::repack(ws.gitdir(), &stop); });
    std::this_thread::sleep_for(100ms);
    stop = true;
    repacking.join();
    runtime::store_resolved_git(chosen);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "git repack stopped");
    // Far less than the minute the repack would have taken, however slow the machine.
    EXPECT_LT(Clock::now() - started, 30s);
}

}  // namespace

namespace {

// A reader that opened the repository before a repack (a History call running beside it) still
// reads every object after it: libgit2 looks the pack folder over again for an object it misses.
TEST_F(Upkeep, AHandleOpenedBeforeARepackReadsEveryObjectAfterIt) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    const auto ids = turns_of_new_packs(worktree, ws.gitdir(), 55);
    libgit::init();
    libgit::Repository repo;
    {
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, ws.gitdir().c_str()), 0);
        repo.reset(raw);
    }
    const auto all = checkpoint_fixture::git({"--git-dir", ws.gitdir().string(), "rev-list", "--objects", "--all"});
    ASSERT_TRUE(all.ok);
    std::vector<git_oid> objects;
    std::istringstream lines(all.out);
    for (std::string line; std::getline(lines, line);) {
        git_oid id;
        ASSERT_EQ(git_oid_fromstrn(&id, line.c_str(), 40), 0);
        objects.push_back(id);
    }
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, repo.get()), 0);
    auto read_all = [&] {
        std::size_t read = 0;
        for (const git_oid& id : objects) {
            git_odb_object* object = nullptr;
            if (git_odb_read(&object, odb, &id) == 0) ++read;
            git_odb_object_free(object);
        }
        return read;
    };
    EXPECT_EQ(read_all(), objects.size());
    ASSERT_TRUE(tg::repack(ws.gitdir()).ok());
    EXPECT_EQ(packs_of(ws.gitdir()), 1u);
    EXPECT_EQ(read_all(), objects.size());
    git_odb_free(odb);
}

}  // namespace

namespace {

// Checkpoints made while a repack runs (a turn ending during a quiet moment's upkeep): the loose
// objects and the packs they write meanwhile survive git's deletion of the packs it read and of the
// loose objects it packed.
TEST_F(Upkeep, CheckpointsMadeWhileARepackRunsKeepEveryObject) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    auto ids = turns_of_new_packs(worktree, ws.gitdir(), 55);
    std::atomic<bool> done{false};
    tolvane::Status result;
    std::thread repacking([&] {
        result = tg::repack(ws.gitdir());
        done = true;
    });
    int turn = 0;
    while (!done || turn < 4) {
        const fs::path folder = worktree / ("beside" + std::to_string(turn));
        fs::create_directories(folder);
        const int files = turn % 2 == 0 ? 3 : 120;  // loose objects, then a pack of their own
        for (int i = 0; i < files; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << "beside " << turn << " " << i << "\n";
        auto made = checkpoint::create_checkpoint(worktree.string(), ws.gitdir(), {}, "Beside " + std::to_string(turn));
        ASSERT_TRUE(made.ok()) << made.error();
        if (made->checkpoint) ids.push_back(made->checkpoint->id);
        ++turn;
    }
    repacking.join();
    ASSERT_TRUE(result.ok()) << result.error();
    expect_every_checkpoint_readable(ws, worktree, ids.size() + 1);
    for (const std::string& id : ids) {
        const auto listed = checkpoint_fixture::git({"--git-dir", ws.gitdir().string(), "ls-tree", "-r", id});
        EXPECT_TRUE(listed.ok) << id << ": " << listed.err;
    }
}

}  // namespace

namespace {

// The end of a repack, git's removal of the loose objects it packed, also removes each object
// folder left empty (objects/00 to objects/ff), while libgit2 writes a loose object by making its
// folder and then renaming the finished file into it. Here a thread removes the empty object
// folders without a pause while turns end and the folder is snapshotted onto main: every
// checkpoint and snapshot is made, and every object stays readable.
TEST_F(Upkeep, CheckpointsAndSnapshotsMadeWhileEmptyObjectFoldersAreRemovedAreMade) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    std::atomic<bool> done{false};
    std::thread pruning([&] {
        char name[3] = {};
        while (!done) {
            for (int i = 0; i < 256; ++i) {
                std::snprintf(name, sizeof name, "%02x", i);
                ::rmdir((ws.gitdir() / "objects" / name).c_str());  // only an empty one goes
            }
        }
    });
    std::vector<std::string> ids;
    for (int turn = 0; turn < 40; ++turn) {
        std::vector<std::string> listed;
        for (int i = 0; i < 4; ++i) {
            std::ofstream(worktree / ("f" + std::to_string(i))) << "turn " << turn << " file " << i << "\n";
            listed.push_back("f" + std::to_string(i));
        }
        {
            auto repo = checkpoint::open_repo(ws.gitdir(), worktree.string());
            ASSERT_TRUE(repo.ok()) << repo.error();
            const checkpoint::CancelFlag never{false};
            auto snapped = checkpoint::snapshot_tree_with(repo->get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                          {checkpoint::SnapshotScope::Kind::paths, listed}, never, {});
            EXPECT_TRUE(snapped.ok()) << "turn " << turn << "'s snapshot: " << snapped.error();
        }
        for (int i = 0; i < 4; ++i)
            std::ofstream(worktree / ("f" + std::to_string(i)), std::ios::app) << "and more\n";
        auto made = checkpoint::create_checkpoint(worktree.string(), ws.gitdir(), {}, "Turn " + std::to_string(turn));
        EXPECT_TRUE(made.ok()) << "turn " << turn << ": " << made.error();
        if (made.ok() && made->checkpoint) ids.push_back(made->checkpoint->id);
    }
    done = true;
    pruning.join();
    EXPECT_EQ(ids.size(), 40u);
    for (const std::string& id : ids) {
        const auto listed = checkpoint_fixture::git({"--git-dir", ws.gitdir().string(), "ls-tree", "-r", id});
        EXPECT_TRUE(listed.ok) << id << ": " << listed.err;
    }
}

}  // namespace

namespace {

// The agent's own git in a session (a work tree of the private repository), run with git's
// defaults: past 50 packs its commit would start git's automatic upkeep, whose prune drops what no
// ref reaches once two weeks old (a draft's objects) and which runs beside the app's own repack and
// outlives a quit. The repository's own config turns it off, so only the app's upkeep packs it.
TEST_F(Upkeep, TheAgentsOwnGitInASessionStartsNoUpkeepOfGitsOwn) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    turns_of_new_packs(worktree, ws.gitdir(), 52);
    ASSERT_GT(packs_of(ws.gitdir()), tg::MAX_PACKS);
    const fs::path draft = ws.root() / "draft.txt";
    std::ofstream(draft) << "a draft's file, which no ref reaches\n";
    const std::string kept =
        checkpoint_fixture::must_git({"--git-dir", ws.gitdir().string(), "hash-object", "-w", draft.string()}, ws.root());
    ASSERT_FALSE(kept.empty());
    // Unreached and three weeks old, as a draft's blob left from an earlier week.
    const std::string id = kept.substr(0, 40);
    const fs::path loose = ws.gitdir() / "objects" / id.substr(0, 2) / id.substr(2);
    ASSERT_TRUE(fs::exists(loose));
    fs::last_write_time(loose, fs::file_time_type::clock::now() - std::chrono::hours(24 * 21));

    // gc.autoDetach=false only keeps the upkeep git would start in the foreground, to be waited for.
    const auto committed = checkpoint_fixture::git(
        {"-c", "gc.autoDetach=false", "-c", "user.name=Agent", "-c", "user.email=agent@example.com", "commit",
         "--allow-empty", "-q", "-m", "The agent's own commit"},
        worktree);
    ASSERT_TRUE(committed.ok) << committed.err;

    EXPECT_TRUE(checkpoint_fixture::git({"--git-dir", ws.gitdir().string(), "cat-file", "-e", id}).ok);
    EXPECT_GT(packs_of(ws.gitdir()), tg::MAX_PACKS);
}

}  // namespace
