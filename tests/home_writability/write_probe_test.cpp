// The write probe on real folders: which folders are probed (watched with inotify), what nobody is
// refused, an ACL that grants what the mode bits deny, a probe that cannot be removed, paths that
// would lead out of the workspace folder, and the texts of the Save's refusal, the drafts view and
// the integrity advisory. Root passes every permission check, so the refusals run again as nobody.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "home_writability/cloud_tree.h"
#include "home_writability/home_writability.h"
#include "process/process.h"
#include "support/as_nobody.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace write_probe_test {

namespace fs = std::filesystem;
namespace hw = home_writability;
using home_writability_testing::CloudTree;
using references::ReferenceKind;
using Lines = std::vector<std::string>;

// Creations and removals in the watched folders, as "create <folder>/<name>" and
// "delete <folder>/<name>", in the order the kernel reports them.
class ProbeWatch {
public:
    // IN_NONBLOCK makes the read in events() return when the queue is empty instead of hanging the
    // test. A watch is not recursive: it reports direct entries only, so every folder where a
    // probe could land has to be passed in itself.
    explicit ProbeWatch(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const fs::path& folder : folders) {
            const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_DELETE);
            EXPECT_GE(wd, 0) << folder << ": " << errno;
            // The kernel reports a watch number, not a path; this map turns it back into the
            // folder. Watching one folder under two spellings yields the same number, and the
            // later spelling would replace the earlier.
            folders_[wd] = folder;
        }
    }
    ~ProbeWatch() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    ProbeWatch(const ProbeWatch&) = delete;
    ProbeWatch& operator=(const ProbeWatch&) = delete;

    // Drains the queue, so a second call returns only what happened since the first. The tests use
    // this to check a later step on its own; call it once the probing is done.
    Lines events() {
        Lines out;
        // The events are parsed in place through a pointer cast, so the buffer needs the alignment
        // of the event struct. One read returns whole events, never a part of one.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // An empty queue gives -1 with EAGAIN, the usual way out of the loop. Any other read
            // error ends it the same way, and the events gathered so far are returned.
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A name is padded with null bytes up to len, and building the string from the
                // char pointer stops at the first of them. With len zero there is no name to read.
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                out.push_back(std::string(event->mask & IN_CREATE ? "create " : "delete ") +
                              (folders_[event->wd] / name).string());
                // Records vary in size: a fixed header followed by len bytes of padded name.
                // Stepping by the header alone would land inside the name and misread the next
                // event.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return out;
    }

private:
    int fd_;
    std::map<int, fs::path> folders_;
};

