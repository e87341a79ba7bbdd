// `machine::get` and `machine::update`: creation from an earlier build's files, what happens to a
// newer, unreadable or unparsable file, and the one locked read-modify-write with its event.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "machine/fixture.h"
#include "machine/machine.h"
#include "persistence/earlier_windows.h"
#include "support/damaged_file.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using machine::Install;
using machine_testing::DEFAULT_TEXT;
using machine_testing::MachineTest;

using InstallGet = MachineTest;

// Creating the file is part of get and sends no event; the events checked in these tests come from
// update.
TEST_F(InstallGet, AMissingFileIsCreatedWithoutAnEvent) {
    EXPECT_EQ(machine::get(), Install{});
    EXPECT_EQ(install_text(), DEFAULT_TEXT);
    EXPECT_EQ(changes(), 0u);
    // A readable file is answered as it is and not rewritten.
    put_install(R"({"version":0,"account":"user_01","x":1})");
    EXPECT_EQ(machine::get().account, "user_01");
    // Version 0 and the unknown key x both survive, which shows that get does not bring an older
    // file up to date. That happens when update writes.
    EXPECT_EQ(install_text(), R"({"version":0,"account":"user_01","x":1})");
    EXPECT_EQ(changes(), 0u);
}

TEST_F(InstallGet, AFreshRecordIsSeededFromTheEarlierBuildsFiles) {
    // This must come before the first get, because seeding happens in the call that creates the
    // record; once the file is readable it is not seeded again.
    persistence::install_earlier_windows();
    const fs::path real = home.root() / "real";
    fs::create_directories(real / "inner");
    // The first window's folder is given through this link, so the test can tell a resolved path
    // from a copied one.
    fs::create_directory_symlink(real / "inner", home.root() / "link");
    // The surrounding spaces and the line end must not become part of the id.
    put(app_data() / "analytics-install-id", "  0b7c-id\n");
    put(app_data() / "window-state.json",
        R"([{"label":"main","folder":")" + (home.root() / "link").string() +
            R"(","width":800},{"label":"second"},{"label":"third","folder":"/nowhere/at/all"}])");

    const Install got = machine::get();
    EXPECT_EQ(got.install_id, "0b7c-id");
    ASSERT_EQ(got.windows.size(), 3u);
    // The link is replaced by the real path. The expected value goes through canonical too, since
    // the temporary root may itself lie behind a link.
    EXPECT_EQ(got.windows[0], (machine::WindowRef{"main", fs::canonical(real / "inner").string(), std::nullopt}));
    EXPECT_EQ(got.windows[1], (machine::WindowRef{"second", std::nullopt, std::nullopt}));
    // A folder that does not exist cannot be resolved, so its path is kept as written and the
    // window is not dropped.
    EXPECT_EQ(got.windows[2], (machine::WindowRef{"third", "/nowhere/at/all", std::nullopt}));
    // Reads the file again on its own, so the answer given and the record stored are known to be
    // the same.
    auto on_disk = machine::read(install_json());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, got);
}

TEST_F(InstallGet, TheEarlierWindowListMayBeAnObjectAndABrokenOneIsLogged) {
    persistence::install_earlier_windows();
    put(app_data() / "window-state.json", R"({"version":3,"windows":[{"label":"a","folder":null}]})");
    EXPECT_EQ(machine::get().windows, (std::vector<machine::WindowRef>{{"a", std::nullopt, std::nullopt}}));

    // With the file gone the next get builds a fresh record, which lets one test seed twice from
    // different sources.
    fs::remove(install_json());
    // Nothing is left of this id after trimming, so the field stays unset instead of holding an
    // empty string.
    put(app_data() / "analytics-install-id", " \n");
    // An entry without a label spoils the list; the record is still created, just without windows.
    put(app_data() / "window-state.json", R"({"windows":[{"folder":"/x"}]})");
    testing_support::LogCapture log;
    const Install fresh = machine::get();
    EXPECT_FALSE(fresh.install_id);
    EXPECT_TRUE(fresh.windows.empty());
    EXPECT_TRUE(log.contains("could not parse the window list of an earlier build at " +
                             (app_data() / "window-state.json").string() + ": "));
}

