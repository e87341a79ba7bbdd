// The journal of a write stage, on real files: what a killed writer listed is removed by the next
// sweep only while it is still the writer's (the same file, or a file or link never identified and
// no older than its listing), anything else standing under a listed name stays; a live writer's
// journal is never judged, only answered; a stage sweeps what a killed one left before it names
// anything, and its own journal goes with it.
#include "platform/stage_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/write_beside.h"
#include "support/files.h"
#include "killed_stage.h"
#include "support/hook_override.h"
#include "support/passthrough_folder.h"
#include "support/stacked_folder.h"
#include "support/temp_home.h"

namespace {
namespace stage_journal_test {

namespace fs = std::filesystem;
using testing_support::write_file;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

using testing_support::status_of;

// Sets a file's modification time an hour back (its change time cannot be set back).
void an_hour_old(const fs::path& path) {
    timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// What a killed writer can leave under one listed name, and whether the sweep takes it away.
struct Left {
    const char* why;
    const char* name;
    bool identified;                       // the writer recorded what the name became
    void (*after)(const fs::path& entry);  // what happened to the entry since (may be none)
    bool removed;
};

TEST(StageJournal, AKilledWritersNamesGoOnlyWhileTheyAreStillItsOwn) {
    const Left cases[] = {
        {"identified, still the writer's copy", ".tolvane-0000000000000001", true, nullptr, true},
        {"identified, then replaced by another file", ".tolvane-0000000000000002", true,
         [](const fs::path& entry) {
             write_file(entry.parent_path() / "other", "another file, longer\n");
             fs::rename(entry.parent_path() / "other", entry);
         },
         false},
        {"identified, then written into", ".tolvane-0000000000000003", true,
         [](const fs::path& entry) { write_file(entry, "someone wrote more into it\n"); }, false},
        {"never identified, a new regular file", ".tolvane-0000000000000004", false, nullptr, true},
        {"never identified, a file older than its listing", ".tolvane-0000000000000005", false,
         [](const fs::path& entry) { an_hour_old(entry); }, false},
        {"never identified, a folder", ".tolvane-0000000000000006", false,
         [](const fs::path& entry) {
             fs::remove(entry);
             fs::create_directory(entry);
         },
         false},
        {"listed, never made", ".tolvane-0000000000000007", false,
         [](const fs::path& entry) { fs::remove(entry); }, false},
    };
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "folder";
    write_file(folder / "kept.txt", "the user's\n");
    const fs::path journal_file = dir.path() / "save-staging.journal";
    {
        platform::StageJournal journal(journal_file);
        auto opened = platform::open_folder(folder);
        ASSERT_TRUE(opened.ok());
        std::vector<std::pair<int, std::string>> names;
        for (const Left& c : cases) names.emplace_back(opened->get(), c.name);
        ASSERT_TRUE(journal.list(names).ok());
        for (const Left& c : cases) {
            write_file(folder / c.name, "a staged copy\n");
            if (c.identified) journal.made(c.name, status_of(folder / c.name));
            if (c.after) c.after(folder / c.name);
        }
        journal.leave_as_killed();
    }

    const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file);

    EXPECT_TRUE(swept.error.empty()) << swept.error;
    EXPECT_TRUE(swept.standing.empty());
    std::size_t removed = 0;
    for (const Left& c : cases) {
        SCOPED_TRACE(c.why);
        const bool there = fs::symlink_status(folder / c.name).type() != fs::file_type::not_found;
        const bool was_made = std::string(c.why) != "listed, never made";
        EXPECT_EQ(there, was_made && !c.removed);
        const bool counted_theirs =
            std::count(swept.theirs.begin(), swept.theirs.end(), folder / c.name) == 1;
        EXPECT_EQ(counted_theirs, was_made && !c.removed);
        if (c.removed) ++removed;
    }
    EXPECT_EQ(swept.removed, removed);
    EXPECT_TRUE(fs::exists(folder / "kept.txt"));
    // Every name is settled: the journal goes.
    EXPECT_FALSE(fs::exists(journal_file));
}

// A journal whose writer is alive (it holds the lock) is not judged: its names are answered as
// standing, so whoever reads the folder leaves them out, and nothing is removed.
TEST(StageJournal, ALiveWritersJournalIsLeftAloneAndItsNamesAnsweredAsStanding) {
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder);
    const fs::path journal_file = dir.path() / "merge-staging.journal";
    platform::StageJournal journal(journal_file);
    auto opened = platform::open_folder(folder);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(journal.list({{opened->get(), ".tolvane-00000000000000aa"}}).ok());
    write_file(folder / ".tolvane-00000000000000aa", "in the middle of a write\n");
    journal.made(".tolvane-00000000000000aa", status_of(folder / ".tolvane-00000000000000aa"));

    const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file);

