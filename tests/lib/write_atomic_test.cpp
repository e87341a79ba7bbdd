// Atomic state-file writes and setting aside unreadable files, on real files.
#include "lib/write_atomic.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "json/json.h"
#include "support/damaged_file.h"
#include "support/fifo_writer.h"
#include "support/files.h"
#include "support/limited_child.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempDir;

// Plain write for setting up a test: it creates or truncates the file. The stream is a temporary
// that closes at the end of the statement, so the bytes are in the file when this returns.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Hidden names are listed too, so a temporary left behind shows up in the comparisons. Sorting is
// needed because a directory iterator promises no order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Checks that make process-wide changes (limits, a dropped user) run in a forked child.
using testing_support::run_in_child;

TEST(WriteAtomic, IntoAMissingFolderFailsAndCreatesNothing) {
    TempDir dir;
    const auto result = tolvane::write_atomic(dir.path() / "missing" / "a.json", "{}");
    ASSERT_FALSE(result);
    // The prefix names the step that failed and the rest is the system's text for the error. Here
    // it is the opening of the temporary, so no bytes were written yet.
    EXPECT_EQ(result.error(), "open tmp: No such file or directory");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, ReplacesTheContentWithFreshPermissionsAndNoTemporaryLeft) {
    TempDir dir;
    const fs::path target = dir.path() / "preferences.json";
    // With a longer old text, a write in place without truncation would leave a tail that the
    // content check sees.
    write_file(target, "old content that is longer than the new one");
    ::chmod(target.c_str(), 0600);

    // Watch the folder to see the hidden sibling the bytes went through.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is added after the old file was written and asks just for creations, so setting up
    // the target leaves no event in the queue.
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);

    // New files normally ask for 0666, and 0666 without 027 gives 0640. The old file has 0600, so
    // finding 0640 afterwards proves that the mode was not copied from it. The mask belongs to the
    // whole process and is restored before an assertion can leave the test.
    const mode_t saved = ::umask(027);
    const auto result = tolvane::write_atomic(target, "{\n  \"a\": 1\n}");
    ::umask(saved);
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(testing_support::read_file(target), "{\n  \"a\": 1\n}");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"preferences.json"});
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, static_cast<fs::perms>(0640));

    // The buffer is read as an inotify_event below, so it must have that type's alignment.
    alignas(inotify_event) char events[4096];
    // The descriptor is non-blocking: without an event this returns -1 and the assertion below
    // fails, where a blocking read would hang.
    const ssize_t n = ::read(watch, events, sizeof events);
    ::close(watch);
    ASSERT_GT(n, 0);
    const auto* event = reinterpret_cast<const inotify_event*>(events);
    // The name is a dot, the target's name, ".tmp.", the process id and a random UUID; the fixed 4
    // and the class [89ab] are its version and variant digits.
    const std::regex form(R"(\.preferences\.json\.tmp\.)" + std::to_string(::getpid()) +
                          R"(\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    EXPECT_TRUE(std::regex_match(std::string(event->name), form)) << event->name;
}

TEST(WriteAtomic, EmptyContentMakesAnEmptyFile) {
    TempDir dir;
    // Empty content is a valid document to write, not a failure, and it must still produce a file.
    ASSERT_TRUE(tolvane::write_atomic(dir.path() / "a.json", ""));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "a.json"));
    EXPECT_EQ(fs::file_size(dir.path() / "a.json"), 0u);
}

// rename(2) replaces the link itself and does not follow it, so the file it points to keeps its
// bytes.
TEST(WriteAtomic, ASymlinkAtTheTargetIsReplacedAndItsDestinationUntouched) {
    TempDir dir;
    write_file(dir.path() / "elsewhere.json", "keep me");
    fs::create_symlink(dir.path() / "elsewhere.json", dir.path() / "a.json");
    ASSERT_TRUE(tolvane::write_atomic(dir.path() / "a.json", "new"));
    // symlink_status looks at the name itself; plain status would follow a link and could not tell
    // the two apart.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path() / "a.json")));
    EXPECT_EQ(testing_support::read_file(dir.path() / "a.json"), "new");
    EXPECT_EQ(testing_support::read_file(dir.path() / "elsewhere.json"), "keep me");
}