// Matches the whole name, not a part: the fixed prefix, then a lowercase version 4 UUID. That
// version puts a 4 at the start of the third group and one of 8, 9, a or b at the start of the
// fourth.
bool is_probe_name(const std::string& name) {
    static const std::regex probe(
        R"(\.tolvane-write-probe-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    return std::regex_match(name, probe);
}

// Keeps the logged order and drops other levels. Callers compare the whole list, so one unexpected
// extra warning fails a test just as a missing one does.
Lines warnings(const testing_support::LogCapture& logs) {
    Lines out;
    for (const auto& line : logs.lines()) {
        if (line.level == logging::Level::warn) out.push_back(line.message);
    }
    return out;
}

// The count covers all paths passed over, while only the first is quoted. A call given "../x/y"
// and then one more outside path expects a count of 2 and the text "../x/y".
std::string leading_out_warning(std::size_t count, const std::string& first) {
    return "write probe passed over " + std::to_string(count) +
           " path(s) that could lead out of the workspace folder, the first \"" + first +
           "\"; they are neither probed nor listed as blocked";
}

// False covers both a program that could not be run and one that reported failure, so a caller can
// skip its test on either. The status is read only after run.ok(), as there is none otherwise.
bool run_setfacl(const fs::path& folder, const std::string& entry) {
    auto run = process::run({.argv = {"setfacl", "-m", entry, folder.string()}});
    return run.ok() && run->status.success();
}

bool run_chattr(const fs::path& folder, const std::string& flag) {
    auto run = process::run({.argv = {"chattr", flag, folder.string()}});
    return run.ok() && run->status.success();
}

// parent_key drops empty and "." components and the last real one, but keeps ".." as it stands.
// stays_inside says no to a leading slash or to any component that is exactly "..", judging the
// text alone without looking at the disk.
TEST(WriteProbePaths, ParentKeyAndStaysInsideFollowTheTable) {
    struct PathCase {
        std::string path;
        std::string parent;
        bool inside;
    };
    // "./a/./b//c.txt" reduces to a, b, c.txt and so to the parent "a/b"; "a/b/" ends at b and
    // gives "a". "..." and "..b" are ordinary names. "a/.." is refused although it would only lead
    // back to the workspace folder.
    const PathCase cases[] = {
        {"a/b/c.txt", "a/b", true},
        {"top.txt", "", true},
        {"./a/./b//c.txt", "a/b", true},
        {"a/b/", "a", true},
        {"", "", true},
        {"a/..b/c", "a/..b", true},
        {"...", "", true},
        {"../x/y", "../x", false},
        {"a/../../x", "a/../..", false},
        {"a/..", "a", false},
        {"/etc/x", "etc", false},
        {"//x/y", "x", false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(hw::parent_key(c.path), c.parent);
        EXPECT_EQ(hw::stays_inside(c.path), c.inside);
    }
}

// As root every probe succeeds, so what the probe touches shows what it tested: a folder whose
// owner bits allow writing is never probed, each governing folder is probed once (and the probe
// removed), and a path leading out of the workspace folder touches nothing outside it.
TEST(WriteProbe, EachGoverningFolderIsProbedOnceAndOnlyWhenItsBitsSayNo) {
    if (::geteuid() != 0) GTEST_SKIP() << "as another user the owner of a 0555 folder cannot create in it";
    CloudTree tree;
    const fs::path ro = tree.folder("a/ro", 0555);
    const fs::path open = tree.folder("a/open");
    const fs::path g = tree.folder("g", 0555);
    // This is where "../x/y" leads. With mode 0555 its bits say no, so if the path were not passed
    // over, a probe would be tried here and the watch would show it.
    const fs::path outside = tree.home().parent_path() / "x";
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0555);
    // The watch has to exist before the probing starts, because inotify reports nothing from
    // earlier. The workspace folder and "a" are included so that a probe made in a wrong parent is
    // seen too.
    ProbeWatch watch({tree.home(), tree.home() / "a", ro, open, g, outside});
    testing_support::LogCapture logs(logging::Level::warn);

    // Three paths fall to a/ro, one of them through "missing", which does not exist, so the
    // nearest existing folder above it governs. Two fall to g, two to folders with write bits, and
    // two lead outside. That makes two probes for nine paths.
    const Lines paths = {"a/ro/x.txt", "a/open/w.txt", "a/ro/y.txt", "a/ro/missing/z.txt", "g/b/c.txt",
                         "../x/y",     "g/b/d.txt",    "top.txt",    (outside / "y").string()};
    EXPECT_EQ(hw::blocked_writes(tree.home(), paths), std::vector<hw::BlockedWrite>{});

    const Lines events = watch.events();
    // Two probes, each created and removed, make four events. This must be an ASSERT because the
    // loop below indexes into the list.
    ASSERT_EQ(events.size(), 4u) << testing::PrintToString(events);
    // Positions 0 and 2 are the creations, each followed directly by its own removal. Which of the
    // two folders comes first is left open.
    for (std::size_t at : {0u, 2u}) {
        const std::string created = events[at];
        ASSERT_TRUE(created.starts_with("create ")) << created;
        // "create " is seven characters long, and so is "delete ", so cutting seven leaves the
        // path.
        const fs::path probe = created.substr(7);
        EXPECT_TRUE(is_probe_name(probe.filename().string())) << probe;
        EXPECT_EQ(events[at + 1], "delete " + probe.string());
        EXPECT_TRUE(probe.parent_path() == ro || probe.parent_path() == g) << probe;
    }
    // Each probe was in ro or g; being in different folders, they account for one each.
    EXPECT_NE(fs::path(events[0].substr(7)).parent_path(), fs::path(events[2].substr(7)).parent_path());
    EXPECT_EQ(warnings(logs), Lines{leading_out_warning(2, "../x/y")});
    EXPECT_EQ(tree.probe_files_left(), Lines{});

    // The drafts view probes the same way and answers nothing blocked.
    EXPECT_EQ(hw::json_of(hw::blocked_drafts(tree.home(), {"../x/y", "a/open/q"})).dump(),
              R"({"paths":[],"folder_count":0,"remedy":"","cloud_kind":""})");
    // The first call to events() emptied the queue, so this covers the drafts call alone: one path
    // leads out and a/open has its write bit, so neither is probed.
    EXPECT_EQ(watch.events(), Lines{});
}

// A folder off the cloud is never probed, even when its folders are read-only.
// A governing folder reached through a link that leads out of the workspace folder is never
// probed through it, whatever the bits of the folder it leads to say: nothing is created there.
TEST(WriteProbe, ALinkLeadingOutOfTheFolderIsNeverProbedThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "as another user the owner of a 0555 folder cannot create in it";
    CloudTree tree;
    const fs::path outside = tree.root() / "outside";
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0555);
    tree.folder("a");
    // As text these paths stay inside the workspace folder, so a check on the components alone
    // would accept them; only resolving the link shows where they go. Both an absolute and a
    // relative target are covered, the relative one computed from the folder that holds the link,
    // where it is resolved.
    fs::create_directory_symlink(outside, tree.home() / "a" / "absolute");
    fs::create_directory_symlink(fs::relative(outside, tree.home() / "a"), tree.home() / "a" / "relative");
    ProbeWatch watch({outside});

    // In the third path "z" does not exist behind the link, so the nearest existing folder is
    // again the link's target outside.
    const auto blocked = hw::blocked_writes(tree.home(), {"a/absolute/x.txt", "a/relative/y.txt", "a/absolute/z/w"});

    EXPECT_EQ(watch.events(), Lines{});
    // The target is read-only, yet the paths are not reported as blocked either.
    EXPECT_TRUE(blocked.empty());
    EXPECT_EQ(tree.probe_files_left(), std::vector<std::string>{});
}