TEST_F(InstallGet, AnUnparsableFileIsSetAsideAndRebuilt) {
    put(app_data() / "analytics-install-id", "seeded");
    // Each round must replace the copy the previous round set aside, since they share one name.
    // The last text is valid JSON of the wrong shape and is handled like the others.
    for (const std::string bytes : {"", "  \n", R"({"windows":[{}]})"}) {
        put_install(bytes);
        const Install got = machine::get();
        EXPECT_EQ(got.install_id, "seeded");
        EXPECT_EQ(testing_support::read_file(machine_folder() / "install.json.unreadable"), bytes);
        auto on_disk = machine::read(install_json());
        ASSERT_TRUE(on_disk) << bytes;
        EXPECT_EQ(*on_disk, got);
    }
    EXPECT_EQ(changes(), 0u);
}

TEST_F(InstallGet, AFileThatCannotBeSetAsideIsNeverWrittenOver) {
    put_install("{");
    // The file "keep" makes the target name a folder with content, so the damaged file cannot be
    // moved there.
    put(machine_folder() / "install.json.unreadable" / "keep", "x");
    put(app_data() / "analytics-install-id", "seeded");
    // The id file is present, yet the answer is the plain default: seeding belongs to a record
    // that can be stored, and this one cannot.
    EXPECT_EQ(machine::get(), Install{});
    EXPECT_EQ(install_text(), "{");

    auto refused = machine::update([](Install& install) { install.account = "user_01"; });
    ASSERT_FALSE(refused);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The reason
    // between the brackets is left open.
    EXPECT_EQ(refused.error().rfind(install_json().string() + " could not be set aside (", 0), 0u) << refused.error();
    EXPECT_TRUE(refused.error().ends_with("); it is not written")) << refused.error();
    EXPECT_EQ(install_text(), "{");
    EXPECT_EQ(changes(), 0u);
}

TEST_F(InstallGet, ANewerOrUnreadableFileGivesTheDefaultsAndIsLeftAlone) {
    // The repeated "a" would count as damage in a supported version; the missing .unreadable copy
    // below shows that the version was decided first.
    const std::string newer = R"({"version":2,"account":"user_01","a":1,"a":2})";
    put_install(newer);
    EXPECT_EQ(machine::get(), Install{});
    auto refused = machine::update([](Install& install) { install.account = "x"; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), install_json().string() + " is from a newer build; this build does not write it");
    EXPECT_EQ(install_text(), newer);
    EXPECT_FALSE(fs::exists(machine_folder() / "install.json.unreadable"));

    fs::remove(install_json());
    // From here on a folder takes the file's place, which stands for a failed read rather than for
    // bad content.
    fs::create_directories(install_json());
    EXPECT_EQ(machine::get(), Install{});
    // Even a change that does nothing is refused, because the current record has to be read before
    // there is anything to compare or write.
    auto unread = machine::update([](Install&) {});
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().rfind(install_json().string() + " could not be read (", 0), 0u) << unread.error();
    EXPECT_TRUE(unread.error().ends_with("); it is not written"));
    EXPECT_TRUE(fs::is_directory(install_json()));
    EXPECT_EQ(changes(), 0u);

    // Refusal lasts only while the file stays so: a readable file is used at the next call.
    fs::remove(install_json());
    put_install(R"({"version":1,"account":"user_01"})");
    EXPECT_EQ(machine::get().account, "user_01");
    EXPECT_TRUE(machine::update([](Install&) {}));
}