    EXPECT_EQ(swept.removed, 0u);
    EXPECT_EQ(swept.standing, (std::vector<fs::path>{folder / ".tolvane-00000000000000aa"}));
    EXPECT_TRUE(fs::exists(folder / ".tolvane-00000000000000aa"));
    EXPECT_TRUE(fs::exists(journal_file));
    // No journal at all: nothing to do.
    const platform::JournalSweep none = platform::sweep_stage_journal(dir.path() / "none.journal");
    EXPECT_TRUE(none.error.empty() && none.standing.empty() && none.removed == 0);
}

// A journal line cut short (a write that was never flushed) is passed over; a name listed before
// it is still swept.
TEST(StageJournal, ALineCutShortIsPassedOver) {
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder);
    const fs::path journal_file = dir.path() / "restore-staging.journal";
    {
        platform::StageJournal journal(journal_file);
        auto opened = platform::open_folder(folder);
        ASSERT_TRUE(opened.ok());
        ASSERT_TRUE(journal.list({{opened->get(), ".tolvane-00000000000000bb"}}).ok());
        write_file(folder / ".tolvane-00000000000000bb", "staged\n");
        journal.leave_as_killed();
    }
    {
        const int fd = ::open(journal_file.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::string torn = "made\t.tolvane-00000000000000bb\t12";
        ASSERT_EQ(::write(fd, torn.data(), torn.size()), ssize_t(torn.size()));
        ::close(fd);
    }

    const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file);

    EXPECT_EQ(swept.removed, 1u);
    EXPECT_TRUE(names_in(folder).empty());
    EXPECT_FALSE(fs::exists(journal_file));
}

// A listing whose write was cut short (the disk filled up, a file-size limit) failed, so nothing
// was made under its name; the next listing still reads as a line of its own, so what is made under
// it is swept.
TEST(StageJournal, AListingAfterOneCutShortIsStillRead) {
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder);
    const fs::path journal_file = dir.path() / "save-staging.journal";
    {
        platform::StageJournal journal(journal_file);
        auto opened = platform::open_folder(folder);
        ASSERT_TRUE(opened.ok());
        ASSERT_TRUE(journal.list({{opened->get(), ".tolvane-0000000000000011"}}).ok());
        // Room for only part of the next line.
        const auto size = fs::file_size(journal_file);
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit cut = before;
        cut.rlim_cur = size + 20;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
        const auto failed = journal.list({{opened->get(), ".tolvane-0000000000000022"}});
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        ::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(failed.ok());
        ASSERT_GT(fs::file_size(journal_file), size) << "the write was not cut short";

        ASSERT_TRUE(journal.list({{opened->get(), ".tolvane-0000000000000033"}}).ok());
        write_file(folder / ".tolvane-0000000000000033", "a staged copy\n");
        journal.leave_as_killed();
    }

    const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, folder);

    EXPECT_EQ(swept.removed, 1u);
    EXPECT_TRUE(names_in(folder).empty());
}

// A stage that names its copies beside their entries (its spare folder lies on another file system)
// lists every name before it makes it, in the journal beside its spare folder; a new stage on that
// spare folder first sweeps what a killed one listed; a stage's end takes its journal away.
TEST(StageJournal, AStageListsEveryNameItMakesAndSweepsWhatAKilledOneLeft) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    write_file(root / "a.txt", "old\n");
    const fs::path elsewhere = fs::path("/dev/shm") / ("stage-journal-" + std::to_string(::getpid()));
    fs::create_directories(elsewhere);
    const fs::path spare = elsewhere / "save-staging";
    auto folder = platform::open_folder(root);
    ASSERT_TRUE(folder.ok());
    // What a killed writer left: a copy it listed and made.
    {
        platform::StageJournal killed(platform::journal_of(spare));
        ASSERT_TRUE(killed.list({{folder->get(), ".tolvane-00000000000000cc"}}).ok());
        write_file(root / ".tolvane-00000000000000cc", "a killed writer's copy\n");
        killed.leave_as_killed();
    }
    {
        platform::WriteStage stage(spare, root);
        ASSERT_FALSE(stage.uses_spare());
        EXPECT_EQ(names_in(root), std::set<std::string>{"a.txt"}) << "the killed writer's copy is still there";

        ASSERT_TRUE(stage.reserve({&*folder, &*folder}).ok());
        auto a = platform::stage_file(stage, *folder, "a.txt", "new\n", 0644);
        auto b = platform::stage_file(stage, *folder, "b.txt", "added\n", 0644);
        auto link = platform::stage_link(stage, *folder, "link", "a.txt");
        ASSERT_TRUE(a.ok() && b.ok() && link.ok());
        // Each copy will have a name beside its entry (for the whole group, or, unnamed, for the
        // instant before its rename): all are listed before any is put in place, and whatever
        // stands in the folder under such a name is listed.
        const std::string listed = testing_support::read_file(platform::journal_of(spare));
        std::size_t lines = 0;
        for (std::size_t at = listed.find("name\t"); at != std::string::npos; at = listed.find("\nname\t", at + 1))
            ++lines;
        EXPECT_GE(lines, 3u) << listed;
        for (const std::string& name : names_in(root)) {
            if (name.rfind(".tolvane-", 0) != 0) continue;
            EXPECT_NE(listed.find("\t" + name + "\n"), std::string::npos) << name << " was made unlisted";
        }
        ASSERT_TRUE(a->put_in_place().ok());
        ASSERT_TRUE(b->put_in_place().ok());
        ASSERT_TRUE(link->put_in_place().ok());
    }
    EXPECT_EQ(names_in(root), (std::set<std::string>{"a.txt", "b.txt", "link"}));
    EXPECT_FALSE(fs::exists(platform::journal_of(spare)));
    fs::remove_all(elsewhere);
}

