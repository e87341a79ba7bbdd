// Entries replaced whole: the copy is written away from its place (a spare folder on the same file
// system, else unnamed or under a short hidden name beside it), gets its permission bits, and only
// its rename puts it in place; a failed last check or a dropped copy leaves the entry as it was and
// nothing else behind.
#include "platform/write_beside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"
#include "support/mounts.h"
#include "support/odd_folder.h"
#include "support/stacked_folder.h"

namespace {
namespace write_beside_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

unsigned permissions_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A spare folder on the root's file system; one on another (memory) file system; one on the root's
// file system where the root is another mount of it (a bind mount: a rename between the two fails
// with EXDEV though both show one device); none.
struct StageCase {
    const char* name;
    bool spare_here;
    bool spare_elsewhere;
    bool uses_spare;
    bool root_bound = false;
};

TEST(WriteBeside, TheEntryIsOldUntilTheRenameAndWholeAfterIt) {
    const StageCase cases[] = {
        {"spare folder beside the root", true, false, true},
        {"spare folder on another file system", false, true, false},
        {"no spare folder", false, false, false},
        {"spare folder beside the root, the root another mount of its disk", true, false, false, true},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path root = dir.path() / "root";
        testing_support::Mounts mounts;
        if (c.root_bound) {
            fs::create_directories(dir.path() / "bound");
            fs::create_directories(root);
            if (!mounts.bind(dir.path() / "bound", root)) continue;
        }
        write_file(root / "a.txt", "old\n");
        fs::create_symlink("a.txt", root / "link");
        std::error_code ec;
        const fs::path elsewhere = fs::path("/dev/shm") / ("write-beside-" + std::to_string(::getpid()));
        if (c.spare_elsewhere && !fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
        const fs::path spare = c.spare_here ? dir.path() / "spare" : c.spare_elsewhere ? elsewhere : fs::path();
        {
            platform::WriteStage stage(spare, root);
            EXPECT_EQ(stage.uses_spare(), c.uses_spare);
            auto folder = platform::open_folder(root);
            ASSERT_TRUE(folder.ok());

            auto file = platform::stage_file(stage, *folder, "a.txt", "new and longer\n", 0750);
            ASSERT_TRUE(file.ok()) << file.error().text();
            auto added = platform::stage_file(stage, *folder, "b.txt", "added\n", 0640);
            ASSERT_TRUE(added.ok()) << added.error().text();
            auto link = platform::stage_link(stage, *folder, "link", "b.txt");
            ASSERT_TRUE(link.ok()) << link.error().text();
            ASSERT_TRUE(file->flush().ok());
            ASSERT_TRUE(platform::flush_staged({&*file, &*added, &*link}).ok());
            // Nothing has a name in the folder yet but what stood there, and no copy's name (had one
            // been needed) can pass NAME_MAX.
            for (const std::string& name : names_in(root)) {
                EXPECT_LE(name.size(), std::size_t{25});
                EXPECT_TRUE(name == "a.txt" || name == "link" || name.rfind(".tolvane-", 0) == 0) << name;
            }
            EXPECT_EQ(read_file(root / "a.txt"), "old\n");

            const tolvane::Status put = file->put_in_place();
            ASSERT_TRUE(put.ok()) << put.error();
            ASSERT_TRUE(added->put_in_place().ok());
            ASSERT_TRUE(link->put_in_place().ok());
        }
        EXPECT_EQ(names_in(root), (std::set<std::string>{"a.txt", "b.txt", "link"}));
        EXPECT_EQ(read_file(root / "a.txt"), "new and longer\n");
        EXPECT_EQ(permissions_of(root / "a.txt"), 0750u);
        EXPECT_EQ(permissions_of(root / "b.txt"), 0640u);
        EXPECT_EQ(fs::read_symlink(root / "link"), fs::path("b.txt"));
        if (!spare.empty()) {
            EXPECT_FALSE(fs::exists(spare));
        }
        fs::remove_all(elsewhere, ec);
    }
}

// With no spare folder on the folder's file system, staged links must not stand in the user's
// folder while the group is written and flushed: a kill there left them behind, and the next
// snapshot took them as the user's files. A link gets its name beside the entry only when it is
// put in place.
TEST(WriteBeside, StagedLinksTakeNoNameInTheFolderBeforeTheyArePutInPlace) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    write_file(root / "a.txt", "the user's\n");
    platform::WriteStage stage(fs::path(), root);
    ASSERT_FALSE(stage.uses_spare());
    auto folder = platform::open_folder(root);
    ASSERT_TRUE(folder.ok());
    std::vector<platform::StagedEntry> links;
    for (int n = 0; n < 64; ++n) {
        auto link = platform::stage_link(stage, *folder, "l" + std::to_string(n), "a.txt");
        ASSERT_TRUE(link.ok()) << link.error().text();
        links.push_back(std::move(link).value());
    }
    std::vector<const platform::StagedEntry*> group;
    for (const auto& link : links) group.push_back(&link);
    ASSERT_TRUE(platform::flush_staged(group).ok());
    EXPECT_EQ(names_in(root), std::set<std::string>{"a.txt"}) << "a staged link stands in the folder";

    for (auto& link : links) ASSERT_TRUE(link.put_in_place().ok());
    EXPECT_EQ(names_in(root).size(), 65u);
    EXPECT_EQ(fs::read_symlink(root / "l63"), fs::path("a.txt"));
}

TEST(WriteBeside, AFailedLastCheckOrADroppedCopyLeavesTheEntryAndNothingElse) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    write_file(root / "a.txt", "the user's\n");
    platform::WriteStage stage(dir.path() / "spare", root);
    auto folder = platform::open_folder(root);
    ASSERT_TRUE(folder.ok());