TEST(WriteAtomic, AFailedRenameLeavesTheFolderAsItWas) {
    TempDir dir;
    // A file cannot be renamed over a folder, so the failure comes at the last step, when the
    // temporary already exists and has to be removed again.
    fs::create_directories(dir.path() / "a.json");
    write_file(dir.path() / "a.json" / "inside", "x");
    const auto result = tolvane::write_atomic(dir.path() / "a.json", "{}");
    ASSERT_FALSE(result);
    // Just the step's name is compared; the system's reason after it is left open.
    EXPECT_TRUE(result.error().starts_with("rename: ")) << result.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
    EXPECT_EQ(testing_support::read_file(dir.path() / "a.json" / "inside"), "x");
}

TEST(WriteAtomic, AWriteFailingHalfWayLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "a.json";
    write_file(target, "old");
    // The ignored signal and the size limit would affect the whole test process, so they are set
    // in a child. It returns a text describing what went wrong, empty when all is well, which the
    // parent checks.
    const std::string problem = run_in_child([&]() -> std::string {
        // Past the file-size limit write(2) fails with EFBIG (the signal is ignored).
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 4096 bytes and the content 65536, so the first bytes still fit and the
        // write fails part of the way through.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
        const auto result = tolvane::write_atomic(target, std::string(64 * 1024, 'x'));
        if (result) return "the write succeeded past the file-size limit";
        if (result.error() != "write tmp: File too large") return "error: " + result.error();
        return "";
    });
    EXPECT_EQ(problem, "");
    // The folder is listed from the parent after the child is done: the old file alone, without a
    // partial temporary.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
    EXPECT_EQ(testing_support::read_file(target), "old");
}

// The descriptor of an open file of `pid` in `dir`: an unnamed one ("<dir>/#<inode> (deleted)") or
// a named temporary, as /proc shows it; empty when there is none.
std::string open_file_in(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    // The error code makes a process that has already ended give an empty range; without it the
    // constructor would throw.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor may be closed between the listing and this call; the error code is then set
        // and the entry is passed over.
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        // The added slash keeps a neighbour from matching: with the folder "/tmp/x", "/tmp/xy/a"
        // does not count.
        if (!ec && target.starts_with(dir.string() + "/")) return target;
    }
    return {};
}

TEST(WriteAtomic, AWriterKilledWhileItWritesLeavesNothingBehind) {
    TempDir dir;
    const fs::path target = dir.path() / "a.json";
    write_file(target, "old");
    // The writer is killed once /proc shows its file open in the folder (a large write, flushed to
    // disk, stays open long enough); a writer that ended first is tried again.
    std::string seen;
    // Seeing the file open is a matter of timing, so up to five writers are started; the loop ends
    // with the first one caught.
    for (int attempt = 0; attempt < 5 && seen.empty(); ++attempt) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must not run on into the rest of the test, and `_exit` also skips the exit
        // handlers and buffered output it inherited from the parent.
        if (pid == 0) {
            (void)tolvane::write_atomic(target, std::string(std::size_t{64} << 20, 'x'));
            ::_exit(0);
        }
        // With WNOHANG, waitpid gives 0 while the child runs, so this polls /proc until a file
        // shows up or the child ends.
        int status = 0;
        while (seen.empty() && ::waitpid(pid, &status, WNOHANG) == 0) seen = open_file_in(pid, dir.path());
        // `seen` is set only after waitpid reported the child as still running, so it has not been
        // reaped and the pid still belongs to it. In the other case the poll itself reaped it, and
        // it must be neither killed nor waited for again.
        if (!seen.empty()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        write_file(target, "old");
    }
    ASSERT_FALSE(seen.empty()) << "the writer never showed its file open";
    // /proc adds " (deleted)" for an open file that has no name in any folder. The kernel frees
    // such a file with its last descriptor, so a killed writer needs no cleaning up; a named
    // temporary would fail here.
    EXPECT_TRUE(seen.ends_with(" (deleted)")) << seen;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
    EXPECT_EQ(testing_support::read_file(target), "old");
}

TEST(WriteAtomic, PathsWithoutAFileNameAreRefused) {
    TempDir dir;
    // The empty path and the root count as having no parent. The others have one but no usable
    // last part: "..", ".", the empty name std::filesystem gives "sub/", and a name with the byte
    // 0xff, which never occurs in UTF-8.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"", "path has no parent"},
        {"/", "path has no parent"},
        {dir.path() / "..", "invalid file name"},
        {dir.path() / ".", "invalid file name"},
        {dir.path() / "sub/", "invalid file name"},
        {dir.path() / "bad\xff.json", "invalid file name"},
    };
    for (const auto& [path, error] : cases) {
        const auto result = tolvane::write_atomic(path, "{}");
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), error) << path;
    }
    // The refusals come before anything is created: no temporary and no "sub" folder.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Two writers replace one file while a reader reads it: every read sees one whole document.