// The journal names the work tree its stage writes into, as the system names the open folder (not
// as the stage was told it: here through a link), for a sweep not told it (the start-up's); a
// stage told none names none, and a missing journal names none.
TEST(StageJournal, AJournalNamesTheWorkTreeItsStageWritesInto) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub");
    fs::create_directory_symlink(root, dir.path() / "link");
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "a stage told its work tree" : "a stage told none");
        const fs::path file = dir.path() / (told ? "told.journal" : "untold.journal");
        platform::StageJournal journal(file, told ? dir.path() / "link" : fs::path());
        auto sub = platform::open_folder(root / "sub");
        ASSERT_TRUE(sub.ok());
        ASSERT_TRUE(journal.list({{sub->get(), ".tolvane-00000000000000aa"}}).ok());
        EXPECT_EQ(platform::journal_work_tree(file), told ? fs::canonical(root) : fs::path());
        journal.leave_as_killed();
    }
    EXPECT_EQ(platform::journal_work_tree(dir.path() / "missing.journal"), fs::path());
}

}  // namespace stage_journal_test
}  // namespace

namespace {
namespace stage_journal_planted_test {

namespace fs = std::filesystem;
using testing_support::write_file;

// A journal written by something else than a stage (or a stage's journal whose folder the user
// replaced by a link since): a sweep removes only names a stage makes (".tolvane-" and 16
// hexadecimal digits) in folders beneath the work tree it sweeps for, reached without following a
// link; every other line is passed over, whatever time or identity it claims.
TEST(StageJournal, APlantedJournalNeverLeadsTheSweepOutsideTheWorkTreeOrToAUsersFile) {
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "folder";
    const fs::path outside = dir.path() / "outside";
    write_file(folder / "kept.txt", "the user's\n");
    write_file(folder / "photos" / "p0.jpg", "a photo\n");
    write_file(outside / "passwd", "root:x:0:0\n");
    write_file(outside / ".tolvane-00000000000000ee", "not this work tree's\n");
    const fs::path journal_file = dir.path() / "save-staging.journal";
    // A stage's own listing in photos/, which the user then replaced by a link to elsewhere.
    {
        platform::StageJournal journal(journal_file);
        auto photos = platform::open_folder(folder / "photos");
        ASSERT_TRUE(photos.ok());
        ASSERT_TRUE(journal.list({{photos->get(), ".tolvane-00000000000000ff"}}).ok());
        journal.leave_as_killed();
    }
    fs::rename(folder / "photos", dir.path() / "photos-moved");
    fs::create_directory_symlink(outside, folder / "photos");
    write_file(outside / ".tolvane-00000000000000ff", "reached through a link\n");
    struct stat passwd {};
    ASSERT_EQ(::lstat((outside / "passwd").c_str(), &passwd), 0);
    {
        std::string planted = "name\t0\t0\t" + outside.string() + "\tpasswd\n" +
                              "made\tpasswd\t" + std::to_string(passwd.st_dev) + "\t" +
                              std::to_string(passwd.st_ino) + "\t" + std::to_string(passwd.st_size) + "\t" +
                              std::to_string(passwd.st_mtim.tv_sec) + "\t" + std::to_string(passwd.st_mtim.tv_nsec) +
                              "\n" + "name\t0\t0\t" + folder.string() + "\tkept.txt\n" + "name\t0\t0\t" +
                              outside.string() + "\t.tolvane-00000000000000ee\n" + "name\t0\t0\t" + folder.string() +
                              "/../outside\t.tolvane-00000000000000ee\n" + "name\t0\t0\t" + folder.string() +
                              "\t..\n";
        const int fd = ::open(journal_file.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, planted.data(), planted.size()), ssize_t(planted.size()));
        ::close(fd);
    }

    const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, folder);