    auto refused = platform::stage_file(stage, *folder, "a.txt", "the session's\n", 0644);
    ASSERT_TRUE(refused.ok());
    const tolvane::Status placed = refused->put_in_place([] { return tolvane::Status(tolvane::fail("changed")); });
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), "changed");
    {
        auto dropped = platform::stage_file(stage, *folder, "b.txt", "never placed\n", 0644);
        ASSERT_TRUE(dropped.ok());
    }
    EXPECT_EQ(names_in(root), std::set<std::string>{"a.txt"});
    EXPECT_EQ(read_file(root / "a.txt"), "the user's\n");
    EXPECT_TRUE(names_in(dir.path() / "spare").empty());

    // A copy cannot be put over a folder: the rename fails with the system's text.
    fs::create_directories(root / "d" / "inside");
    auto over_folder = platform::stage_file(stage, *folder, "d", "a file\n", 0644);
    ASSERT_TRUE(over_folder.ok());
    const tolvane::Status over = over_folder->put_in_place();
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(root / "d" / "inside"));
}

// What a killed writer left in the spare folder goes with the next stage.
TEST(WriteBeside, ANewStageEmptiesWhatAKilledWriterLeft) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root);
    write_file(dir.path() / "spare" / "0", "half a file");
    platform::WriteStage stage(dir.path() / "spare", root);
    ASSERT_TRUE(stage.uses_spare());
    EXPECT_TRUE(names_in(dir.path() / "spare").empty());
}