TEST(WriteProbe, TheDraftsViewOfAFolderOffTheCloudIsEmptyAndProbesNothing) {
    testing_support::TempDir dir;
    // The folder "ro" has bits that would call for a probe on a cloud drive. Here nothing else
    // stands in the way, so the silent watch shows that the location alone decides.
    const fs::path home = dir.path() / "Documents" / "ws";
    fs::create_directories(home / "ro");
    ::chmod((home / "ro").c_str(), 0555);
    ProbeWatch watch({home, home / "ro"});

    const hw::BlockedDrafts drafts = hw::blocked_drafts(home, {"ro/x.txt", "ro/y.txt", "top.txt"});

    EXPECT_EQ(hw::json_of(drafts).dump(), R"({"paths":[],"folder_count":0,"remedy":"","cloud_kind":""})");
    EXPECT_EQ(watch.events(), Lines{});
    ::chmod((home / "ro").c_str(), 0755);
}

// A probe created in a folder that refuses its removal (an append-only folder: root may create in
// it but nobody may remove from it) is left where it is, logged, and counts as blocked.
TEST(WriteProbe, AProbeThatCannotBeRemovedIsLeftLoggedAndCountsAsBlocked) {
    CloudTree tree;
    const fs::path stuck = tree.folder("stuck", 0555);  // the mode first: an append-only folder keeps its mode
    if (::geteuid() != 0 || !run_chattr(stuck, "+a")) GTEST_SKIP() << "needs root on a file system with chattr +a";
    // Clears the flag on every way out, including a failed ASSERT, since the folder's entries
    // cannot be deleted while it is set. Being declared after the tree, it is destroyed before it,
    // so the tree's own cleanup finds the folder removable. Clearing twice does no harm.
    struct Unstick {
        fs::path folder;
        ~Unstick() { run_chattr(folder, "-a"); }
    } unstick{stuck};
    testing_support::LogCapture logs(logging::Level::warn);

    const std::vector<hw::BlockedWrite> blocked = hw::blocked_writes(tree.home(), {"stuck/x.txt", "stuck/sub/y.txt"});

    // "stuck/sub" does not exist, so both paths are governed by "stuck". One failed removal blocks
    // both, and each is listed with that folder.
    EXPECT_EQ(blocked, (std::vector<hw::BlockedWrite>{{"stuck/x.txt", "stuck"}, {"stuck/sub/y.txt", "stuck"}}));
    // Removal from an append-only folder fails with EPERM, hence this system text and not
    // "Permission denied". There is one warning for the folder, not one for each path.
    EXPECT_EQ(warnings(logs),
              Lines{"write probe could not clean up in \"" + stuck.string() + "\": Operation not permitted"});
    const Lines left = tree.probe_files_left();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_probe_name(fs::path(left[0]).filename().string())) << left[0];
    // probe_files_left gives paths relative to the tree's root, so the folder is brought to the
    // same form here, and the root is put back in front for the removal below.
    EXPECT_EQ(fs::path(left[0]).parent_path(), fs::relative(stuck, tree.root()));
    // The flag must go first; fs::remove would throw while the folder still refuses removals.
    run_chattr(stuck, "-a");
    fs::remove(tree.root() / left[0]);
}