    EXPECT_EQ(swept.removed, 0u);
    EXPECT_TRUE(fs::exists(outside / "passwd"));
    EXPECT_TRUE(fs::exists(folder / "kept.txt"));
    EXPECT_TRUE(fs::exists(outside / ".tolvane-00000000000000ee"));
    EXPECT_TRUE(fs::exists(outside / ".tolvane-00000000000000ff"));
    EXPECT_TRUE(fs::exists(dir.path() / "photos-moved" / "p0.jpg"));
}

// A sweep for another work tree (a session's, over the journal of the Save into the user's folder)
// leaves the names it does not judge, and the journal with them, to a sweep for theirs.
TEST(StageJournal, ASweepForAnotherWorkTreeLeavesTheJournalToItsOwn) {
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "folder";
    const fs::path session = dir.path() / "session";
    fs::create_directories(folder);
    fs::create_directories(session);
    const fs::path journal_file = dir.path() / "save-staging.journal";
    {
        platform::StageJournal journal(journal_file);
        auto opened = platform::open_folder(folder);
        ASSERT_TRUE(opened.ok());
        ASSERT_TRUE(journal.list({{opened->get(), ".tolvane-0000000000000044"}}).ok());
        write_file(folder / ".tolvane-0000000000000044", "a staged copy\n");
        journal.leave_as_killed();
    }

    const platform::JournalSweep other = platform::sweep_stage_journal(journal_file, session);
    EXPECT_EQ(other.removed, 0u);
    EXPECT_TRUE(fs::exists(folder / ".tolvane-0000000000000044"));
    EXPECT_TRUE(fs::exists(journal_file));

    const platform::JournalSweep own = platform::sweep_stage_journal(journal_file, folder);
    EXPECT_EQ(own.removed, 1u);
    EXPECT_FALSE(fs::exists(journal_file));
}

}  // namespace stage_journal_planted_test
}  // namespace