// The step that replaces or removes an entry proves it: an entry edited right after its last check
// (at `past_last_check`) fails the caller's check where it then stands, goes back under its name
// with the edit, and the check's failure is the answer; with no edit the copy is in place, or the
// entry gone, and nothing else is left.
TEST(WriteBeside, AnEntryEditedAfterItsLastCheckGoesBackAndTheChecksFailureIsTheAnswer) {
    for (const bool spare_here : {true, false}) {
        SCOPED_TRACE(spare_here ? "the copy in the spare folder" : "the copy beside its entry");
        testing_support::TempDir dir;
        const fs::path root = dir.path() / "root";
        write_file(root / "a.txt", "the user's\n");
        write_file(root / "b.txt", "doomed\n");
        const fs::path spare = spare_here ? dir.path() / "spare" : fs::path();
        for (const bool edit : {true, false}) {
            SCOPED_TRACE(edit ? "edited" : "not edited");
            platform::WriteStage stage(spare, root);
            auto folder = platform::open_folder(root);
            ASSERT_TRUE(folder.ok());
            bool editing = edit;
            testing_support::HookOverride<void(const platform::Fd&, const std::string&)> editor(
                platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                    if (editing && (name == "a.txt" || name == "b.txt"))
                        write_file(root / name, read_file(root / name) + "edited\n");
                });
            std::vector<std::string> looked_at;
            const auto as_checked = [&](const std::string& bytes) {
                return [&, bytes](const platform::Fd& at, const std::string& name) -> tolvane::Status {
                    looked_at.push_back(name);
                    auto read = platform::read_regular_at(at, name, 1 << 20);
                    if (read && *read == bytes) return {};
                    return tolvane::fail("not as checked");
                };
            };

            auto file = platform::stage_file(stage, *folder, "a.txt", "the session's\n", 0644);
            ASSERT_TRUE(file.ok());
            const tolvane::Status placed = file->put_in_place({}, as_checked(read_file(root / "a.txt")));
            const platform::TakenAway taken =
                platform::take_away(stage, *folder, "b.txt", as_checked(read_file(root / "b.txt")));
            const platform::TakenAway nothing = platform::take_away(stage, *folder, "none.txt", as_checked(""));
            fs::create_directories(root / "d");
            const platform::TakenAway folder_there = platform::take_away(stage, *folder, "d", as_checked(""));

            EXPECT_EQ(nothing.outcome, platform::TakenAway::Outcome::missing);
            EXPECT_EQ(folder_there.outcome, platform::TakenAway::Outcome::folder);
            ASSERT_EQ(looked_at.size(), 2u);  // each entry where it stood once out of its place
            for (const std::string& name : looked_at) EXPECT_EQ(name.rfind(".tolvane-", 0), 0u) << name;
            if (edit) {
                ASSERT_FALSE(placed.ok());
                EXPECT_EQ(placed.error(), "not as checked");
                EXPECT_EQ(taken.outcome, platform::TakenAway::Outcome::changed);
                EXPECT_EQ(taken.check.error(), "not as checked");
                EXPECT_EQ(read_file(root / "a.txt"), "the user's\nedited\n");
                EXPECT_EQ(read_file(root / "b.txt"), "doomed\nedited\n");
                write_file(root / "a.txt", "the user's\n");
                write_file(root / "b.txt", "doomed\n");
            } else {
                EXPECT_TRUE(placed.ok()) << placed.error();
                EXPECT_EQ(taken.outcome, platform::TakenAway::Outcome::removed);
                EXPECT_EQ(read_file(root / "a.txt"), "the session's\n");
                EXPECT_FALSE(fs::exists(root / "b.txt"));
            }
            fs::remove(root / "d");
        }
        EXPECT_EQ(names_in(root), std::set<std::string>{"a.txt"});
        if (spare_here) {
            EXPECT_FALSE(fs::exists(spare));
        }
    }
}