// Runs as nobody in a child of this binary: the probe's answers on a tree root owns.
constexpr const char* CHILD_PROBE_HOMES = "TOLVANE_WRITE_PROBE_HOMES";

// One environment variable carries three folders joined by '|', so none of them may contain that
// character. Each answer is printed as one tagged line, which lets the parent pick it out from the
// test runner's own output.
void print_probe_answers(const std::string& homes) {
    const std::size_t bar = homes.find('|');
    const std::size_t bar2 = homes.find('|', bar + 1);
    const fs::path drive = homes.substr(0, bar);
    // For "A|B|C" the bars are at 1 and 3, so the middle part starts at 2 and is 3 - 1 - 1 = 1
    // character long.
    const fs::path dropbox = homes.substr(bar + 1, bar2 - bar - 1);
    const fs::path closed_top = homes.substr(bar2 + 1);
    testing_support::LogCapture logs(logging::Level::warn);
    // The absolute path begins with the workspace folder's own text and then climbs out with "..",
    // so comparing prefixes would not catch it. "a/file.txt/x" has a file where a folder is
    // needed. The repeated first path shows that repeats are kept in the answer.
    const Lines paths = {"a/ro/x.txt", "a/open/w.txt", "a/ro/y.txt", "g/b/c.txt",    "../x/y",
                         "g/b/d.txt",  "top.txt",      "a/file.txt/x", "/" + drive.relative_path().string() + "/../x/z",
                         "a/ro/x.txt"};
    for (const hw::BlockedWrite& entry : hw::blocked_writes(drive, paths)) {
        std::cout << "BLOCKED[" << entry.path << "|" << entry.folder << "]" << std::endl;
    }
    std::cout << "DRAFTS[" << hw::json_of(hw::blocked_drafts(drive, paths)).dump() << "]" << std::endl;
    std::cout << "DROPBOX[" << hw::json_of(hw::blocked_drafts(dropbox, {"ro/x.txt", "ok.txt"})).dump() << "]"
              << std::endl;
    std::cout << "TOP[" << hw::blocked_save_message("S", ReferenceKind::google_drive, hw::blocked_writes(closed_top, {"top.txt"}))
              << "]" << std::endl;
    // Printed last, so the warnings of all the calls above come together. The two calls on the
    // drive folder pass over the same two paths and log one warning each; the other folders add
    // none.
    for (const std::string& warning : warnings(logs)) std::cout << "WARN[" << warning << "]" << std::endl;
}