namespace {
namespace stage_journal_aside_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

using testing_support::status_of;

// Gives `path` the modification time of `as`, as two files written within one tick of the clock get.
void same_time_as(const fs::path& path, const fs::path& as) {
    const timespec times[2] = {{0, UTIME_OMIT}, status_of(as).st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// What a writer killed while it held an entry aside can leave, and what the next sweep makes of it.
struct Aside {
    const char* why;
    bool in_spare;      // the holder in the stage's spare folder, else beside the entry
    bool with_copy;     // a replacement (the copy's identity recorded), else a removal
    // What stands at the entry's name: "copy", "nothing" (the copy still at its own name), "nothing,
    // the copy gone" (it took the entry's place and was removed there since), "theirs", "same file".
    const char* entry;
    const char* holder; // what stands at the holder: "old", "copy", "nothing"
    const char* after;  // the entry's bytes after the sweep ("" for nothing)
    bool holder_stays;
    // A program opened the entry's name for writing once the copy stood there, and holds it
    // through the sweep; it writes its next line after: its line lands in the file at the name.
    bool held = false;
};

TEST(StageJournal, AnEntryAKilledWriterTookAsideGoesBackUnderItsNameNeverAway) {
    const Aside cases[] = {
        {"a removal, the entry moved aside beside it", false, false, "nothing", "old", "the user's\n", false},
        {"a removal, the entry moved into the spare folder", true, false, "nothing", "old", "the user's\n", false},
        {"an exchange from the spare folder: the copy in the entry's place", true, true, "copy", "old",
         "the user's\n", false},
        {"a move aside beside it, the copy then renamed in", false, true, "copy", "old", "the user's\n", false},
        {"a move aside, the copy not yet in", false, true, "nothing", "old", "the user's\n", false},
        {"a move aside into the spare folder, the copy not yet in", true, true, "nothing", "old", "the user's\n",
         false},
        // The copy's removal from the entry's place (the agent's, while the app was down; a later
        // write's) stands: the entry taken out before it never comes back over it.
        {"an exchange, then the copy removed from the entry's place", true, true, "nothing, the copy gone", "old", "",
         true},
        {"a move aside beside it, the copy renamed in, then removed", false, true, "nothing, the copy gone", "old", "",
         true},
        {"killed before the exchange: the copy still at its name", true, true, "theirs", "copy", "a file of the "
         "user's, newer\n", false},
        {"the user made a new file at the name since", false, true, "theirs", "old", "a file of the user's, newer\n",
         true},
        {"a removal, the user made a new file at the name since", true, false, "theirs", "old",
         "a file of the user's, newer\n", true},
        {"a hard link made for the copy's rename, its old name not yet gone", false, true, "same file", "copy",
         "the session's\n", false},
        {"nothing was taken aside", false, true, "theirs", "nothing", "a file of the user's, newer\n", false},
        // Put back over it, the copy would take that program's next lines along into no folder.
        {"an exchange, the copy in the entry's place held open for writing", true, true, "copy", "old",
         "the session's\nthe program's next line\n", true, true},
    };
    int n = 0;
    for (const Aside& c : cases) {
        SCOPED_TRACE(c.why);
        const testing_support::KilledStage stage("save-staging");
        const fs::path& root = stage.root;
        const fs::path& spare = stage.spare;
        const fs::path& journal_file = stage.journal;
        const std::string holder_name = ".tolvane-00000000000000" + std::to_string(10 + ++n);
        const fs::path holder = (c.in_spare ? spare : root) / holder_name;
        const fs::path entry = root / "notes.txt";
        // The copy where a stage writes it: in the spare folder, or beside the entry.
        const fs::path copy = (c.in_spare ? spare : root) / ".tolvane-00000000000000ff";
        write_file(copy, "the session's\n");
        {
            platform::StageJournal journal(journal_file, root);
            auto top = platform::open_folder(root);
            auto held = platform::open_folder(holder.parent_path());
            ASSERT_TRUE(top.ok() && held.ok());
            std::optional<struct stat> identity;
            if (c.with_copy) identity = status_of(copy);
            ASSERT_TRUE(journal.aside({{held->get(), holder_name, top->get(), "notes.txt", identity}}, true).ok());
            const std::string holds = c.holder;
            if (holds == "old") write_file(holder, "the user's\n");
            if (holds == "copy") fs::rename(copy, holder);
            const std::string stands = c.entry;
            if (stands == "copy") fs::rename(copy, entry);
            if (stands == "nothing, the copy gone") fs::remove(copy);
            if (stands == "theirs") write_file(entry, "a file of the user's, newer\n");
            if (stands == "same file") fs::create_hard_link(holder, entry);
            journal.leave_as_killed();
        }
        std::optional<platform::Fd> program;
        if (c.held) program.emplace(::open(entry.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));

        const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, root);
        if (program) {
            const std::string next = "the program's next line\n";
            ASSERT_EQ(::write(program->get(), next.data(), next.size()), static_cast<ssize_t>(next.size()));
        }

        EXPECT_TRUE(swept.error.empty()) << swept.error;
        EXPECT_EQ(fs::exists(entry) ? read_file(entry) : std::string(), c.after);
        EXPECT_EQ(fs::exists(holder), c.holder_stays);
        if (c.holder_stays) {
            EXPECT_EQ(read_file(holder), "the user's\n");
            EXPECT_EQ(swept.standing.size(), 1u);
            EXPECT_TRUE(fs::exists(journal_file)) << "the journal went with the user's file still aside";
        } else {
            EXPECT_TRUE(swept.standing.empty());
            EXPECT_FALSE(fs::exists(journal_file));
        }
    }
}

// A writer killed with an entry aside (a removal, or a replacement whose copy is still at its own
// name); while the app is down the agent makes a file at the entry's name (through a link, say),
// and the first sweep leaves the entry aside; then that file is removed (a Save's merge deletes
// it). The next sweep leaves the entry aside too: the empty name is the removal of what stood
// there, and putting the older entry back would undo it.
TEST(StageJournal, AnEntryStaysAsideOnceSomethingElseTookItsNameAfterItsWritersEnd) {
    for (const bool with_copy : {false, true}) {
        SCOPED_TRACE(with_copy ? "a replacement, its copy still at its name" : "a removal");
        const testing_support::KilledStage stage("restore-staging");
        const fs::path& root = stage.root;
        const fs::path& spare = stage.spare;
        const fs::path& journal_file = stage.journal;
        const fs::path holder = spare / ".tolvane-0000000000000042";
        const fs::path copy = spare / ".tolvane-00000000000000ff";
        const fs::path entry = root / "guide.md";
        write_file(copy, "the discard's\n");
        {
            platform::StageJournal journal(journal_file, root);
            auto top = platform::open_folder(root);
            auto held = platform::open_folder(spare);
            ASSERT_TRUE(top.ok() && held.ok());
            std::optional<struct stat> identity;
            if (with_copy) identity = status_of(copy);
            ASSERT_TRUE(journal.aside({{held->get(), holder.filename(), top->get(), "guide.md", identity}}, true).ok());
            write_file(holder, "the session's, taken aside\n");
            journal.leave_as_killed();
        }
        write_file(entry, "the agent's, made while the app was down\n");
        platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, root);
        EXPECT_EQ(read_file(entry), "the agent's, made while the app was down\n");
        EXPECT_EQ(swept.standing.size(), 1u);

        fs::remove(entry);
        swept = platform::sweep_stage_journal(journal_file, root);
        EXPECT_TRUE(swept.error.empty()) << swept.error;
        EXPECT_FALSE(fs::exists(entry)) << read_file(entry);
        EXPECT_EQ(read_file(holder), "the session's, taken aside\n");
        EXPECT_EQ(swept.standing.size(), 1u);
        EXPECT_TRUE(fs::exists(journal_file));
    }
}

// A record naming an entry outside the work tree swept for, or a holder that is no stage's name,
// is never acted on: nothing moves.
TEST(StageJournal, AnAsideRecordOutsideTheWorkTreeOrOfAnotherFormMovesNothing) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    write_file(root / ".tolvane-0000000000000077", "held\n");
    write_file(outside / ".tolvane-0000000000000078", "held elsewhere\n");
    write_file(root / "mine.txt", "the user's\n");
    const fs::path journal_file = dir.path() / "save-staging.journal";
    {
        platform::StageJournal journal(journal_file);
        auto top = platform::open_folder(root);
        auto away = platform::open_folder(outside);
        ASSERT_TRUE(top.ok() && away.ok());
        ASSERT_TRUE(journal
                        .aside({{top->get(), ".tolvane-0000000000000077", away->get(), "gone.txt", std::nullopt},
                                {away->get(), ".tolvane-0000000000000078", top->get(), "gone.txt", std::nullopt},
                                {top->get(), "mine.txt", top->get(), "moved.txt", std::nullopt}},
                               true)
                        .ok());
        journal.leave_as_killed();
    }