// While the entry taken out of its place is compared, the user saves the file again at its name
// (an editor's rename over the copy that now stands there): the entry that failed the check is not
// exchanged back over the user's newest save, and stays at the stage's name, listed, so neither
// version is lost; the next stage puts it back once the name is free.
TEST(WriteBeside, AFileSavedAtItsNameWhileTheEntryIsComparedIsNotExchangedBackOver) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path spare = dir.path() / "spare";
    write_file(root / "a.txt", "the user's\n");
    fs::path held;
    {
        platform::WriteStage stage(spare, root);
        auto folder = platform::open_folder(root);
        ASSERT_TRUE(folder.ok());
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> editor(
            platform::past_last_check,
            [&](const platform::Fd&, const std::string&) { write_file(root / "a.txt", "the user's, edited\n"); });
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> saves_again(
            platform::taken_out_of_place, [&](const platform::Fd&, const std::string& name) {
                held = spare / name;
                write_file(root / ".a.txt.swp", "the user's, edited again\n");
                fs::rename(root / ".a.txt.swp", root / "a.txt");
            });
        auto file = platform::stage_file(stage, *folder, "a.txt", "the session's\n", 0644);
        ASSERT_TRUE(file.ok());
        const tolvane::Status placed = file->put_in_place(
            {}, [](const platform::Fd& at, const std::string& name) -> tolvane::Status {
                auto read = platform::read_regular_at(at, name, 1 << 20);
                if (read && *read == "the user's\n") return {};
                return tolvane::fail("not as checked");
            });
        ASSERT_FALSE(placed.ok());
        EXPECT_EQ(placed.error(), "Couldn't put a.txt back: File exists");
        EXPECT_EQ(read_file(root / "a.txt"), "the user's, edited again\n");
    }
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(read_file(held), "the user's, edited\n");
    EXPECT_EQ(read_file(root / "a.txt"), "the user's, edited again\n");
    // Once the user moves their newest save away, the next stage puts the earlier one back.
    fs::rename(root / "a.txt", root / "a (newest).txt");
    { platform::WriteStage stage(spare, root); }
    EXPECT_EQ(read_file(root / "a.txt"), "the user's, edited\n");
    EXPECT_FALSE(fs::exists(spare));
}

// On a folder that folds case (exFAT through FUSE) and exchanges no names, the entry is moved aside
// by the caller's spelling, which reaches it under any other: a rename in letter case only made
// right after the last check (README.md to rEADME.md) would be undone by the copy, or the removal,
// under the old spelling. Where the folder lists the entry under another spelling only, the
// caller's last check is asked again: failing, it is the answer and the entry stays with the user's
// spelling; a caller with no last check (to whom a spelling is the path's own) has the step go on.
TEST(WriteBeside, AnEntryRenamedInCaseOnlyAfterItsLastCheckKeepsTheUsersSpellingWhenTheCheckSaysSo) {
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why, 64);
    if (!odd) GTEST_SKIP() << why;
    const fs::path root = odd->root() / "root";
    for (const bool spare_here : {true, false}) {
        SCOPED_TRACE(spare_here ? "aside in the spare folder" : "aside beside the entry");
        const fs::path spare = spare_here ? odd->root() / "spare" : fs::path();
        for (const bool checked : {true, false}) {
            SCOPED_TRACE(checked ? "the caller checks the spelling" : "no last check");
            platform::WriteStage stage(spare, root);
            write_file(root / "README.md", "the user's\n");
            auto folder = platform::open_folder(root);
            ASSERT_TRUE(folder.ok());
            testing_support::HookOverride<void(const platform::Fd&, const std::string&)> renames(
                platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                    if (name == "README.md") fs::rename(root / "README.md", root / "rEADME.md");
                });
            const auto as_checked = [](const platform::Fd& at, const std::string& name) -> tolvane::Status {
                auto read = platform::read_regular_at(at, name, 1 << 20);
                if (read && *read == "the user's\n") return {};
                return tolvane::fail("not as checked");
            };
            int asked = 0;
            std::function<tolvane::Status()> last_check;
            if (checked)
                last_check = [&]() -> tolvane::Status {
                    ++asked;
                    if (names_in(root).count("README.md") != 0) return {};
                    return tolvane::fail("renamed, seen by the caller");
                };
            const auto renamed_back = [&] {
                if (checked) {
                    EXPECT_EQ(names_in(root), std::set<std::string>{"rEADME.md"});
                    EXPECT_EQ(read_file(root / "rEADME.md"), "the user's\n");
                    fs::rename(root / "rEADME.md", root / "README.md");
                }
            };

            auto file = platform::stage_file(stage, *folder, "README.md", "the session's\n", 0644);
            ASSERT_TRUE(file.ok());
            const tolvane::Status placed = file->put_in_place(last_check, as_checked);
            if (checked) {
                ASSERT_FALSE(placed.ok());
                EXPECT_EQ(placed.error(), "renamed, seen by the caller");
                EXPECT_EQ(asked, 2);
            } else {
                EXPECT_TRUE(placed.ok()) << placed.error();
                EXPECT_EQ(names_in(root), std::set<std::string>{"README.md"});
                EXPECT_EQ(read_file(root / "README.md"), "the session's\n");
                write_file(root / "README.md", "the user's\n");
            }
            renamed_back();

            const platform::TakenAway taken = platform::take_away(stage, *folder, "README.md", as_checked, last_check);
            if (checked) {
                EXPECT_EQ(taken.outcome, platform::TakenAway::Outcome::changed);
                EXPECT_EQ(taken.check.error(), "renamed, seen by the caller");
                renamed_back();
                fs::remove(root / "README.md");
            } else {
                EXPECT_EQ(taken.outcome, platform::TakenAway::Outcome::removed);
            }
            EXPECT_TRUE(names_in(root).empty());
        }
    }
}