TEST(WriteProbeAsNobody, ReadOnlyFoldersAreListedAndNothingOutsideIsTouched) {
    // The child runs this same test and must take this branch before the user check below, which
    // would skip it because it is not root.
    if (const char* homes = std::getenv(CHILD_PROBE_HOMES)) {
        print_probe_answers(homes);
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a case as nobody";
    CloudTree drive;
    const fs::path ro = drive.folder("a/ro", 0555);
    drive.folder("a/open");  // root's 0755: nobody cannot write here, but the owner bits say yes
    const fs::path g = drive.folder("g", 0555);
    testing_support::write_file(drive.home() / "a" / "file.txt", "a file where a folder could be");
    const fs::path outside = drive.home().parent_path() / "x";
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0555);
    CloudTree dropbox("Dropbox");
    dropbox.folder("ro", 0555);
    // Here the workspace folder itself is read-only, so the governing folder of "top.txt" is the
    // empty key and the message says "this folder" instead of a quoted name.
    CloudTree closed_top("Library/CloudStorage/GoogleDrive-top");
    ::chmod(closed_top.home().c_str(), 0555);
    // The child needs search permission on each root to reach the folders below it.
    for (const CloudTree* tree : {&drive, &dropbox, &closed_top}) ::chmod(tree->root().c_str(), 0755);

    // The name must stay exactly that of this test, because the branch at its top is what prints
    // the answers.
    auto run = testing_support::rerun_as_nobody(
        "WriteProbeAsNobody.ReadOnlyFoldersAreListedAndNothingOutsideIsTouched",
        {{CHILD_PROBE_HOMES,
          drive.home().string() + "|" + dropbox.home().string() + "|" + closed_top.home().string()}});
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->status.success()) << run->out << run->err;

    Lines printed;
    for (std::size_t start = 0; start < run->out.size();) {
        const std::size_t end = run->out.find('\n', start);
        // Without a final newline, end is npos; the length is then huge and substr cuts it to what
        // is left. The break below must come before start = end + 1, which would wrap to 0 and
        // repeat the loop forever.
        const std::string line = run->out.substr(start, end - start);
        for (const char* tag : {"BLOCKED[", "DRAFTS[", "DROPBOX[", "TOP[", "WARN["}) {
            if (line.starts_with(tag)) printed.push_back(line);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const std::string leading_out = leading_out_warning(2, "../x/y");
    // "a/open/w.txt" is absent although nobody cannot write there: the owner bits say yes, so no
    // probe is made. In the drafts answer the paths keep their order and the repeat, while
    // folder_count counts a/ro and g once each.
    EXPECT_EQ(printed,
              (Lines{
                  "BLOCKED[a/ro/x.txt|a/ro]",
                  "BLOCKED[a/ro/y.txt|a/ro]",
                  "BLOCKED[g/b/c.txt|g]",
                  "BLOCKED[g/b/d.txt|g]",
                  "BLOCKED[a/ro/x.txt|a/ro]",
                  R"(DRAFTS[{"paths":["a/ro/x.txt","a/ro/y.txt","g/b/c.txt","g/b/d.txt","a/ro/x.txt"],"folder_count":2,)"
                  R"("remedy":"Google Drive needs Content manager access — change the folder's sharing settings, or ask )"
                  R"(a drive Manager.","cloud_kind":"google_drive"}])",
                  R"(DROPBOX[{"paths":["ro/x.txt"],"folder_count":1,"remedy":"","cloud_kind":"dropbox"}])",
                  "TOP[tolvane:user-message: Couldn't save session 'S': this folder is read-only on your computer, so "
                  "Tolvane can't publish into it. Your work is safe in the session and your folder is unchanged. "
                  "Editing on the web works, but saving from Tolvane needs Content manager access — check the "
                  "folder's sharing settings in Google Drive, or ask a drive Manager to upgrade your role. You can "
                  "also save these files somewhere else in the folder.]",
                  "WARN[" + leading_out + "]",
                  "WARN[" + leading_out + "]",
              }))
        << run->out << run->err;
    EXPECT_EQ(drive.probe_files_left(), Lines{});
}