TEST(WriteAtomic, ReadersNeverSeeATornOrEmptyFile) {
    TempDir dir;
    const fs::path target = dir.path() / "state.json";
    // Each document is filled with a single letter, so a cut text or a mix of two writes equals
    // neither `a` nor `b`.
    const auto document = [](char fill) {
        return "{\n  \"fill\": \"" + std::string(16 * 1024, fill) + "\",\n  \"end\": true\n}";
    };
    const std::string a = document('a'), b = document('b');
    // The target must exist before the threads start, or the first reads could find no file and
    // count as bad.
    ASSERT_TRUE(tolvane::write_atomic(target, a));

    std::atomic<bool> done{false};
    std::atomic<int> writes{0}, failures{0};
    // Runs on both threads until `done` is set. Failures are counted here and checked after the
    // joins, so a failed write does not end the loop.
    const auto writer = [&](const std::string& content) {
        while (!done) {
            if (tolvane::write_atomic(target, content))
                ++writes;
            else
                ++failures;
        }
    };
    std::thread first(writer, a), second(writer, b);
    int bad = 0;
    std::string example;
    for (int i = 0; i < 10'000; ++i) {
        const std::string seen = testing_support::read_file(target);
        const auto parsed = json::parse(seen);
        // The counter is raised only for a bad read, because `&&` skips it otherwise; the value
        // before the increment is 0 just once, so the first bad text is kept as the example.
        if ((!parsed || (seen != a && seen != b)) && bad++ == 0)
            example = seen.substr(0, 80) + "... (" + std::to_string(seen.size()) + " bytes)";
    }
    // This must come before the joins, since the writers leave their loop on nothing else.
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(bad, 0) << "for example: " << example;
    EXPECT_EQ(failures.load(), 0);
    // Without this check the test could pass although neither thread ever replaced the file; the
    // first write above is not counted.
    EXPECT_GT(writes.load(), 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// The two texts differ, so the content shows which copy survived: the file just set aside wins
// over the older one.
TEST(SetAside, ReplacesAnOlderUnreadableCopy) {
    TempDir dir;
    write_file(dir.path() / "a.json", "{newer");
    write_file(dir.path() / "a.json.unreadable", "{older");
    // The capture starts after the set-up and sees the log of this one call.
    LogCapture capture;
    const auto outcome = tolvane::set_aside_unreadable(dir.path() / "a.json");
    EXPECT_TRUE(outcome.moved);
    EXPECT_EQ(outcome.new_path, dir.path() / "a.json.unreadable");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json.unreadable"});
    EXPECT_EQ(testing_support::read_file(dir.path() / "a.json.unreadable"), "{newer");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::warn);
    EXPECT_EQ(lines[0].target, "tolvane_desktop_lib");
    // The path lies outside an account folder, so the line names it in full; the next test shows
    // the shortened form.
    EXPECT_EQ(lines[0].message, (dir.path() / "a.json").string() + ": unreadable; moved to " +
                                    (dir.path() / "a.json.unreadable").string() + " and rebuilt");
}

TEST(SetAside, PathsInAnAccountFolderAreLoggedBelowIt) {
    TempDir dir;
    // The part up to and including "user_01" must not appear in the line; both the old and the new
    // path begin at "data/".
    const fs::path data = dir.path() / "accounts" / "user_01" / "data";
    fs::create_directories(data);
    write_file(data / "storage.json", "{");
    LogCapture capture;
    EXPECT_TRUE(tolvane::set_aside_unreadable(data / "storage.json").moved);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                      "data/storage.json: unreadable; moved to data/storage.json.unreadable and rebuilt"});
}

TEST(SetAside, AMissingFileIsNotMovedAndAnOlderCopyIsKept) {
    TempDir dir;
    write_file(dir.path() / "a.json.unreadable", "{older");
    LogCapture capture;
    // A failed rename leaves its destination alone, so the older copy survives as long as nothing
    // removes it beforehand.
    const auto outcome = tolvane::set_aside_unreadable(dir.path() / "a.json");
    EXPECT_FALSE(outcome.moved);
    EXPECT_EQ(outcome.error, "No such file or directory");
    EXPECT_EQ(testing_support::read_file(dir.path() / "a.json.unreadable"), "{older");
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{(dir.path() / "a.json").string() +
                                       ": unreadable and not set aside: No such file or directory"});
}