// The user's editor looks at the file it saved: a FUSE folder then answers that spelling from its
// cache for a second, even once the entry moved away through another spelling.
void looks_at(const fs::path& path) {
    struct stat st {};
    (void)::lstat(path.c_str(), &st);
}

// A folder that folds case: exFAT through FUSE, or the tests' passthrough stacked over it, whose
// lower mount then answers a spelling the user's editor looked at from its cache, out of reach of
// anything the writer asks through the view.
class FoldingKind {
public:
    FoldingKind(bool stacked, const fs::path& parent, std::string& why) {
        if (stacked) {
            stacked_ = testing_support::StackedFolder::mount(parent, why, 64);
            if (stacked_) top_ = stacked_->root();
        } else {
            exfat_ = testing_support::CaseFoldingFolder::mount(parent, why, 64);
            if (exfat_) top_ = exfat_->root();
        }
    }
    bool made() const { return !top_.empty(); }
    // The mounted view's root.
    const fs::path& top() const { return top_; }

private:
    std::unique_ptr<testing_support::CaseFoldingFolder> exfat_;
    std::unique_ptr<testing_support::StackedFolder> stacked_;
    fs::path top_;
};

// Runs `body` on each folder that folds case, exFAT and then the passthrough over it, with its
// mounted view's root and the temporary folder its disk is in; the test skips where this machine
// cannot make one, and ends at the first fatal failure, as in a loop of its own.
void on_each_folding_kind(const std::function<void(const fs::path& top, const fs::path& parent)>& body) {
    for (const bool stacked : {false, true}) {
        SCOPED_TRACE(stacked ? "the passthrough over exFAT" : "exFAT");
        testing_support::TempDir parent;
        std::string why;
        FoldingKind odd(stacked, parent.path(), why);
        if (!odd.made()) GTEST_SKIP() << why;
        body(odd.top(), parent.path());
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// What `root` holds before the writer comes: the agent's notes.txt, which it replaces or removes,
// and the user's util.h.
void notes_and_util_h(const fs::path& root) {
    write_file(root / "notes.txt", "the agent's\n");
    write_file(root / "util.h", "the user's util.h\n");
}

// The user's editor, right after the writer's last check of notes.txt, saving util.h over it under
// another spelling ("Notes.txt") and looking at what it saved.
std::function<void(const platform::Fd&, const std::string&)> saves_util_h_over_as_notes(const fs::path& root) {
    return [root](const platform::Fd&, const std::string& name) {
        if (name != "notes.txt") return;
        fs::rename(root / "util.h", root / "Notes.txt");
        looks_at(root / "Notes.txt");
    };
}

// The user's save stands in `root`, alone, under the user's spelling; then `root` is emptied for
// the next case.
void only_the_users_notes_stand(const fs::path& root) {
    EXPECT_EQ(names_in(root), std::set<std::string>{"Notes.txt"});
    EXPECT_EQ(read_file(root / "Notes.txt"), "the user's util.h\n");
    for (const std::string& name : names_in(root)) fs::remove(root / name);
}

// On a folder that folds case, a file saved over the entry under another spelling after the last
// check ("util.h" renamed to "Notes.txt" over "notes.txt") is what the move aside by the caller's
// spelling takes; it fails the check there and goes back under the spelling it had, not the
// caller's: the user's "Notes.txt" stays "Notes.txt". The same for a removal, and whether or not
// the caller's last check is asked again (and passes: it looked before the save).
TEST(WriteBeside, AnEntryTakenAsideUnderAnotherSpellingGoesBackUnderThatSpelling) {
    on_each_folding_kind([](const fs::path& top, const fs::path&) {
        const fs::path root = top / "root";
        for (const bool spare_here : {true, false}) {
            SCOPED_TRACE(spare_here ? "aside in the spare folder" : "aside beside the entry");
            const fs::path spare = spare_here ? top / "spare" : fs::path();
            for (const bool removal : {false, true}) {
                SCOPED_TRACE(removal ? "a removal" : "a replacement");
                for (const bool checked : {true, false}) {
                    SCOPED_TRACE(checked ? "a last check that passes" : "no last check");
                    platform::WriteStage stage(spare, root);
                    notes_and_util_h(root);
                    auto folder = platform::open_folder(root);
                    ASSERT_TRUE(folder.ok());
                    testing_support::HookOverride<void(const platform::Fd&, const std::string&)> saves_over(
                        platform::past_last_check, saves_util_h_over_as_notes(root));
                    const auto as_checked = [](const platform::Fd& at, const std::string& name) -> tolvane::Status {
                        auto read = platform::read_regular_at(at, name, 1 << 20);
                        if (read && *read == "the agent's\n") return {};
                        return tolvane::fail("not as checked");
                    };
                    std::function<tolvane::Status()> last_check;
                    if (checked) last_check = [] { return tolvane::Status{}; };
                    tolvane::Status answer;
                    if (removal) {
                        const platform::TakenAway taken =
                            platform::take_away(stage, *folder, "notes.txt", as_checked, last_check);
                        EXPECT_EQ(taken.outcome, platform::TakenAway::Outcome::changed);
                        answer = taken.check;
                    } else {
                        auto file = platform::stage_file(stage, *folder, "notes.txt", "the session's\n", 0644);
                        ASSERT_TRUE(file.ok());
                        answer = file->put_in_place(last_check, as_checked);
                    }
                    ASSERT_FALSE(answer.ok());
                    EXPECT_EQ(answer.error(), "not as checked");
                    only_the_users_notes_stand(root);
                }
            }
        }
    });
}

// A writer in a child process replacing (or removing) `name` of `root` through a stage of `spare`,
// with no check failing, that ends the moment the entry is out of its place, as a kill would end it;
// `in_child` sets the child's hooks first.
void writer_killed_once_aside(const fs::path& spare, const fs::path& root, const std::string& name, bool removal,
                              const std::function<void()>& in_child = {}) {
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        platform::WriteStage stage(spare, root);
        auto folder = platform::open_folder(root);
        if (!folder) ::_exit(2);
        if (in_child) in_child();
        platform::taken_out_of_place.set([](const platform::Fd&, const std::string&) { ::_exit(0); });
        const auto as_checked = [](const platform::Fd&, const std::string&) { return tolvane::Status{}; };
        const auto last_check = [] { return tolvane::Status{}; };
        if (removal) {
            (void)platform::take_away(stage, *folder, name, as_checked, last_check);
        } else if (auto file = platform::stage_file(stage, *folder, name, "the session's\n", 0644)) {
            (void)file->put_in_place(last_check, as_checked);
        }
        ::_exit(3);  // never taken aside
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer ended with " << status;
}

// The same, with the writer killed while the entry stands aside (the copy not yet in its place):
// whatever runs next puts it back under the spelling the folder listed it by, "Notes.txt", not the
// writer's. A replacement and a removal; the entry aside in the spare folder, or beside it (the
// spare folder on another file system).
TEST(WriteBeside, AnEntryAKilledWriterTookAsideUnderAnotherSpellingGoesBackUnderThatSpelling) {
    on_each_folding_kind([](const fs::path& top, const fs::path& parent) {
        const fs::path root = top / "root";
        for (const bool spare_here : {true, false}) {
            SCOPED_TRACE(spare_here ? "aside in the spare folder" : "aside beside the entry");
            const fs::path spare = spare_here ? top / "spare" : parent / "spare";
            for (const bool removal : {false, true}) {
                SCOPED_TRACE(removal ? "a removal" : "a replacement");
                notes_and_util_h(root);
                ASSERT_NO_FATAL_FAILURE(writer_killed_once_aside(spare, root, "notes.txt", removal, [&] {
                    platform::past_last_check.set(saves_util_h_over_as_notes(root));
                }));

                const platform::JournalSweep swept = platform::sweep_stage_journal(platform::journal_of(spare), root);

                EXPECT_EQ(swept.put_back, 1u);
                only_the_users_notes_stand(root);
                fs::remove_all(spare);
            }
        }
    });
}

// A folder on exFAT holds "straße.txt" and "Strasse.txt", two files to it (its table folds "s" and
// "S", never "ß" and "SS"); the writer names the second "strasse.txt" and is killed while it stands
// aside. What runs next puts it back as "Strasse.txt", beside the other, untouched: the spelling
// written down for it is the one the folder folds with the writer's, not "straße.txt", which only
// a fuller folding meets (listed first, it left the entry aside for good and its name empty).
TEST(WriteBeside, AnEntryAKilledWriterTookAsideGoesBackUnderItsOwnSpellingBesideANameOnlyFullFoldingMeets) {
    on_each_folding_kind([](const fs::path& top, const fs::path&) {
        const fs::path root = top / "root";
        const fs::path spare = top / "spare";
        for (const bool other_last : {false, true}) {
            SCOPED_TRACE(other_last ? "straße.txt made last" : "straße.txt made first");
            for (const bool removal : {false, true}) {
                SCOPED_TRACE(removal ? "a removal" : "a replacement");
                if (!other_last) write_file(root / "stra\u00dfe.txt", "the other file\n");
                write_file(root / "Strasse.txt", "the user's notes\n");
                if (other_last) write_file(root / "stra\u00dfe.txt", "the other file\n");
                ASSERT_NO_FATAL_FAILURE(writer_killed_once_aside(spare, root, "strasse.txt", removal));

                const platform::JournalSweep swept = platform::sweep_stage_journal(platform::journal_of(spare), root);

                EXPECT_EQ(swept.put_back, 1u);
                ASSERT_EQ(names_in(root), (std::set<std::string>{"Strasse.txt", "stra\u00dfe.txt"}));
                EXPECT_EQ(read_file(root / "Strasse.txt"), "the user's notes\n");
                EXPECT_EQ(read_file(root / "stra\u00dfe.txt"), "the other file\n");
                for (const std::string& name : names_in(root)) fs::remove(root / name);
                fs::remove_all(spare);
            }
        }
    });
}

}  // namespace write_beside_test
}  // namespace