// A 0555 folder with an ACL entry that lets nobody write: the mode bits say no, the probe says
// yes (created once for both paths, and removed), so nothing is reported; a 0555 folder without
// such an entry still is.
TEST(WriteProbeAsNobody, AnAclThatGrantsWritesLetsTheProbeThrough) {
    // In this test the variable holds a single folder, not three. An "acl" path stands on each
    // side of the "ro" one, so probing once per folder cannot rest on the paths being neighbours.
    if (const char* home = std::getenv(CHILD_PROBE_HOMES)) {
        for (const hw::BlockedWrite& entry : hw::blocked_writes(home, {"acl/f.txt", "ro/h.txt", "acl/g.txt"})) {
            std::cout << "BLOCKED[" << entry.path << "|" << entry.folder << "]" << std::endl;
        }
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a case as nobody";
    CloudTree tree;
    const fs::path acl = tree.folder("acl", 0555);
    tree.folder("ro", 0555);
    // The ACL goes on after the mode. setfacl widens the ACL mask, shown as the group bits, and
    // leaves the owner bits at r-x, which still say no. A chmod to 0555 afterwards would narrow
    // the mask and take the write away again.
    if (!run_setfacl(acl, "u:nobody:rwx")) GTEST_SKIP() << "the file system takes no ACLs (or setfacl is missing)";
    ::chmod(tree.root().c_str(), 0755);
    // inotify reports changes by any process, so a watch set up here sees what the child does.
    ProbeWatch watch({acl});

    auto run = testing_support::rerun_as_nobody("WriteProbeAsNobody.AnAclThatGrantsWritesLetsTheProbeThrough",
                                                {{CHILD_PROBE_HOMES, tree.home().string()}});
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->status.success()) << run->out << run->err;

    // This line proves that the child ran and was refused somewhere; without it, empty output
    // would satisfy the next check.
    EXPECT_NE(run->out.find("BLOCKED[ro/h.txt|ro]"), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("BLOCKED[acl/"), std::string::npos) << run->out;
    const Lines events = watch.events();
    ASSERT_EQ(events.size(), 2u) << testing::PrintToString(events);
    EXPECT_TRUE(events[0].starts_with("create " + acl.string() + "/.tolvane-write-probe-")) << events[0];
    EXPECT_EQ(events[1], "delete " + events[0].substr(7));
    EXPECT_EQ(tree.probe_files_left(), Lines{});
}