TEST(SetAside, AFolderThatRefusesTheRenameLeavesTheFileAsItWas) {
    TempDir dir;
    constexpr uid_t nobody = 65534;
    // The test folder must be searchable by the unprivileged user; the locked folder is theirs,
    // without write permission.
    ::chmod(dir.path().c_str(), 0711);
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    write_file(locked / "a.json", "{broken");
    write_file(locked / "a.json.unreadable", "{older");
    // Only root may give files away; an ordinary user running the tests already owns them.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(locked.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown((locked / "a.json").c_str(), nobody, nobody), 0);
    }
    // 0500 lets the owner list and enter the folder but not rename entries in it. It is set after
    // the files were written, because an ordinary user could not create them any more.
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);

    const std::string problem = run_in_child([&]() -> std::string {
        // Groups go first, then the group id, and the user id last: once the process is no longer
        // root it may not change the others. The step cannot be undone, which is why it happens in
        // a child.
        if (::geteuid() == 0) {
            // Root ignores folder permissions: act as an ordinary user, or the check proves nothing.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                return "could not drop privileges";
        }
        // access(2) checks with the real user id, which setresuid changed as well. If writing were
        // still possible, the refusal tested below would not occur.
        if (::access(locked.c_str(), W_OK) == 0) return "the folder is still writable";
        LogCapture capture;
        const auto outcome = tolvane::set_aside_unreadable(locked / "a.json");
        if (outcome.moved) return "moved";
        if (outcome.error != "Permission denied") return "error: " + outcome.error;
        const auto lines = capture.messages();
        const std::string expected = (locked / "a.json").string() + ": unreadable and not set aside: Permission denied";
        if (lines != std::vector<std::string>{expected}) return "log: " + ::testing::PrintToString(lines);
        return "";
    });
    ::chmod(locked.c_str(), 0700);
    // Write permission is already back at this point, so the temporary folder can be cleared
    // whatever these checks find.
    EXPECT_EQ(problem, "");
    EXPECT_EQ(testing_support::read_file(locked / "a.json"), "{broken");
    EXPECT_EQ(testing_support::read_file(locked / "a.json.unreadable"), "{older");
}

TEST(LogPath, AccountFoldersAreShownFromInside) {
    // The part after "accounts/<name>/" is shown and the account folder itself becomes ".".
    // Without a name below "accounts", or with another spelling such as "Accounts", the path stays
    // whole. "./" and double slashes are tidied up, and the invalid byte 0xff becomes U+FFFD, the
    // bytes ef bf bd. The test creates none of these folders, so the text alone decides.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"/home/u/.local/share/com.tolvane.desktop/accounts/user_01/data/workspaces/1a2b3c4d/workspace.json",
         "data/workspaces/1a2b3c4d/workspace.json"},
        {"/home/u/.local/share/com.tolvane.desktop/accounts/user_01", "."},
        {"/home/u/.local/share/com.tolvane.desktop/accounts/user_01/", "."},
        {"/home/u/.local/share/com.tolvane.desktop/accounts", "/home/u/.local/share/com.tolvane.desktop/accounts"},
        {"/tmp/x", "/tmp/x"},
        {"/a", "/a"},
        {"/srv/accounts/team/notes.txt", "notes.txt"},
        {"/srv/accounts/team/./data//a.json", "data/a.json"},
        {"accounts/u", "."},
        {"/x/accounts/u/bad\xff.json", "bad\xef\xbf\xbd.json"},
        {"/x/Accounts/u/a.json", "/x/Accounts/u/a.json"},
    };
    for (const auto& [path, shown] : cases) EXPECT_EQ(accounts::log_path(path), shown) << path;
}