// What a sync tool or a hostile folder leaves in the file's place is judged at once, unread: the
// defaults apply, every writer is refused, and the thing stays as it was (nothing set aside or
// written over). So is a record padded past the file's size cap.
TEST_F(InstallGet, ASpecialOrHugeFileGivesTheDefaultsAtOnceAndIsLeftAlone) {
    const std::string record = R"({"version":1,"account":"user_01"})";
    // Holds the checks shared by the cases below. The callback still_there runs after both get and
    // update, so it also notices damage done by either of them. A failed ASSERT leaves just this
    // lambda, and the loop goes on to the next kind.
    const auto judged_unreadable = [&](const std::string& what, auto still_there) {
        SCOPED_TRACE(what);
        // One read first: a reader that waits for a pipe's writer gets the record from it.
        const auto read = machine::read(install_json());
        ASSERT_FALSE(read) << "read as a record";
        // Failed, not Unreadable, is what keeps the thing from being set aside.
        ASSERT_EQ(read.error().kind, machine::UnreadKind::Failed) << read.error().error;
        EXPECT_EQ(machine::get(), Install{});
        auto refused = machine::update([](Install& install) { install.account = "x"; });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().rfind(install_json().string() + " could not be read (", 0), 0u) << refused.error();
        EXPECT_TRUE(still_there());
        EXPECT_FALSE(fs::exists(machine_folder() / "install.json.unreadable"));
        EXPECT_EQ(changes(), 0u);
    };
    for (const testing_support::Damage damage : testing_support::every_damage()) {
        // The returned helper is kept in a variable so that it lives through the checks and is not
        // destroyed at the end of this statement.
        auto writer = testing_support::put_damage(install_json(), damage, record);
        judged_unreadable(testing_support::damage_name(damage),
                          [&] { return testing_support::damage_still_there(install_json(), damage); });
        // The helper is let go before the path is cleared for the next kind.
        writer.reset();
        fs::remove_all(install_json());
    }
    // 16 << 20 is 16777216 spaces in front of a valid record. Leading whitespace is otherwise
    // accepted, so the size is the one thing that can have this file refused.
    const std::string padded = std::string(std::size_t{16} << 20, ' ') + record;
    put_install(padded);
    judged_unreadable("a record padded to 16 MiB", [&] { return install_text() == padded; });
}

// The earlier build's install id is read as carefully: a pipe in its place is passed over.
TEST_F(InstallGet, APipeInPlaceOfTheEarlierInstallIdIsPassedOver) {
    fs::create_directories(app_data());
    testing_support::FifoWriter pipe(app_data() / "analytics-install-id", "from-the-pipe");
    ASSERT_TRUE(pipe.made());
    // The id offered by the pipe must not appear, yet the record is still created, because a
    // missing id does not stop the rest.
    EXPECT_FALSE(machine::get().install_id);
    EXPECT_EQ(install_text(), DEFAULT_TEXT);
}

TEST_F(InstallGet, AFolderThatCannotBeMadeGivesTheDefaults) {
    // A plain file now has the name of the folder, so the folder cannot be created and
    // install.json has nowhere to go.
    put(machine_folder(), "a file");
    put(app_data() / "analytics-install-id", "seeded");
    // The seed id is not used here either, as the new record could not be kept.
    EXPECT_EQ(machine::get(), Install{});
    auto refused = machine::update([](Install&) {});
    ASSERT_FALSE(refused);
    // The error names the step that failed, creating the folder, and not the file that was to be
    // written.
    EXPECT_EQ(refused.error().rfind("create " + machine_folder().string() + ": ", 0), 0u);
    EXPECT_EQ(testing_support::read_file(machine_folder()), "a file");
}

using InstallUpdate = MachineTest;

TEST_F(InstallUpdate, RewritesTheWholeRecordAndSendsOneEvent) {
    put_install(R"({"version":0,"future":true,"account":"user_01","update":{"lastCheckAt":3}})");
    auto written = machine::update([](Install& install) { install.install_id = "id-1"; });
    ASSERT_TRUE(written) << written.error();
    // A write raises the version from 0 to the current 1, unlike a plain read, which keeps 0.
    EXPECT_EQ(written->version, 1u);
    EXPECT_EQ(written->install_id, "id-1");
    EXPECT_EQ(install_text(), machine::to_text(*written));
    // Unknown keys are lost on a write, because the text is built from the record and not patched
    // into the old file.
    EXPECT_EQ(install_text().find("future"), std::string::npos);
    const auto sent = events->named("install-changed");
    ASSERT_EQ(sent.size(), 1u);
    // No window is set on the event, so it is not addressed to a single one.
    EXPECT_FALSE(sent[0].window);
    // The change was to the install id, but the payload still carries the update block as it now
    // stands.
    EXPECT_EQ(sent[0].payload, (nlohmann::json{{"lastCheckAt", 3}}));
}