TEST(BlockedSaveMessage, NamesTheFoldersAndTheRemedyAsTheTableSays) {
    const auto under = [](std::vector<std::string> folders) {
        std::vector<hw::BlockedWrite> blocked;
        // The members of a braced list are evaluated left to right, so the path is built from the
        // folder name before the name is moved away.
        for (std::string& folder : folders) blocked.push_back({folder + "/x.txt", std::move(folder)});
        return blocked;
    };
    const std::string google =
        "Editing on the web works, but saving from Tolvane needs Content manager access — check the folder's sharing "
        "settings in Google Drive, or ask a drive Manager to upgrade your role.";
    const std::string other = "Check the folder's sharing settings, or ask its owner for write access.";
    const std::string tail = " You can also save these files somewhere else in the folder.";
    // The field names is the folder list as the message prints it, one selects "is" and "it" over
    // "are" and "them", and remedy is the sentence before the common tail.
    struct MessageCase {
        const char* name;
        references::CloudKind kind;
        std::vector<hw::BlockedWrite> blocked;
        std::string names;
        bool one;
        std::string remedy;
    };
    // Folders are listed once each, sorted, with up to five named: five appear in full, six become
    // five "and 1 more". Only Google Drive has its own remedy in this table; the other kinds, and
    // no kind at all, get the general one.
    const MessageCase cases[] = {
        {"two paths in one folder", ReferenceKind::google_drive,
         {{"a/ro/x.txt", "a/ro"}, {"a/ro/y.txt", "a/ro"}}, "'a/ro'", true, google},
        {"the workspace folder itself", ReferenceKind::dropbox, {{"top.txt", ""}}, "this folder", true, other},
        {"two folders, given out of order", ReferenceKind::i_cloud, under({"b", "a", "b"}), "'a', 'b'", false, other},
        {"five folders", std::nullopt, under({"e", "d", "c", "b", "a"}), "'a', 'b', 'c', 'd', 'e'", false, other},
        {"six folders", ReferenceKind::one_drive, under({"f", "e", "d", "c", "b", "a"}),
         "'a', 'b', 'c', 'd', 'e', and 1 more", false, other},
        {"seven folders in byte order", ReferenceKind::google_drive,
         [&] {
             // The repeated "a" counts once and the empty key joins, which leaves seven: "", B, a,
             // d, e, f, g. Five are named and f and g become "2 more". The empty key sorts first,
             // and "B" comes before "a" because capitals have lower byte values.
             std::vector<hw::BlockedWrite> b = under({"g", "a", "B", "e", "d", "f", "a"});
             b.push_back({"top.txt", ""});
             return b;
         }(),
         "this folder, 'B', 'a', 'd', 'e', and 2 more", false, google},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hw::blocked_save_message("S", c.kind, c.blocked),
                  "tolvane:user-message: Couldn't save session 'S': " + c.names + (c.one ? " is" : " are") +
                      " read-only on your computer, so Tolvane can't publish into " + (c.one ? "it" : "them") +
                      ". Your work is safe in the session and your folder is unchanged. " + c.remedy + tail);
    }
    // The whole text once, as the user reads it.
    EXPECT_EQ(hw::blocked_save_message("S", ReferenceKind::google_drive, {{"a/ro/x.txt", "a/ro"}, {"a/ro/y.txt", "a/ro"}}),
              "tolvane:user-message: Couldn't save session 'S': 'a/ro' is read-only on your computer, so Tolvane "
              "can't publish into it. Your work is safe in the session and your folder is unchanged. Editing on the "
              "web works, but saving from Tolvane needs Content manager access — check the folder's sharing settings "
              "in Google Drive, or ask a drive Manager to upgrade your role. You can also save these files somewhere "
              "else in the folder.");
}

// The number of files and the number of roots choose their words separately: two files in one root
// give "files ... are in 'a/ro', which is". Three roots are named in full, while five become three
// "and 2 more", a lower limit than in the Save's message.
TEST(AdvisoryMessage, CountsFilesAndNamesRootsAsTheTableSays) {
    struct AdvisoryCase {
        std::size_t files;
        std::vector<std::string> roots;
        std::string text;
    };
    const std::string end = " back to your folder. Everything else in the session saves normally.";
    const AdvisoryCase cases[] = {
        {1, {"a/ro"},
         "1 changed file in this session is in 'a/ro', which is read-only on your computer — saving won't be able to "
         "publish it back to your folder. Everything else in the session saves normally."},
        {2, {"a/ro"},
         "2 changed files in this session are in 'a/ro', which is read-only on your computer — saving won't be able "
         "to publish them" + end},
        {1, {""},
         "1 changed file in this session is in this folder, which is read-only on your computer — saving won't be "
         "able to publish it" + end},
        {3, {"", "a", "b"},
         "3 changed files in this session are in this folder, 'a', 'b', which are read-only on your computer — "
         "saving won't be able to publish them" + end},
        {12, {"a", "b", "c", "d", "e"},
         "12 changed files in this session are in 'a', 'b', 'c', and 2 more, which are read-only on your computer — "
         "saving won't be able to publish them" + end},
    };
    for (const AdvisoryCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hw::advisory_message(c.files, c.roots), c.text);
    }
}

}  // namespace write_probe_test
}  // namespace