// Files other programs leave where the core reads: a pipe (its writer waits to hand over a text), a
// link to an endless device and a huge sparse file answer "nothing there" at once without being
// read; a file over the caller's limit too; a small regular file still reads.
TEST(ReadOrNone, OnlySmallRegularFilesAreRead) {
    enum class Kind { fifo, dev_zero_link, sparse_2_gib, over_limit, normal };
    struct Case {
        const char* name;
        Kind kind;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"fifo", Kind::fifo, std::nullopt},
        {"link to dev zero", Kind::dev_zero_link, std::nullopt},
        {"2 GiB sparse file", Kind::sparse_2_gib, std::nullopt},
        {"over the limit", Kind::over_limit, std::nullopt},
        {"normal file", Kind::normal, "{}"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path file = dir.path() / (std::string(c.name) + ".json");
        // Stays null except for the pipe, whose writer has to live until both reads of this round
        // are over.
        std::unique_ptr<testing_support::FifoWriter> writer;
        std::uint64_t limit = tolvane::READ_OR_NONE_LIMIT;
        switch (c.kind) {
            case Kind::fifo:
                writer = std::make_unique<testing_support::FifoWriter>(file, "{}");
                ASSERT_TRUE(writer->made());
                break;
            case Kind::dev_zero_link: fs::create_symlink("/dev/zero", file); break;
            case Kind::sparse_2_gib:
                testing_support::write_file(file, "");
                // Resizing extends the file to 2 GiB without writing data, so the case costs
                // almost no disk space.
                fs::resize_file(file, std::uint64_t{2} << 30);
                break;
            case Kind::over_limit:
                testing_support::write_file(file, "{\"a\":1}");
                // The text is 7 bytes long, so a limit of 4 turns an ordinary file into one that
                // is too large.
                limit = 4;
                break;
            case Kind::normal: testing_support::write_file(file, "{}"); break;
        }
        EXPECT_EQ(tolvane::read_or_none(file, limit), c.expected) << c.name;
        // The second call checks the default limit; the lowered one is the whole point of the
        // excluded case.
        if (c.kind != Kind::over_limit) {
            EXPECT_EQ(tolvane::read_or_none(file), c.expected) << c.name;
        }
    }
}

// The one reader of state files, as the stores see it: a pipe (whose writer waits to hand over a
// text), a link to /dev/zero, a folder, a link to a folder and a 2 GiB sparse file are each a
// failure with its text at once, unread; so is a file over the caller's cap, and a link where links
// are not followed. A missing file is none; a small regular file reads whole.
TEST(ReadRegularIfExists, EveryFileButASmallRegularOneFailsAtOnceWithItsText) {
    TempDir dir;
    // 1 << 20 is 1048576, the number in the expected text for the sparse file.
    constexpr std::uint64_t LIMIT = 1 << 20;
    // Links are followed by default, so a link to a folder fails with the same text as a folder.
    const std::map<testing_support::Damage, std::string> expected = {
        {testing_support::Damage::fifo, "not a regular file"},
        {testing_support::Damage::dev_zero_link, "not a regular file"},
        {testing_support::Damage::folder, "Is a directory"},
        {testing_support::Damage::folder_link, "Is a directory"},
        {testing_support::Damage::sparse_2_gib, "larger than 1048576 bytes"},
    };
    for (const auto& [damage, text] : expected) {
        SCOPED_TRACE(testing_support::damage_name(damage));
        const fs::path file = dir.path() / "state.json";
        auto writer = testing_support::put_damage(file, damage, "{}");
        const auto read = tolvane::read_regular_if_exists(file, LIMIT);
        // A successful read holds an optional text, hence the two dereferences when the message is
        // built.
        ASSERT_FALSE(read) << "read " << (read->has_value() ? **read : std::string("nothing"));
        EXPECT_EQ(read.error(), text);
        EXPECT_TRUE(testing_support::damage_still_there(file, damage));
        // The writer is let go before its pipe is removed. remove_all is used because some of the
        // damage is a folder, and it frees the name for the next round.
        writer.reset();
        fs::remove_all(file);
    }

    const fs::path file = dir.path() / "small.json";
    testing_support::write_file(file, "{\"a\":1}");
    EXPECT_EQ(tolvane::read_regular_if_exists(file, LIMIT).value(), std::optional<std::string>("{\"a\":1}"));
    EXPECT_EQ(tolvane::read_regular_if_exists(file, 4).error(), "larger than 4 bytes");
    // The outer result succeeds and the inner optional is empty, which keeps a missing file apart
    // from one that could not be read.
    EXPECT_EQ(tolvane::read_regular_if_exists(dir.path() / "missing.json", LIMIT).value(), std::nullopt);
    fs::create_symlink(file, dir.path() / "link.json");
    EXPECT_EQ(tolvane::read_regular_if_exists(dir.path() / "link.json", LIMIT).value(),
              std::optional<std::string>("{\"a\":1}"));
    // The last argument turns following links off; the same link was read through just above.
    EXPECT_EQ(tolvane::read_regular_if_exists(dir.path() / "link.json", LIMIT, false).error(), "a symbolic link");
}

}  // namespace