    const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, root);

    EXPECT_EQ(swept.put_back, 0u);
    EXPECT_EQ(swept.elsewhere.size(), 2u);
    EXPECT_TRUE(fs::exists(root / ".tolvane-0000000000000077"));
    EXPECT_TRUE(fs::exists(outside / ".tolvane-0000000000000078"));
    EXPECT_FALSE(fs::exists(outside / "gone.txt"));
    EXPECT_FALSE(fs::exists(root / "gone.txt"));
    EXPECT_EQ(read_file(root / "mine.txt"), "the user's\n");
    EXPECT_FALSE(fs::exists(root / "moved.txt"));
}

// A stage whose spare folder holds a user's file a sweep could not put back (a new file took its
// name) keeps it there, and the journal with it, through its own start and end. Once the new file
// leaves the name, the old one still stays there: the name came free by the new file's removal or
// move, which putting the old one back would undo (a deleted file back, a merge's deletion undone).
TEST(StageJournal, AStageKeepsInItsSpareFolderWhatCouldNotGoBack) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path spare = dir.path() / "save-staging";
    write_file(root / "notes.txt", "a file of the user's, newer\n");
    write_file(spare / ".tolvane-0000000000000099", "the user's\n");
    write_file(spare / "left-by-a-killed-writer", "a copy\n");
    {
        platform::StageJournal journal(platform::journal_of(spare), root);
        auto top = platform::open_folder(root);
        auto held = platform::open_folder(spare);
        ASSERT_TRUE(top.ok() && held.ok());
        ASSERT_TRUE(
            journal.aside({{held->get(), ".tolvane-0000000000000099", top->get(), "notes.txt", std::nullopt}}, true)
                .ok());
        journal.leave_as_killed();
    }
    {
        platform::WriteStage stage(spare, root);
        EXPECT_TRUE(stage.uses_spare());
        EXPECT_FALSE(fs::exists(spare / "left-by-a-killed-writer"));
        EXPECT_EQ(read_file(spare / ".tolvane-0000000000000099"), "the user's\n");
    }
    EXPECT_EQ(read_file(spare / ".tolvane-0000000000000099"), "the user's\n");
    EXPECT_TRUE(fs::exists(platform::journal_of(spare)));
    fs::rename(root / "notes.txt", root / "notes (newer).txt");
    { platform::WriteStage stage(spare, root); }
    EXPECT_FALSE(fs::exists(root / "notes.txt"));
    EXPECT_EQ(read_file(spare / ".tolvane-0000000000000099"), "the user's\n");
    EXPECT_TRUE(fs::exists(platform::journal_of(spare)));
}