TEST_F(InstallUpdate, AChangeThatLeavesTheRecordAsStoredWritesNothingButStillSendsTheEvent) {
    ASSERT_TRUE(machine::update([](Install& install) { install.install_id = "id-1"; }));
    // Equal text alone could not tell a skipped write from one that stored the same bytes again,
    // so the file's identity is compared as well.
    const auto inode_of = [&] {
        struct stat found {};
        EXPECT_EQ(::stat(install_json().c_str(), &found), 0);
        return found.st_ino;
    };
    const auto first = inode_of();
    const std::string text = install_text();
    // Every write replaces the file by a rename: the same inode is the same file.
    ASSERT_TRUE(machine::update([](Install& install) { install.install_id = "id-1"; }));
    EXPECT_EQ(inode_of(), first);
    EXPECT_EQ(install_text(), text);
    // One event from the first write and one from the call that wrote nothing.
    EXPECT_EQ(events->named("install-changed").size(), 2u);

    ASSERT_TRUE(machine::update([](Install& install) { install.install_id = "id-2"; }));
    // The new file exists beside the old one until the rename, so the two cannot share an inode
    // number.
    EXPECT_NE(inode_of(), first);
    EXPECT_NE(install_text().find("id-2"), std::string::npos);
}

TEST_F(InstallUpdate, AnUnparsableFileIsSetAsideAndTheChangeLandsOnAFreshRecord) {
    put_install("{\"version\":1,");
    put(app_data() / "analytics-install-id", "seeded\n");
    auto written = machine::update([](Install& install) { install.account = "user_01"; });
    ASSERT_TRUE(written) << written.error();
    // The fresh record is seeded before the change is applied, so the result holds both the old id
    // and the new account.
    EXPECT_EQ(written->install_id, "seeded");
    EXPECT_EQ(written->account, "user_01");
    EXPECT_EQ(testing_support::read_file(machine_folder() / "install.json.unreadable"), "{\"version\":1,");
    // Setting the damaged file aside and rebuilding it adds no event of its own; the single one
    // belongs to the update.
    EXPECT_EQ(changes(), 1u);
}

TEST_F(InstallUpdate, ConcurrentWritersNeverLoseAChange) {
    constexpr int WRITERS = 8;
    constexpr int EACH = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < WRITERS; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < EACH; ++i) {
                // Each change appends to the list it is handed, so if two threads started from the
                // same record, one window would vanish. Labels such as "3-7" are unique to a
                // thread and round.
                auto written = machine::update([&](Install& install) {
                    install.windows.push_back({std::to_string(t) + "-" + std::to_string(i), std::nullopt, std::nullopt});
                });
                EXPECT_TRUE(written);
            }
        });
    }
    // The threads are joined before counting, so all 8 * 10 = 80 updates have finished when the
    // record is read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(machine::get().windows.size(), static_cast<std::size_t>(WRITERS * EACH));
    EXPECT_EQ(changes(), static_cast<std::size_t>(WRITERS * EACH));
}

TEST_F(InstallUpdate, TheLockKnowsWhichThreadHoldsIt) {
    EXPECT_FALSE(machine::LOCK.held_here());
    machine::Held held(machine::LOCK);
    EXPECT_TRUE(machine::LOCK.held_here());
    // Starts as true so that the check below passes only if the other thread really stored its
    // answer; the join makes that value visible here.
    bool elsewhere = true;
    std::thread([&] { elsewhere = machine::LOCK.held_here(); }).join();
    EXPECT_FALSE(elsewhere);
}

#ifndef NDEBUG
TEST_F(InstallUpdate, GetWithTheLockHeldStopsADebugBuild) {
    // The statement runs in a child process, so neither the stop nor the lock it holds reaches the
    // test program. The text is matched against what the child writes to standard error.
    EXPECT_DEATH(
        {
            machine::Held held(machine::LOCK);
            (void)machine::get();
        },
        "machine::get called with machine::LOCK held");
}
#else
TEST_F(InstallUpdate, GetWithTheLockHeldAnswersTheDefaultsRatherThanHanging) {
    // The stored account differs from the defaults, so getting Install{} back shows that the file
    // was not used. The record is put in place before the lock is taken.
    put_install(R"({"account":"user_01"})");
    testing_support::LogCapture log;
    machine::Held held(machine::LOCK);
    EXPECT_EQ(machine::get(), Install{});
    EXPECT_TRUE(log.contains("lock held"));
}
#endif

}  // namespace
