// The tests' FUSE passthrough (tests/tools/passthrough.cpp through support/passthrough_folder.h):
// what each of its options does, shown through the system calls the app and git make, and that it
// passes a tree through whole, holds no pipe of its starter and leaves no mount when its test dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "process/process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/mount_table.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace passthrough_folder {

namespace fs = std::filesystem;
using testing_support::PassthroughFolder;
using testing_support::read_file;
using testing_support::write_file;
using Clock = std::chrono::steady_clock;

// Turns a system call's result into one comparable value, 0 for success. The call must be the
// argument itself, so that nothing runs between it and the reading of errno.
int errno_of(int rc) { return rc == 0 ? 0 : errno; }

// A set, because directory order is unspecified. Dot files are included, so a leftover hidden name
// would show; only "." and ".." are skipped by the iterator.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Uses lstat, so a symbolic link gives its own number and not its target's. The answer is 0 if the
// lookup fails.
ino_t inode(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Pairs a set of mount options with the behaviour expected of it, so that the same checks can run
// on every kind.
struct Kind {
    const char* name;
    PassthroughFolder::Options options;
    int exchange_errno;  // what renameat2(RENAME_EXCHANGE) answers
    bool folds;          // whether names are looked up without regard to case
};

// Options not named keep their defaults. "no tmpfile" expects the same as "plain" here because
// check_common expects unnamed files to be refused on every kind. The last row shows that the
// options work together.
const Kind KINDS[] = {
    {"plain", {}, 0, false},
    {"slow", {.write_delay_ms = 20}, 0, false},
    {"no exchange", {.no_exchange = true}, EINVAL, false},
    {"no tmpfile", {.no_tmpfile = true}, 0, false},
    {"fold case", {.fold_case = true}, 0, true},
    {"fold case, no exchange, no tmpfile", {.no_exchange = true, .no_tmpfile = true, .fold_case = true}, EINVAL, true},
};

// What every kind does alike: inode numbers are the source's, a replacing rename and its
// RENAME_NOREPLACE refusal, no unnamed files, an open file unlinked that stays readable and leaves
// no name behind, and changes made in the source directly that show at once.
void check_common(const PassthroughFolder& view) {
    const fs::path root = view.root();
    write_file(root / "a.txt", "a\n");
    // The left side goes through the mount and the right side around it, so equal numbers mean the
    // program hands on the source's inode.
    EXPECT_EQ(inode(root / "a.txt"), inode(view.source() / "a.txt"));
    EXPECT_EQ(read_file(view.source() / "a.txt"), "a\n");
    write_file(root / "b.txt", "b\n");
    EXPECT_EQ(errno_of(::renameat2(AT_FDCWD, (root / "a.txt").c_str(), AT_FDCWD, (root / "b.txt").c_str(),
                                   RENAME_NOREPLACE)),
              EEXIST);
    // The name c.txt is free, so the same flag now lets the rename through. The steps below rely
    // on it: c.txt holds "a\n" and a.txt is gone.
    EXPECT_EQ(errno_of(::renameat2(AT_FDCWD, (root / "a.txt").c_str(), AT_FDCWD, (root / "c.txt").c_str(),
                                   RENAME_NOREPLACE)),
              0);

    const int unnamed = ::open(root.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // An open that succeeds gives 0 here, which fails the comparison instead of passing on a stale
    // errno.
    EXPECT_EQ(unnamed < 0 ? errno : 0, EOPNOTSUPP);
    if (unnamed >= 0) ::close(unnamed);

    // Opened before the unlink, since afterwards the descriptor is the only way to the content.
    const int fd = ::open((root / "c.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink((root / "c.txt").c_str()), 0);
    char bytes[8] = {};
    // The buffer takes 8 bytes but the file has 2, so a short count of 2 is the whole content.
    EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 2);
    EXPECT_EQ(std::string(bytes, 2), "a\n");
    ::close(fd);
    EXPECT_EQ(listing(view.source()), (std::set<std::string>{"b.txt"})) << "no hidden name is left";

    write_file(view.source() / "made beside.txt", "beside\n");
    EXPECT_EQ(read_file(root / "made beside.txt"), "beside\n");
    fs::remove(view.source() / "made beside.txt");
    // The name was read through the view a moment ago, so a remembered lookup would still find it
    // here.
    EXPECT_FALSE(fs::exists(root / "made beside.txt"));
}

// Both files are read back after either outcome: a refused exchange must leave each with its own
// content, and a granted one must swap both.
void check_exchange(const PassthroughFolder& view, const Kind& kind) {
    const fs::path root = view.root();
    write_file(root / "left", "left\n");
    write_file(root / "right", "right\n");
    EXPECT_EQ(errno_of(::renameat2(AT_FDCWD, (root / "left").c_str(), AT_FDCWD, (root / "right").c_str(),
                                   RENAME_EXCHANGE)),
              kind.exchange_errno);
    const bool swapped = kind.exchange_errno == 0;
    EXPECT_EQ(read_file(root / "left"), swapped ? "right\n" : "left\n");
    EXPECT_EQ(read_file(root / "right"), swapped ? "left\n" : "right\n");
}

void check_case(const PassthroughFolder& view, const Kind& kind) {
    const fs::path root = view.root();
    fs::create_directory(root / "case");
    write_file(root / "case" / "Readme.md", "readme\n");
    fs::create_directory(root / "case" / "docs");
    // Where case counts there is no README.md, and read_file gives an empty string for it.
    EXPECT_EQ(read_file(root / "case" / "README.md"), kind.folds ? "readme\n" : "");
    // Here the folder's name is misspelled as well, so folding has to apply to each part of the
    // path and not only to the last.
    EXPECT_EQ(fs::exists(root / "CASE" / "readme.MD"), kind.folds);
    EXPECT_EQ(listing(root / "case"), (std::set<std::string>{"Readme.md", "docs"})) << "the spelling made is kept";
    if (kind.folds) {
        EXPECT_EQ(inode(root / "case" / "README.md"), inode(root / "case" / "Readme.md"));
        EXPECT_EQ(inode(root / "CASE" / "readme.md"), inode(view.source() / "case" / "Readme.md"));
        EXPECT_EQ(errno_of(::mkdir((root / "case" / "DOCS").c_str(), 0755)), EEXIST);
        // O_EXCL must treat another spelling as the existing file; otherwise the source would gain
        // a second name differing only in case.
        const int fd = ::open((root / "case" / "README.MD").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_EQ(fd < 0 ? errno : 0, EEXIST);
        if (fd >= 0) ::close(fd);
    }
    // A rename to another spelling (rename(2) itself: mv(1) calls two names of one inode one file).
    ASSERT_EQ(::rename((root / "case" / "Readme.md").c_str(), (root / "case" / "README.md").c_str()), 0);
    EXPECT_EQ(listing(root / "case"), (std::set<std::string>{"README.md", "docs"}));
    EXPECT_EQ(listing(view.source() / "case"), (std::set<std::string>{"README.md", "docs"}));
    // A file renamed over another spelling of a name takes the spelling asked for.
    write_file(root / "case" / "new", "new\n");
    ASSERT_EQ(::rename((root / "case" / "new").c_str(), (root / "case" / "ReadMe.md").c_str()), 0);
    // With folding, ReadMe.md is the existing README.md, so the rename replaces it and two names
    // remain. Without folding it is a new name, and README.md stays beside it.
    const std::set<std::string> after = kind.folds ? std::set<std::string>{"ReadMe.md", "docs"}
                                                   : std::set<std::string>{"README.md", "ReadMe.md", "docs"};
    EXPECT_EQ(listing(root / "case"), after);
    EXPECT_EQ(read_file(root / "case" / "ReadMe.md"), "new\n");
}

void check_git(const PassthroughFolder& view) {
    const fs::path repo = view.root() / "repo";
    // The repository folder does not exist yet; write_file makes the missing parents, so git init
    // finds its folder there.
    write_file(repo / "notes.txt", "notes\n");
    write_file(repo / "src" / "main.c", "int main(void) { return 0; }\n");
    testing_support::git_ok(repo, {"init", "-q"});
    testing_support::git_ok(repo, {"add", "-A"});
    testing_support::git_ok(repo, {"commit", "-q", "-m", "first"});
    EXPECT_EQ(testing_support::git_ok(repo, {"status", "--porcelain"}), "");
    // The new text also has another length, 15 bytes instead of 6, so git can notice the change
    // from the size even if the timestamps are too coarse to differ.
    write_file(repo / "notes.txt", "notes, changed\n");
    // The leading space is the index column: changed in the working tree but not staged. git_ok
    // keeps that space and drops the final newline.
    EXPECT_EQ(testing_support::git_ok(repo, {"status", "--porcelain"}), " M notes.txt");
    testing_support::git_ok(repo, {"commit", "-q", "-am", "second"});
    EXPECT_EQ(testing_support::git_ok(repo, {"status", "--porcelain"}), "");
    // Reads every object back through the view and checks its hash, which would expose content
    // damaged on the way in or out.
    testing_support::git_ok(repo, {"fsck", "--full", "--strict", "--no-progress"});
}

TEST(PassthroughFolder, EachKindDoesWhatItsOptionsSay) {
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        testing_support::TempDir parent;
        std::string why;
        // Declared after parent, so it is destroyed before the TempDir that its folders lie in.
        auto view = PassthroughFolder::mount(parent.path(), kind.options, why);
        ASSERT_TRUE(view) << why;
        // Has to run first, because it expects b.txt to be the only name in the source; the checks
        // after it leave files and folders behind.
        check_common(*view);
        check_exchange(*view, kind);
        check_case(*view, kind);
        check_git(*view);
    }
}

// No upper bound: a busy machine may take longer; the delay is the least a write can take.
TEST(PassthroughFolder, ASlowFolderHoldsEachWriteAndEachFsync) {
    testing_support::TempDir parent;
    std::string why;
    auto view = PassthroughFolder::mount(parent.path(), {.write_delay_ms = 200}, why);
    ASSERT_TRUE(view) << why;
    // Plain system calls are used so that each write(2) is one write to be held; a buffered stream
    // could join several into one.
    const int fd = ::open((view->root() / "slow.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The steady clock is not moved by clock adjustments, and the cast rounds down, so a wait of
    // 199.9 ms counts as 199 and fails.
    const auto millis = [](Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    };
    auto started = Clock::now();
    ASSERT_EQ(::write(fd, "x", 1), 1);
    EXPECT_GE(millis(started), 200);
    started = Clock::now();
    ASSERT_EQ(::write(fd, "y", 1), 1);
    ASSERT_EQ(::write(fd, "z", 1), 1);
    // Two writes at 200 ms each. A delay applied once per burst would show only about 200.
    EXPECT_GE(millis(started), 400);
    started = Clock::now();
    ASSERT_EQ(::fsync(fd), 0);
    EXPECT_GE(millis(started), 200);
    ::close(fd);
    EXPECT_EQ(read_file(view->source() / "slow.txt"), "xyz");
}

TEST(PassthroughFolder, ACopyOfAThousandFilesEqualsItsSource) {
    testing_support::TempDir parent;
    const fs::path tree = parent.path() / "tree";
    // Spreads the files over d0 to d9 with sizes from 0 to below 9000 bytes. File3.txt, for
    // example, lands in d3 with 3 * 37 = 111 times the letter d, and File0.txt is empty.
    for (int i = 0; i < 1000; ++i)
        write_file(tree / ("d" + std::to_string(i % 10)) / ("File" + std::to_string(i) + ".txt"),
                   std::string(static_cast<std::size_t>(i * 37 % 9000), static_cast<char>('a' + i % 26)));
    fs::permissions(tree / "d3" / "File3.txt", fs::perms(0755));
    // The target is relative, so the copied link has the same text and leads to the copied file
    // inside the new tree.
    fs::create_symlink("../d3/File3.txt", tree / "d4" / "link");
    const testing_support::TreeSnapshot original = testing_support::tree_snapshot(tree);
    for (const PassthroughFolder::Options& options : {PassthroughFolder::Options{},
                                                       PassthroughFolder::Options{.fold_case = true}}) {
        SCOPED_TRACE(options.fold_case ? "fold case" : "plain");
        std::string why;
        auto view = PassthroughFolder::mount(parent.path(), options, why);
        ASSERT_TRUE(view) << why;
        // The target must not exist yet: cp would otherwise put the copy inside it as tree/tree
        // and the comparison would fail. With -a it keeps modes, times and links.
        auto copied = process::run({.argv = {"cp", "-a", tree.string(), (view->root() / "tree").string()}});
        ASSERT_TRUE(copied.ok()) << copied.error();
        ASSERT_TRUE(copied->status.success()) << copied->err;
        EXPECT_EQ(testing_support::tree_differences(original, testing_support::tree_snapshot(view->root() / "tree")),
                  std::vector<std::string>{});
        // The same copy seen from behind the mount, so that a view which merely agrees with itself
        // is not enough.
        EXPECT_EQ(testing_support::tree_differences(original, testing_support::tree_snapshot(view->source() / "tree")),
                  std::vector<std::string>{});
    }
}

// The program in the foreground ends when its view is unmounted; a wrong command line is answered
// with its usage.
TEST(PassthroughFolder, TheProgramEndsWhenItsViewIsUnmounted) {
    const std::string why = testing_support::passthrough_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    fs::create_directory(parent.path() / "source");
    fs::create_directory(parent.path() / "view");
    // The mount table lists resolved paths, so a symbolic link in the temporary folder's path
    // would keep the lookup below from matching.
    const fs::path view = fs::canonical(parent.path() / "view");
    auto child = process::start({.argv = {testing_support::passthrough_binary().string(), "--foreground",
                                          (parent.path() / "source").string(), view.string()},
                                 .stdout_mode = process::Stdio::null,
                                 .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(child.ok()) << child.error();
    // Waits at most 3000 * 20 ms, one minute, and goes on as soon as the mount is there.
    for (int i = 0; i < 3000 && !testing_support::is_mount_point(view); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Without the mount, the write below would land in the bare folder underneath and say nothing
    // about the program.
    ASSERT_TRUE(testing_support::is_mount_point(view));
    write_file(view / "through.txt", "through\n");
    EXPECT_EQ(read_file(parent.path() / "source" / "through.txt"), "through\n");
    // No flags means an ordinary unmount, which the kernel refuses while a file in the view is
    // still open.
    ASSERT_EQ(::umount2(view.c_str(), 0), 0);
    auto ended = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.ok()) << ended.error();
    // Two different failures are kept apart: an error while waiting, checked above, and a wait
    // that ran out with the program still alive, which gives an empty value.
    ASSERT_TRUE(ended->has_value()) << "the program did not end when unmounted";
    EXPECT_EQ((*ended)->code, 0);

    // An option but neither folder, so the program must refuse before it mounts anything.
    auto wrong = process::run({.argv = {testing_support::passthrough_binary().string(), "--fold-case"}});
    ASSERT_TRUE(wrong.ok()) << wrong.error();
    EXPECT_EQ(wrong->status.code, 2);
    EXPECT_NE(wrong->err.find("needs a source folder and a mount point"), std::string::npos) << wrong->err;
}

// A test process killed with its mount standing: the program finds its pipe closed and takes the
// mount away itself.
TEST(PassthroughFolder, AMountOutlivesNoKilledTest) {
    const std::string why = testing_support::passthrough_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    const fs::path place = fs::canonical(parent.path());
    int told[2];
    // Close-on-exec keeps the write end out of the program the child starts. That program outlives
    // the child, and while it held the pipe the read loop below would not reach its end.
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    // The child ends by SIGKILL, which cannot be caught, so no destructor runs and nothing in this
    // process can unmount the view. It also never returns into the test runner.
    if (test == 0) {
        std::string failed;
        auto view = PassthroughFolder::mount(place, {.fold_case = true}, failed);
        const std::string said = view ? view->root().string() : "failed: " + failed;
        (void)!::write(told[1], said.data(), said.size());
        ::raise(SIGKILL);
    }
    ::close(told[1]);
    std::string root;
    char buffer[4096];
    // Reads until end of file, which comes once the parent's copy of the write end is closed and
    // the child is dead.
    for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) > 0;) root.append(buffer, static_cast<std::size_t>(n));
    ::close(told[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(test, &status, 0), test);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Checked before the wait below: if the child never had a mount, there would be none to find
    // and the test would pass without showing anything.
    ASSERT_FALSE(root.starts_with("failed")) << root;
    ASSERT_FALSE(root.empty());
    // The program needs a moment to notice the closed pipe, so its mount has up to a minute to go
    // away.
    for (int i = 0; i < 3000 && testing_support::mounted_below(place); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(testing_support::mounted_below(place)) << root << " is still mounted";
}

}  // namespace passthrough_folder
}  // namespace