// A FUSE folder over exFAT numbers a name afresh once it forgot the file, and hands back the time
// the disk kept (10 ms steps), not the one the writer recorded. A writer killed between moving its
// entry aside and renaming its copy in leaves the copy at its own name looking so: the entry still
// goes back. But only the copy's own name (as the journal recorded it) is judged that loosely:
// another file of the stage's of the same size and a time as near (the entry it took aside, the
// copy of another file of its group) never passes for the copy, so an entry whose copy took its
// place and was removed there since (the agent's deletion while the app was down) stays aside. Each
// is given the copy's very time, as files written within one tick of the clock have (before, the
// sweep took such a file for the copy, seen on a loaded machine).
TEST(StageJournal, OnlyTheCopysOwnNameIsJudgedByItsSizeAndANearTime) {
    struct Case {
        const char* why;
        // "coarse": the copy at its own name, renumbered, its time read back in 10 ms steps;
        // "gone": the copy took the entry's place and was removed there since.
        const char* copy;
        const char* old_bytes;       // the entry taken aside
        bool another_copy;           // another copy of its group, as long, stands at its own name
        bool put_back;
    };
    const Case cases[] = {
        {"the copy at its own name, read back renumbered and coarser", "coarse", "the user's\n", false, true},
        {"the copy removed from the entry's place, the entry aside as long as it", "gone", "a user's edit\n",
         false, false},
        {"the copy removed from the entry's place, another copy as long at its own name", "gone", "the user's\n", true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const testing_support::KilledStage stage("save-staging");
        const fs::path& root = stage.root;
        const fs::path& journal_file = stage.journal;
        const fs::path entry = root / "notes.txt";
        const fs::path copy = root / ".tolvane-00000000000000c1";
        const fs::path other = root / ".tolvane-00000000000000c2";
        const fs::path holder = root / ".tolvane-00000000000000a1";
        const std::string copy_bytes = "the session's\n";
        {
            platform::StageJournal journal(journal_file, root);
            auto top = platform::open_folder(root);
            ASSERT_TRUE(top.ok());
            ASSERT_TRUE(journal.list({{top->get(), copy.filename()}, {top->get(), other.filename()}}).ok());
            write_file(copy, copy_bytes);
            journal.made(copy.filename(), status_of(copy));
            write_file(other, "other session\n");
            same_time_as(other, copy);
            journal.made(other.filename(), status_of(other));
            ASSERT_TRUE(journal.aside({{top->get(), holder.filename(), top->get(), "notes.txt", status_of(copy)}}, true)
                            .ok());
            write_file(holder, c.old_bytes);
            same_time_as(holder, copy);
            if (!c.another_copy) fs::remove(other);
            journal.leave_as_killed();
        }
        if (std::string(c.copy) == "coarse") {
            const struct stat was = status_of(copy);
            timespec coarse = was.st_mtim;
            coarse.tv_nsec -= coarse.tv_nsec % 10'000'000;
            if (coarse.tv_nsec == was.st_mtim.tv_nsec) coarse.tv_nsec = (coarse.tv_nsec + 10'000'000) % 1'000'000'000;
            write_file(root / "renumbered", copy_bytes);
            fs::rename(root / "renumbered", copy);
            const timespec times[2] = {{0, UTIME_OMIT}, coarse};
            ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        } else {
            fs::rename(copy, entry);
            fs::remove(entry);
        }

        const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, root);

        EXPECT_TRUE(swept.error.empty()) << swept.error;
        EXPECT_EQ(fs::exists(entry) ? read_file(entry) : std::string(), c.put_back ? c.old_bytes : "");
        EXPECT_EQ(fs::exists(holder), !c.put_back);
        if (!c.put_back) {
            EXPECT_EQ(read_file(holder), c.old_bytes);
        }
        EXPECT_EQ(swept.put_back, c.put_back ? 1u : 0u);
    }
}

// A folder the user made where the write put a new file (right after its last look at the empty
// place) is what the exchange took aside, and the writer was killed with its copy at the name. A
// write never means to take a folder away: the folder goes back under its name whatever became of
// the copy, the write's own, and nothing of the user's is removed for it.
//  - the copy at the name: a folder can't be renamed over a file; the copy goes and the folder back
//    (before, the folder stayed aside for good, under a hidden name of the stage's);
//  - the name empty, the copy gone (a sweep killed right after it removed the copy, or the agent's
//    removal while the app was down): the folder back (before, it stayed aside: taken for a
//    replacement whose copy was removed from its place, a removal that stands);
//  - the copy replaced by a file of the user's right after the sweep looked at it: that file stays
//    at the name, what was aside stays aside, both kept (before, the user's save was removed for a
//    folder, or written over by the file taken aside);
//  - a second sweep after one killed between trading the folder and the copy and removing the copy:
//    the copy at the holder goes, the folder stays at its name;
//  - a file in the folder a program holds open for writing: its next line lands in the folder, back
//    at its name.
TEST(StageJournal, AFolderTakenAsideGoesBackOverTheWritersCopy) {
    struct Case {
        const char* why;
        bool folder;  // what the writer took aside is a folder of the user's, else a file
        // What stands at todo.md after the kill: "copy", "nothing", "traded" (the folder, the copy at
        // the holder), "copy, then the user's" (the user's file replaces the copy after the look).
        const char* at_name;
        bool back;
        // A program holds inside.txt open for writing through the sweep and writes its next line
        // after: the line lands in the folder at its name.
        bool writing_inside = false;
    };
    const Case cases[] = {
        {"the copy at the name", true, "copy", true},
        {"the name empty, the copy removed", true, "nothing", true},
        {"the copy replaced by the user's file right after the look", true, "copy, then the user's", false},
        {"the folder traded with the copy, the copy not yet removed", true, "traded", true},
        {"the copy at the name, a file in the folder held open for writing", true, "copy", true, true},
        {"a file aside, the copy at the name", false, "copy", true},
        {"a file aside, the copy replaced by the user's file right after the look", false, "copy, then the user's",
         false},
    };
    // Where names are exchanged (ext4 here), and on FUSE folders that exchange none (as over
    // exFAT), whose sweep looks at the copy once more and renames, one of them folding case.
    const testing_support::TempDir place;
    std::string why;
    const auto no_exchange = testing_support::PassthroughFolder::mount(place.path(), {.no_exchange = true}, why);
    ASSERT_TRUE(no_exchange) << why;
    const auto caseless =
        testing_support::PassthroughFolder::mount(place.path(), {.no_exchange = true, .fold_case = true}, why);
    ASSERT_TRUE(caseless) << why;
    const auto stacked = testing_support::StackedFolder::mount(place.path(), why);
    ASSERT_TRUE(stacked) << why;
    const std::pair<const char*, fs::path> kinds[] = {
        {"names exchanged", fs::path()},
        {"a FUSE folder that exchanges no names", no_exchange->root()},
        {"the same, folding case", caseless->root()},
        {"a FUSE folder stacked on exFAT through FUSE", stacked->root()}};
    for (const auto& [kind, under] : kinds)
    for (const Case& c : cases) {
        // Only an exchange leaves the folder at its name and the copy aside.
        if (!under.empty() && std::string(c.at_name) == "traded") continue;
        SCOPED_TRACE(c.why);
        SCOPED_TRACE(kind);
        const testing_support::KilledStage stage("save-staging", under);
        const fs::path copy = stage.root / ".tolvane-00000000000000c1";
        const fs::path holder = stage.spare / ".tolvane-00000000000000a1";
        const fs::path entry = stage.root / "todo.md";
        const std::string at_name = c.at_name;
        {
            platform::StageJournal journal(stage.journal, stage.root);
            auto top = platform::open_folder(stage.root);
            auto aside_in = platform::open_folder(stage.spare);
            ASSERT_TRUE(top.ok() && aside_in.ok());
            ASSERT_TRUE(journal.list({{top->get(), copy.filename()}}).ok());
            write_file(copy, "the session's\n");
            journal.made(copy.filename(), status_of(copy));
            ASSERT_TRUE(
                journal.aside({{aside_in->get(), holder.filename(), top->get(), "todo.md", status_of(copy)}}, true)
                    .ok());
            write_file(c.folder ? holder / "inside.txt" : holder, "the user's\n");
            if (at_name == "nothing") {
                fs::remove(copy);
            } else if (at_name == "traded") {
                fs::rename(holder, entry);
                fs::rename(copy, holder);
            } else {
                fs::rename(copy, entry);
            }
            journal.leave_as_killed();
        }
        std::optional<testing_support::HookOverride<void(int, const std::string&)>> replaced;
        if (at_name == "copy, then the user's")
            replaced.emplace(platform::sweep_judged_copy, [&](int, const std::string&) {
                write_file(stage.root / "saved", "the user's save\n");
                fs::rename(stage.root / "saved", entry);
            });

        std::optional<platform::Fd> program;
        if (c.writing_inside) program.emplace(::open((holder / "inside.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));

        const platform::JournalSweep swept = platform::sweep_stage_journal(stage.journal, stage.root);
        if (program) {
            const std::string next = "the program's next line\n";
            ASSERT_EQ(::write(program->get(), next.data(), next.size()), static_cast<ssize_t>(next.size()));
            program.reset();
            EXPECT_EQ(fs::is_regular_file(entry / "inside.txt") ? read_file(entry / "inside.txt") : std::string(),
                      "the user's\nthe program's next line\n");
            write_file(entry / "inside.txt", "the user's\n");
        }

        EXPECT_TRUE(swept.error.empty()) << swept.error;
        const auto users = [&](const fs::path& at) {
            const fs::path file = c.folder ? at / "inside.txt" : at;
            return fs::is_directory(at) == c.folder && fs::is_regular_file(file) ? read_file(file) : std::string();
        };
        if (c.back) {
            EXPECT_EQ(users(entry), "the user's\n") << "the user's entry is not back";
            EXPECT_FALSE(fs::exists(holder));
            EXPECT_TRUE(swept.standing.empty());
            EXPECT_FALSE(fs::exists(stage.journal));
        } else {
            EXPECT_EQ(fs::is_regular_file(entry) ? read_file(entry) : std::string(), "the user's save\n")
                << "the user's save is gone";
            EXPECT_EQ(users(holder), "the user's\n");
            EXPECT_TRUE(fs::exists(stage.journal));
        }
    }
}

}  // namespace stage_journal_aside_test
}  // namespace
